// The command handler installed in the shell. For now it answers one command,
// "ping", with the product name and version, which proves the page's bridge.
#include "veltrano/app/app.hpp"
#include "veltrano/build_settings.hpp"

namespace veltrano::app {

backend::InvokeHandler make_invoke_handler(backend::PlatformServices&) {
  return [](backend::InvokeRequest request) {
    if (request.command != "ping") return false;
    request.respond(backend::Answer::json_value({{"product", product_name}, {"version", build::version}}));
    return true;
  };
}

}  // namespace veltrano::app
