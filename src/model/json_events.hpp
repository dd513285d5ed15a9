// The record readers (json_record_reader.cpp) see only events, from JSON text
// or from a parsed value, so one set of reading rules serves both, with the few
// differences asked of `from_text()`.
#pragma once

#include <cstdint>
#include <string>

#include "veltrano/model/json.hpp"
#include "veltrano/model/json_events.hpp"

namespace veltrano::model::json_detail {

// The shared reading rules, one reader per record or value.
JsonResult<TextOptions> read_text_options(EventSource& in);
JsonResult<CopyrightOptions> read_copyright_options(EventSource& in);
JsonResult<LogoOptions> read_logo_options(EventSource& in);
JsonResult<FrameOptions> read_frame_options(EventSource& in);
JsonResult<Position> read_position(EventSource& in);
JsonResult<FooterText> read_footer_text(EventSource& in);
JsonResult<LayerField> read_layer_field(EventSource& in);
JsonResult<FrameStyle> read_frame_style(EventSource& in);
JsonResult<Palette> read_palette(EventSource& in);
JsonResult<LogoBrand> read_logo_brand(EventSource& in);
JsonResult<ExportFormat> read_export_format(EventSource& in);
JsonResult<Positions> read_positions(EventSource& in);
JsonResult<Settings> read_settings(EventSource& in);
JsonResult<Style> read_style(EventSource& in);
JsonResult<Library> read_library(EventSource& in);

JsonResult<std::uint8_t> read_u8(EventSource& in);
JsonResult<std::uint32_t> read_u32(EventSource& in);
JsonResult<std::uint64_t> read_u64(EventSource& in);
JsonResult<std::string> read_string(EventSource& in);
JsonResult<bool> read_bool(EventSource& in);

}  // namespace veltrano::model::json_detail
