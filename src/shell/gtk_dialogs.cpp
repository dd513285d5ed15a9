// Native file dialogs. The dialog is built and shown on the main thread
// (through the main-thread helper) and answers through its "response"
// signal, so the event loop keeps running; the calling blocking-pool thread
// waits on a future meanwhile. Filters match extensions in any letter case.
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "gobject_ref.hpp"
#include "main_thread.hpp"
#include "veltrano/shell/desktop_platform.hpp"

namespace veltrano::shell {
namespace {

using Choice = backend::DialogService::Choice;
using Configure = std::function<void(GtkFileChooser*)>;

// "jpg" becomes "*.[jJ][pP][gG]".
std::string case_free_pattern(const std::string& extension) {
  std::string pattern = "*.";
  // Letters become a bracket of both cases, and glob metacharacters are bracketed on their own so
  // they match literally. For example, "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]" and "*" gives
  // "*.[*]".
  for (const char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower != upper || c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += lower;
      if (upper != lower) pattern += upper;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<backend::FileFilter>& filters) {
  for (const backend::FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, case_free_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// The transient parent: the active window of the program, else its first one.
GtkWindow* parent_window() {
  // g_list_free below frees only the list, not the windows.
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* item = windows; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    // Hidden windows and popups are skipped. When no window is left the result is null and the
    // dialog has no parent.
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) || gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) {
      continue;
    }
    // The first visible toplevel is kept until an active one replaces it.
    if (!parent || gtk_window_is_active(window)) parent = window;
  }
  g_list_free(windows);
  return parent;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* promise = static_cast<std::promise<Choice>*>(data);
  // Any response other than accept (cancel, or closing the dialog) leaves an empty optional, which
  // means nothing was chosen.
  Choice choice = std::optional<std::filesystem::path>();
  if (response == GTK_RESPONSE_ACCEPT) {
    // gtk_file_chooser_get_file returns a new reference, so it is adopted and not retained.
    auto file = GRef<GFile>::adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    char* path = file ? g_file_get_path(file.get()) : nullptr;
    if (path) {
      choice = std::optional<std::filesystem::path>(path);
    } else {
      // An accepted location with no local path, such as a remote one, is an error rather than no
      // choice.
      choice = std::unexpected(std::string("the chosen location is not a local file"));
    }
    g_free(path);
  }
  promise->set_value(std::move(choice));
  // The dialog's creation reference; the signal emission holds its own.
  g_object_unref(dialog);
}

Choice run_dialog(GtkFileChooserAction action, Configure configure) {
  // The wait below would block the very loop that must show the dialog and deliver its response,
  // so the answer could never arrive.
  if (on_main_thread()) return std::unexpected(std::string("a file dialog cannot wait on the main thread"));
  // The promise is owned by the main-thread lambda first and then by the signal connection. Only
  // the future stays on this thread.
  auto promise = std::make_unique<std::promise<Choice>>();
  std::future<Choice> answer = promise->get_future();
  run_on_main_thread([action, configure = std::move(configure), promise = std::move(promise)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, parent_window(), action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    configure(GTK_FILE_CHOOSER(dialog));
    // The destroy notify deletes the promise when the handler is disconnected together with the
    // dialog, so on_response must not delete it.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), promise.release(),
                          [](gpointer data, GClosure*) { delete static_cast<std::promise<Choice>*>(data); },
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // Blocks this pool thread until on_response sets the value on the main thread.
  return answer.get();
}

}  // namespace

Choice GtkDialogService::pick_file(const std::vector<backend::FileFilter>& filters) {
  return run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, [filters](GtkFileChooser* chooser) {
    // Only one file may be chosen, because a Choice holds at most one path.
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    add_filters(chooser, filters);
  });
}

Choice GtkDialogService::save_file(const std::string& default_name, const std::vector<backend::FileFilter>& filters,
                                   const std::optional<std::filesystem::path>& start_folder) {
  return run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, [default_name, filters, start_folder](GtkFileChooser* chooser) {
    add_filters(chooser, filters);
    // Without a start folder, GTK chooses the folder the dialog opens in.
    if (start_folder) gtk_file_chooser_set_current_folder(chooser, start_folder->c_str());
    gtk_file_chooser_set_current_name(chooser, default_name.c_str());
  });
}

}  // namespace veltrano::shell
