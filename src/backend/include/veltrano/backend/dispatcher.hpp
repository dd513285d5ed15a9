// The dispatcher of the page's twelve commands. A name matches only in full.
// `cancel_preview` and `open_about_resource` run at once on the calling (main)
// thread; every other command becomes a task of the runtime that decodes its
// arguments on a worker and, for the six blocking ones, runs its body on the
// blocking pool. Each request is answered exactly once, also when its body
// ends by an exception.
#pragma once

#include <memory>

#include "veltrano/backend/paths.hpp"
#include "veltrano/backend/platform.hpp"
#include "veltrano/backend/session.hpp"

namespace veltrano::backend {

// What every command reaches. The services outlive every task.
struct Backend {
  SharedSession session;
  DialogService& dialogs;
  Opener& opener;
  TaskRuntime& runtime;
  ExecutableFolder executable_folder;
};

// False for an unknown command, which the shell answers itself; true otherwise,
// whatever the command's own outcome.
bool invoke_handler(const std::shared_ptr<const Backend>& backend, InvokeRequest request);

InvokeHandler make_invoke_handler(std::shared_ptr<const Backend> backend);

// The program's handler: one new session, the real executable folder.
InvokeHandler make_invoke_handler(PlatformServices& services);

}  // namespace veltrano::backend
