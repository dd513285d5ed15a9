// Process entry of the program.
#include "veltrano/app/app.hpp"

int main() { veltrano::app::run_app(veltrano::app::make_invoke_handler, veltrano::app::desktop_platform()); }
