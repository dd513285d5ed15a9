// The engine's one error type: seventeen failures, each with a fixed Chinese
// message; some carry a detail written directly behind the message's "：".
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace veltrano::engine {

struct EngineError {
  enum class Kind : std::uint8_t {
    Superseded,
    Io,
    Image,
    UnsupportedFormat,
    UnsupportedDepth,
    AnimatedPng,
    BadOutputExtension,
    BadBarOrQuality,
    TooLarge,
    BadColorProfile,
    ColorConversion,
    InvalidFrame,
    InvalidLogo,
    TextLayout,
    Metadata,
    ExportVerify,
    TooManyNames,
  };

  Kind kind = Kind::Superseded;
  // Only for the kinds whose message ends in a detail (Io, Image, ColorConversion,
  // InvalidFrame, InvalidLogo, TextLayout, Metadata); empty for the others.
  std::string detail;

  bool operator==(const EngineError&) const = default;
};

using ErrorKind = EngineError::Kind;

template <class T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(EngineError{kind, std::move(detail)});
}

// The display text the page shows.
std::string fmt_engine_error(const EngineError& error);

// The text of errno `code` as the system words it.
std::string system_error_text(int code);

}  // namespace veltrano::engine
