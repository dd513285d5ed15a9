// The one way back to the main thread: `run_on_main_thread` queues a task on
// the default main context; the task, and whatever it owns, is run and then
// destroyed there.
#pragma once

#include <functional>

namespace veltrano::shell {

void run_on_main_thread(std::move_only_function<void()> task);

// True on the thread that runs the default main context.
bool on_main_thread();

}  // namespace veltrano::shell
