// The per-thread font systems. The embedded font's bytes live in the program
// image and are shared read-only; each thread opens its own FreeType and
// HarfBuzz objects on them, so no lock is ever taken.
#include "veltrano/engine/thread_font_system.hpp"

#include <veltrano/resources/noto_sans_cjk_sc_regular.hpp>

namespace veltrano::engine {

FontSystem init_thread_font_system() {
  FontDatabase database;
  database.load_font_data(resources::noto_sans_cjk_sc_regular());
  return FontSystem(std::move(database), "zh-CN");
}

FontSystem& thread_font_system() {
  thread_local FontSystem system = init_thread_font_system();
  return system;
}

}  // namespace veltrano::engine
