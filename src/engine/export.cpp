// The export writer. The temporary file is created exclusively in the target
// folder, written through an 8192-byte buffer and synced to disk before it is
// read back by path; it is deleted on every failure and otherwise renamed
// without replacing anything, so the target name only ever holds a complete,
// verified file.
#include "veltrano/engine/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "image_io.hpp"
#include "veltrano/engine/background.hpp"
#include "veltrano/engine/layer.hpp"

namespace veltrano::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t max_numbered_name = 9999;
constexpr int temporary_name_attempts = 1 << 16;
constexpr DecodeLimits read_back_limits{std::numeric_limits<std::uint32_t>::max(),
                                        std::numeric_limits<std::uint32_t>::max(), 536'870'912};

enum class OutputFormat : std::uint8_t { Jpeg, Png };

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

Result<OutputFormat> output_format(const fs::path& target) {
  const std::string extension = target.extension().string();
  if (extension.size() < 2 || !is_utf8(extension)) return fail(ErrorKind::BadOutputExtension);
  std::string lower = extension.substr(1);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (lower == "jpg" || lower == "jpeg") return OutputFormat::Jpeg;
  if (lower == "png") return OutputFormat::Png;
  return fail(ErrorKind::BadOutputExtension);
}

std::string random_temporary_name(std::mt19937& random) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += alphabet[pick(random)];
  return name;
}

// The temporary file; deleted when it goes out of scope unless it was handed on.
class TemporaryFile {
 public:
  static Result<TemporaryFile> create(const fs::path& folder) {
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
      fs::path path = folder / random_temporary_name(random);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return TemporaryFile(std::move(path), fd);
      if (errno != EEXIST && errno != EINTR) return fail(ErrorKind::Io, system_error_text(errno));
    }
    return fail(ErrorKind::Io, system_error_text(EEXIST));
  }

  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    close();
    if (owned_) ::unlink(path_.c_str());
  }

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

  // The caller takes over the file and its deletion.
  fs::path release() {
    close();
    owned_ = false;
    return path_;
  }

 private:
  TemporaryFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  fs::path path_;
  int fd_ = -1;
  bool owned_ = true;
};

// Collects writes in one buffer of io_buffer_size bytes and keeps the first
// system error.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) {}

  int write(const std::uint8_t* data, std::size_t size) {
    if (error_ != 0) return error_;
    while (size > 0) {
      if (used_ == buffer_.size() && flush() != 0) return error_;
      const std::size_t take = std::min(size, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, data, take);
      used_ += take;
      data += take;
      size -= take;
    }
    return 0;
  }

  int flush() {
    std::size_t done = 0;
    while (error_ == 0 && done < used_) {
      ssize_t written = ::write(fd_, buffer_.data() + done, used_ - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) error_ = errno;
      else done += static_cast<std::size_t>(written);
    }
    used_ = 0;
    return error_;
  }

  int error() const { return error_; }

 private:
  int fd_;
  std::array<std::uint8_t, io_buffer_size> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

Result<void> encode(const RgbRaster& canvas, std::span<const std::uint8_t> icc_profile, OutputFormat format,
                    std::uint8_t jpegQuality, BufferedWriter& writer) {
  const ByteSink sink = [&writer](const std::uint8_t* data, std::size_t size) { return writer.write(data, size); };
  auto encoded = format == OutputFormat::Jpeg
                     ? encode_jpeg(canvas, jpegQuality, icc_profile, sink)
                     : encode_png(canvas.data.data(), canvas.width, canvas.height, 3, icc_profile, sink);
  // A failed write is the system's failure, not the encoder's.
  if (writer.error() != 0) return fail(ErrorKind::Io, system_error_text(writer.error()));
  if (!encoded) return fail(ErrorKind::Image, encoded.error());
  return {};
}

Result<void> write_to_disk(TemporaryFile& file, BufferedWriter& writer) {
  if (int error = writer.flush(); error != 0) return fail(ErrorKind::Io, system_error_text(error));
  if (::fsync(file.fd()) != 0) return fail(ErrorKind::Io, system_error_text(errno));
  if (int error = file.close(); error != 0) return fail(ErrorKind::Io, system_error_text(error));
  return {};
}

