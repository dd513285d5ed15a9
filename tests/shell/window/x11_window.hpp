// The few X11 calls the window test needs, kept apart because Xlib's macros
// clash with other headers.
#pragma once

#include <optional>
#include <string>

struct X11WindowFacts {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
  bool has_min_size = false;
  int min_width = 0;
  int min_height = 0;
};

// Waits up to `seconds` for a mapped window titled `title` of the process
// `pid` on `display`.
std::optional<X11WindowFacts> wait_for_x11_window(const std::string& display, const std::string& title, long pid,
                                                  int seconds);

// Asks the window to close, as a window manager's close button would.
bool request_x11_close(const std::string& display, unsigned long window);
