// Web automation for the test build: the context allows it, the web view is
// created as controlled by automation, each automation session gets that one
// view, and the view's "close" request destroys the window (which ends the
// program as closing it by hand would).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "veltrano/shell/testing.hpp"
#include "window_extension.hpp"

namespace veltrano::shell {
namespace {

class AutomationExtension final : public WindowExtension {
 public:
  void prepare_context(WebKitWebContext* context) override {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitWebView* create_view(WebKitWebContext* context) override {
    return WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", TRUE, nullptr));
  }

  void window_ready(GtkWindow* window, WebKitWebView* view) override {
    view_ = view;
    window_ = window;
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* self = static_cast<AutomationExtension*>(data);
                       if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<AutomationExtension*>(data);
                       self->window_ = nullptr;
                       self->view_ = nullptr;
                     }),
                     this);
  }

 private:
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Veltrano");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<AutomationExtension*>(data)->view_;
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

std::shared_ptr<WindowExtension> make_automation_extension() { return std::make_shared<AutomationExtension>(); }

}  // namespace veltrano::shell
