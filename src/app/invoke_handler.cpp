// The command handler installed in the shell: the backend's dispatcher of the
// page's twelve commands, with one new session for the run.
#include "veltrano/app/app.hpp"
#include "veltrano/backend/dispatcher.hpp"

namespace veltrano::app {

backend::InvokeHandler make_invoke_handler(backend::PlatformServices& services) {
  return backend::make_invoke_handler(services);
}

}  // namespace veltrano::app
