// Each thread's own font system, holding only the embedded font.
#pragma once

#include <string_view>

#include "veltrano/engine/font_system.hpp"

namespace veltrano::engine {

// The family every footer text asks for.
inline constexpr std::string_view embedded_font_family = "Noto Sans CJK SC";

// A font system whose database holds exactly the embedded font, with the locale "zh-CN".
FontSystem init_thread_font_system();

// The calling thread's font system, made by init_thread_font_system on first
// use and released when the thread ends. Not re-entrant: borrow it for one
// layout at a time.
FontSystem& thread_font_system();

}  // namespace veltrano::engine