Result<void> verify(const fs::path& path, const RgbRaster& canvas, std::span<const std::uint8_t> icc_profile) {
  auto file = BufferedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto leading = (*file)->peek(format_signature_size);
  if (!leading) return fail(ErrorKind::Io, system_error_text(leading.error()));
  Result<std::unique_ptr<ImageDecoder>> decoder = fail(ErrorKind::ExportVerify);
  switch (guess_format(*leading)) {
    case ImageFormat::Png:
      decoder = open_png_decoder(**file, read_back_limits);
      break;
    case ImageFormat::Jpeg:
      decoder = open_jpeg_decoder(**file, read_back_limits);
      break;
    case ImageFormat::Other:
      break;
  }
  if (!decoder) return std::unexpected(decoder.error());

  const ImageHeader& header = (*decoder)->header();
  if (header.width != canvas.width || header.height != canvas.height) return fail(ErrorKind::ExportVerify);
  auto profile = (*decoder)->icc_profile();
  if (!profile) return std::unexpected(profile.error());
  if (!*profile || !std::ranges::equal(**profile, icc_profile)) return fail(ErrorKind::ExportVerify);
  if ((*decoder)->has_xmp()) return fail(ErrorKind::ExportVerify);
  auto pixels = (*decoder)->decode();
  if (!pixels) return std::unexpected(pixels.error());
  return {};
}

void copy_clipped(RgbRaster& canvas, const RgbRaster& source, std::uint32_t x, std::uint32_t y) {
  if (x >= canvas.width || y >= canvas.height) return;
  const std::uint32_t width = std::min(source.width, canvas.width - x);
  const std::uint32_t height = std::min(source.height, canvas.height - y);
  for (std::uint32_t j = 0; j < height; ++j) {
    std::copy_n(source.row(j), std::size_t{width} * 3, canvas.at(x, y + j));
  }
}

void fill_clipped(RgbRaster& canvas, const model::LayoutRect& rect, const model::Rgb& colour) {
  const model::LayoutRect area = rect.intersect({0, 0, canvas.width, canvas.height});
  for (std::uint32_t j = 0; j < area.height; ++j) {
    std::uint8_t* pixel = canvas.at(area.x, area.y + j);
    for (std::uint32_t i = 0; i < area.width; ++i, pixel += 3) std::copy(colour.begin(), colour.end(), pixel);
  }
}

}  // namespace

RgbRaster flatten_for_export(const RenderedPreview& preview) {
  RgbRaster canvas(preview.layout.width, preview.layout.height, 0);
  if (preview.background) {
    const CanvasBackground& background = *preview.background;
    if (background.photo_raster) {
      copy_clipped(canvas, *background.photo_raster, preview.layout.photo.x, preview.layout.photo.y);
    }
    // Pieces replace what lies under them: this is how corners and shadow reach the photo's edges.
    for (const CanvasPiece& piece : background.pieces) {
      if (const auto* raster = std::get_if<SharedRgb>(&piece.fill)) {
        if (*raster) copy_clipped(canvas, **raster, piece.rect.x, piece.rect.y);
      } else {
        fill_clipped(canvas, piece.rect, std::get<model::Rgb>(piece.fill));
      }
    }
  }
  for (const Layer& layer : preview.layers) blend_layer_onto(canvas, layer);
  return canvas;
}

Result<std::filesystem::path> persist_without_overwrite(const std::filesystem::path& temporary,
                                                        const std::filesystem::path& target) {
  const fs::path folder = target.parent_path();
  const std::string stem = target.stem().string();
  const std::string extension = target.extension().string();
  for (std::uint32_t i = 0; i <= max_numbered_name; ++i) {
    const fs::path candidate = i == 0 ? target : folder / (stem + " (" + std::to_string(i) + ")" + extension);
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    if (errno == EEXIST) continue;
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(ErrorKind::Io, system_error_text(error));
  }
  ::unlink(temporary.c_str());
  return fail(ErrorKind::TooManyNames);
}

Result<std::filesystem::path> write_verified_image(const RgbRaster& canvas, std::span<const std::uint8_t> icc_profile,
                                                   const std::filesystem::path& target, std::uint8_t jpegQuality) {
  if (jpegQuality < 1 || jpegQuality > 100) return fail(ErrorKind::BadBarOrQuality);
  auto format = output_format(target);
  if (!format) return std::unexpected(format.error());

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto file = TemporaryFile::create(folder);
  if (!file) return std::unexpected(file.error());
  {
    auto writer = std::make_unique<BufferedWriter>(file->fd());
    if (auto encoded = encode(canvas, icc_profile, *format, jpegQuality, *writer); !encoded) {
      return std::unexpected(encoded.error());
    }
    if (auto synced = write_to_disk(*file, *writer); !synced) return std::unexpected(synced.error());
  }
  if (auto verified = verify(file->path(), canvas, icc_profile); !verified) return std::unexpected(verified.error());
  return persist_without_overwrite(file->release(), target);
}

Result<std::filesystem::path> export_image(const RenderedPreview& preview, const std::filesystem::path& target,
                                           std::uint8_t jpegQuality) {
  try {
    const RgbRaster canvas = flatten_for_export(preview);
    return write_verified_image(canvas, preview.icc_profile, target, jpegQuality);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::Image, "Insufficient memory");
  }
}

}  // namespace veltrano::engine
