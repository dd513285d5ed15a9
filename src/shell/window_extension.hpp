// The hook through which a test build adds to the window what the shipped
// program must not have (web automation). Called on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace veltrano::shell {

class WindowExtension {
 public:
  virtual ~WindowExtension() = default;
  // Before any web view of the context exists.
  virtual void prepare_context(WebKitWebContext* context) = 0;
  // Creates the window's web view on the context.
  virtual WebKitWebView* create_view(WebKitWebContext* context) = 0;
  virtual void window_ready(GtkWindow* window, WebKitWebView* view) = 0;
};

}  // namespace veltrano::shell
