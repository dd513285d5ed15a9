// The per-thread font systems. The embedded font's bytes live in the program
// image and are shared read-only; its database entry is read once per process
// and copied to each thread (a copy holds only the name, the style and the
// span of those bytes, no FreeType object). Each thread opens its own FreeType
// and HarfBuzz objects on the bytes, so no lock is ever taken.
#include "veltrano/engine/thread_font_system.hpp"

#include <veltrano/resources/noto_sans_cjk_sc_regular.hpp>

namespace veltrano::engine {
namespace {

// Never destroyed: a pool thread may set up its font system while the
// program exits.
const FontDatabase& embedded_font_database() {
  static const FontDatabase& database = *[] {
    auto* loaded = new FontDatabase;
    loaded->load_font_data(resources::noto_sans_cjk_sc_regular());
    return loaded;
  }();
  return database;
}

}  // namespace

FontSystem init_thread_font_system() { return FontSystem(embedded_font_database(), "zh-CN"); }

FontSystem& thread_font_system() {
  thread_local FontSystem system = init_thread_font_system();
  return system;
}

}  // namespace veltrano::engine
