// The shooting information of a photo, read by running ExifTool once with a
// fixed argument list, and the footer texts made from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "veltrano/engine/error.hpp"
#include "veltrano/engine/raster.hpp"
#include "veltrano/model/records.hpp"

namespace veltrano::engine {

// One record of ExifTool's JSON answer; every value is optional.
struct PhotoMetadata {
  std::optional<std::string> Make;
  std::optional<std::string> Model;
  std::optional<std::string> LensModel;
  std::optional<double> FocalLength;  // millimetres
  std::optional<double> FNumber;
  std::optional<double> ExposureTime;  // seconds
  std::optional<std::uint32_t> ISO;
  std::optional<std::string> DateTimeOriginal;
  std::optional<std::string> Error;  // ExifTool's own failure text
  std::optional<std::string> Warning;
  bool operator==(const PhotoMetadata&) const = default;
};

// Runs ExifTool at `exiftool` on `photo`, for at most 30 seconds.
Result<PhotoMetadata> read_photo_metadata(const std::filesystem::path& exiftool,
                                          const std::filesystem::path& photo);

// Cannot fail.
model::FooterText footer_from_metadata(const PhotoMetadata& metadata);

// Internal steps, exposed for tests.

inline constexpr std::chrono::milliseconds exiftool_time_limit{30'000};
inline constexpr std::size_t exiftool_output_limit = 1'048'576;

// The program ExifTool runs under: "exiftool-supervisor" beside the running
// executable, and only there. When the executable cannot be found, the read's
// error naming the supervisor.
Result<std::filesystem::path> exiftool_supervisor_path();

// read_photo_metadata with the time limit and the supervisor as parameters.
// When `expire` is an open descriptor, the wait also ends as at the time limit
// once it becomes readable: a test ends it that way once its stand-in is
// ready, so that no short time limit races the stand-in's start.
Result<PhotoMetadata> read_photo_metadata_within(const std::filesystem::path& exiftool,
                                                 const std::filesystem::path& photo,
                                                 std::chrono::milliseconds time_limit, int expire = -1,
                                                 const Result<std::filesystem::path>& supervisor =
                                                     exiftool_supervisor_path());

// The bytes of an open output file, at most exiftool_output_limit of them.
Result<Bytes> read_capped(int fd);

// ExifTool's standard output: a JSON array holding exactly one record.
Result<PhotoMetadata> parse_exiftool_json(std::span<const std::uint8_t> bytes);

// "无法启动 {program}：{system text of error}"; the program is ExifTool, or the
// supervisor when that cannot be started.
EngineError exiftool_start_error(const std::filesystem::path& program, int error);

// Two decimals, rounded from the exact binary value with ties to even, then
// trailing zeros and a trailing point removed: 1.80 → 1.8, 50.00 → 50.
std::string format_trimmed_number(double value);

}  // namespace veltrano::engine
