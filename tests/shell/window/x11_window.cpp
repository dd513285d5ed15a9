// Finds a top-level window by its title and sends it the close request of
// the window-manager protocol.
#include "x11_window.hpp"

// Before Xlib, whose macros (None, Status, Bool) would clash with it.
#include "e2e/webdriver.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>

namespace {

// Windows come and go while the tree is walked; a request about one that has
// just gone fails with BadWindow, which must not end the test program.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display(const std::string& name) {
  // The error handler is process-wide and is set before the connection opens, so from here on a
  // failed request on any display is reported only through its call's return value.
  XSetErrorHandler(ignore_errors);
  return XOpenDisplay(name.c_str());
}

long window_pid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  // Reads one 32-bit item of _NET_WM_PID, which Xlib hands back as a long. The answer is -1 when
  // the property is missing or has another type, format or count.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    pid = *reinterpret_cast<long*>(data);
  }
  // Xlib may allocate data even when a check above fails, so it is freed on every path.
  if (data) XFree(data);
  return pid;
}

// Searches the tree below parent depth-first. A child that fails the title, viewable or pid check
// is still searched, because the wanted window may sit below one that does not match.
Window find_window(Display* display, Window parent, const std::string& title, long pid) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // A window that disappeared after its parent was listed makes this query fail, and its subtree
  // then counts as empty.
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &name) && name && title == name &&
        XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        window_pid(display, children[i]) == pid) {
      found = children[i];
    }
    if (name) XFree(name);
    // The recursion runs only while nothing has been found, so the first match in depth-first
    // order wins.
    if (!found) found = find_window(display, children[i], title, pid);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<X11WindowFacts> wait_for_x11_window(const std::string& display_name, const std::string& title,
                                                  long pid, int seconds) {
  Display* display = open_display(display_name);
  if (!display) return std::nullopt;
  Window window = 0;
  // Each poll walks the whole tree again from the root. If time runs out, window stays 0.
  veltrano::e2e::wait_until(
      [&] {
        window = find_window(display, DefaultRootWindow(display), title, pid);
        return window != 0;
      },
      std::chrono::seconds(seconds));
  std::optional<X11WindowFacts> facts;
  if (window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(display, window, &hints, &supplied);
    // has_min_size is taken from PMinSize; min_width and min_height are meaningful only when it is
    // true.
    facts = X11WindowFacts{window,           attributes.width, attributes.height, (hints.flags & PMinSize) != 0,
                           hints.min_width, hints.min_height};
  }
  XCloseDisplay(display);
  return facts;
}

bool request_x11_close(const std::string& display_name, unsigned long window) {
  Display* display = open_display(display_name);
  if (!display) return false;
  XEvent request{};
  // This is the ICCCM WM_PROTOCOLS message: l[0] holds the WM_DELETE_WINDOW atom and l[1] a
  // timestamp. With no event mask, it goes to the client that created the window.
  request.xclient.type = ClientMessage;
  request.xclient.window = window;
  request.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  request.xclient.format = 32;
  request.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  request.xclient.data.l[1] = CurrentTime;
  // sent only says the event was handed to Xlib, not that the window closed.
  const bool sent = XSendEvent(display, window, False, NoEventMask, &request) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}
