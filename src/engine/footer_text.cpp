// The footer texts of a photo's shooting information: camera, lens, the
// exposure line and the date, each from its fields of the record as they
// stand; title and signature stay empty. Numbers are written with two
// decimals at most, rounded from the exact binary value with ties to even, and
// an exposure time below a second as 1/n where that is within half a percent.
// Cannot fail.
#include "veltrano/engine/metadata.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace veltrano::engine {
namespace {

std::string fixed(double value, int precision) {
  char buffer[512];  // the longest fixed form of a double is about 330 characters
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  return ec == std::errc{} ? std::string(buffer, end) : std::string();
}

// The shortest decimal that reads back as the same double, without exponent.
std::string shortest_plain(double value) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buffer, end) : std::string();
}

bool positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

std::string exposure_time_text(double t) {
  if (t >= 1) return format_trimmed_number(t) + " s";
  const double n = std::round(1.0 / t);  // halves away from zero
  if (std::abs((1.0 / n - t) / t) < 0.005) return "1/" + fixed(n, 0) + " s";
  return shortest_plain(t) + " s";
}

}  // namespace

std::string format_trimmed_number(double value) {
  // to_chars rounds the exact binary value, an exact tie to the even digit.
  std::string text = fixed(value, 2);
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

model::FooterText footer_from_metadata(const PhotoMetadata& metadata) {
  model::FooterText footer;
  if (metadata.Model) {
    footer.camera = *metadata.Model;
  } else if (metadata.Make) {
    footer.camera = *metadata.Make;
  }
  footer.lens = metadata.LensModel.value_or("");

  std::vector<std::string> parts;
  if (positive(metadata.FocalLength)) parts.push_back(format_trimmed_number(*metadata.FocalLength) + " mm");
  if (positive(metadata.FNumber)) parts.push_back("f/" + format_trimmed_number(*metadata.FNumber));
  if (positive(metadata.ExposureTime)) parts.push_back(exposure_time_text(*metadata.ExposureTime));
  if (metadata.ISO && *metadata.ISO != 0) parts.push_back(fmt::format("ISO {}", *metadata.ISO));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) footer.exposure += "   ";
    footer.exposure += parts[i];
  }

  footer.date = metadata.DateTimeOriginal.value_or("");
  return footer;
}

}  // namespace veltrano::engine
