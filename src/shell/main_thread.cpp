// Tasks for the main thread ride on idle sources of the default context; they
// are always queued, never run inside the caller, so an answer given while a
// request is still being handled is delivered after that handling ends.
#include "main_thread.hpp"

#include <glib.h>

namespace veltrano::shell {

void run_on_main_thread(std::move_only_function<void()> task) {
  using Task = std::move_only_function<void()>;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace veltrano::shell
