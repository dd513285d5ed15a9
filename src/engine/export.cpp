// The export writer. The temporary file is created exclusively in the target
// folder, written through an 8192-byte buffer and synced to disk before it is
// read back by path; it is deleted on every failure and otherwise renamed
// without replacing anything, so the target name only ever holds a complete,
// verified file. The canvas is drawn row by row on the render pool, never
// whole: for PNG by the encoder's own bands as they are encoded, for JPEG a
// band at a time just ahead of the encoder; the read-back decodes every pixel
// through a few rows of buffer.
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
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "image_io.hpp"
#include "pixel_buffer.hpp"
#include "veltrano/engine/background.hpp"
#include "veltrano/engine/file_descriptor.hpp"
#include "veltrano/engine/layer.hpp"
#include "veltrano/engine/temp_file.hpp"
#include "veltrano/engine/unicode.hpp"
#include "veltrano/engine/work.hpp"

namespace veltrano::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t max_numbered_name = 9999;
constexpr off_t early_writeback_size = off_t{2} << 20;
constexpr DecodeLimits read_back_limits{std::numeric_limits<std::uint32_t>::max(),
                                        std::numeric_limits<std::uint32_t>::max(), 536'870'912};

enum class OutputFormat : std::uint8_t { Jpeg, Png };

// What an export writes: its size and its rows, top down for the JPEG
// encoder and in any order, from any thread, for the PNG encoder.
struct CanvasSource {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  RowFeed rows;
  RowSource any_rows;
};

Result<OutputFormat> output_format(const fs::path& target) {
  const std::string extension = target.extension().string();
  if (extension.size() < 2 || !unicode::is_valid_utf8(extension)) return fail(ErrorKind::BadOutputExtension);
  std::string lower = extension.substr(1);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (lower == "jpg" || lower == "jpeg") return OutputFormat::Jpeg;
  if (lower == "png") return OutputFormat::Png;
  return fail(ErrorKind::BadOutputExtension);
}

// Collects writes in one buffer of io_buffer_size bytes and keeps the first
// system error. Every few megabytes it asks the system to start writing the
// finished part to the disk, so that the closing sync waits for little more
// than the tail; the sync alone answers for the data.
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
    if (error_ == 0) error_ = write_all(fd_, {buffer_.data(), used_});
    // Once a write failed, nothing is written or counted any more.
    if (error_ == 0) written_ += static_cast<off_t>(used_);
    used_ = 0;
    if (error_ == 0 && written_ - started_ >= early_writeback_size) {
      ::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return error_;
  }

  int error() const { return error_; }

 private:
  int fd_;
  std::array<std::uint8_t, io_buffer_size> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
  off_t written_ = 0;
  off_t started_ = 0;  // written up to here and handed to the disk already
};

Result<void> encode(const CanvasSource& canvas, std::span<const std::uint8_t> icc_profile, OutputFormat format,
                    std::uint8_t jpegQuality, BufferedWriter& writer) {
  const ByteSink sink = [&writer](const std::uint8_t* data, std::size_t size) { return writer.write(data, size); };
  auto encoded = format == OutputFormat::Jpeg
                     ? encode_jpeg_rows(canvas.width, canvas.height, canvas.rows, jpegQuality, icc_profile, sink)
                     : encode_png_rows(canvas.width, canvas.height, 3, canvas.any_rows, icc_profile, sink);
  // A failed write is the system's failure, not the encoder's.
  if (writer.error() != 0) return fail(ErrorKind::Io, system_error_text(writer.error()));
  if (!encoded) return fail(ErrorKind::Image, encoded.error());
  return {};
}

Result<void> write_to_disk(TempFile& file, BufferedWriter& writer) {
  if (int error = writer.flush(); error != 0) return fail(ErrorKind::Io, system_error_text(error));
  if (::fsync(file.fd()) != 0) return fail(ErrorKind::Io, system_error_text(errno));
  if (int error = file.close(); error != 0) return fail(ErrorKind::Io, system_error_text(error));
  return {};
}

Result<void> verify(const fs::path& path, const CanvasSource& canvas, std::span<const std::uint8_t> icc_profile) {
  auto file = BufferedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto decoder = open_image_decoder(**file, read_back_limits);
  if (!decoder) return std::unexpected(decoder.error());
  if (!*decoder) return fail(ErrorKind::ExportVerify);

  const ImageHeader& header = (*decoder)->header();
  if (header.width != canvas.width || header.height != canvas.height) return fail(ErrorKind::ExportVerify);
  auto profile = (*decoder)->icc_profile();
  if (!profile) return std::unexpected(profile.error());
  if (!*profile || !std::ranges::equal(**profile, icc_profile)) return fail(ErrorKind::ExportVerify);
  if ((*decoder)->has_xmp()) return fail(ErrorKind::ExportVerify);
  // Every pixel must decode; none is kept.
  return (*decoder)->decode_discarding();
}

// Row y of `source` placed with its top left corner at (x, top), clipped to
// a canvas `width` pixels wide; `out` is canvas row y.
void copy_row_clipped(std::uint8_t* out, std::uint32_t width, const RgbRaster& source, std::uint32_t x,
                      std::uint32_t top, std::uint32_t y) {
  if (x >= width || y < top || y - top >= source.height) return;
  std::copy_n(source.row(y - top), std::size_t{std::min(source.width, width - x)} * 3, out + std::size_t{x} * 3);
}

void fill_row_clipped(std::uint8_t* out, const model::LayoutRect& canvas, const model::LayoutRect& rect,
                      const model::Rgb& colour, std::uint32_t y) {
  const model::LayoutRect area = rect.intersect(canvas);
  if (y < area.y || y >= area.bottom()) return;
  std::uint8_t* pixel = out + std::size_t{area.x} * 3;
  for (std::uint32_t i = 0; i < area.width; ++i, pixel += 3) std::copy(colour.begin(), colour.end(), pixel);
}

// Canvas row y into `out`, in the order of the whole drawing (black, photo,
// pieces, layers), so that rows drawn apart give the canvas drawn in turn.
void flatten_row(const RenderedPreview& preview, std::uint32_t y, std::uint8_t* out) {
  const std::uint32_t width = preview.layout.width;
  const model::LayoutRect canvas{0, 0, width, preview.layout.height};
  std::fill_n(out, std::size_t{width} * 3, std::uint8_t{0});
  if (const CanvasBackground* background = preview.background.get()) {
    if (background->photo_raster) {
      copy_row_clipped(out, width, *background->photo_raster, preview.layout.photo.x, preview.layout.photo.y, y);
    }
    // Pieces replace what lies under them: this is how corners and shadow reach the photo's edges.
    for (const CanvasPiece& piece : background->pieces) {
      if (const auto* raster = std::get_if<SharedRgb>(&piece.fill)) {
        if (*raster) copy_row_clipped(out, width, **raster, piece.rect.x, piece.rect.y, y);
      } else {
        fill_row_clipped(out, canvas, piece.rect, std::get<model::Rgb>(piece.fill), y);
      }
    }
  }
  for (const Layer& layer : preview.layers) blend_layer_row_onto(out, layer, y);
}

// The drawing of a render a band of rows at a time, on the render pool and
// one band ahead of the encoder that takes the rows, so that no canvas of the
// whole image is ever held.
class BandedCanvas {
 public:
  explicit BandedCanvas(const RenderedPreview& preview)
      : preview_(preview), stride_(std::size_t{preview.layout.width} * 3) {}

  // A RowFeed: groups never straddle two bands.
  const std::uint8_t* rows(std::uint32_t first, std::uint32_t) {
    if (buffers_[0].empty()) {
      for (Bytes& buffer : buffers_) buffer.resize(stride_ * band_rows);
    }
    const std::uint32_t band = first / band_rows;
    if (band != current_) {
      if (band != started_) start(band);
      finish();
      current_ = band;
      if (std::uint64_t{band + 1} * band_rows < preview_.layout.height) start(band + 1);
    }
    return buffers_[band % 2].data() + (first - band * band_rows) * stride_;
  }

 private:
  static constexpr std::uint32_t band_rows = 64;
  static_assert(band_rows % encode_group_rows == 0);

  void draw(std::uint32_t first, std::uint32_t last, std::uint8_t* buffer) const {
    for (std::uint32_t y = first; y < last; ++y) flatten_row(preview_, y, buffer + (y - first) * stride_);
  }

  // One task for the whole band: a worker draws it in a fraction of the time
  // the encoder takes for the band before it.
  void start(std::uint32_t band) {
    started_ = band;
    const std::uint32_t first = band * band_rows;
    const std::uint32_t last = std::min(first + band_rows, preview_.layout.height);
    std::uint8_t* buffer = buffers_[band % 2].data();
    try {
      batch_.post([=, this] { draw(first, last, buffer); });
    } catch (...) {
      draw(first, last, buffer);  // out of memory for the hand-over
    }
  }

  void finish() {
    try {
      batch_.wait();
    } catch (...) {
      // Drawing a row throws nothing; nothing is lost here.
    }
  }

  const RenderedPreview& preview_;
  const std::size_t stride_;
  std::array<Bytes, 2> buffers_;
  std::uint32_t current_ = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t started_ = std::numeric_limits<std::uint32_t>::max();
  RenderPoolBatch batch_;  // last, so that it waits before the buffers go
};

Result<std::filesystem::path> write_verified(const CanvasSource& canvas, std::span<const std::uint8_t> icc_profile,
                                             const std::filesystem::path& target, std::uint8_t jpegQuality) {
  if (jpegQuality < 1 || jpegQuality > 100) return fail(ErrorKind::BadBarOrQuality);
  auto format = output_format(target);
  if (!format) return std::unexpected(format.error());

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto file = TempFile::create(folder);
  if (!file) return fail(ErrorKind::Io, system_error_text(file.error().code));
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

}  // namespace

RgbRaster flatten_for_export(const RenderedPreview& preview) {
  RgbRaster canvas = fresh_raster<RGB8>(preview.layout.width, preview.layout.height);
  // Drawing cannot be superseded; no row fails.
  (void)parallel_rows(canvas.height, CancelToken{}, [&](std::uint32_t y) -> Result<void> {
    flatten_row(preview, y, canvas.row(y));
    return {};
  });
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
  const RowFeed rows = [&canvas](std::uint32_t first, std::uint32_t) { return canvas.row(first); };
  const RowSource any_rows = [&canvas](std::uint32_t first, std::uint32_t, std::uint8_t*) { return canvas.row(first); };
  return write_verified({canvas.width, canvas.height, rows, any_rows}, icc_profile, target, jpegQuality);
}

Result<std::filesystem::path> export_image(const RenderedPreview& preview, const std::filesystem::path& target,
                                           std::uint8_t jpegQuality) {
  try {
    // The canvas of flatten_for_export, drawn band by band as the encoder goes.
    BandedCanvas canvas(preview);
    const RowFeed rows = [&canvas](std::uint32_t first, std::uint32_t count) { return canvas.rows(first, count); };
    const std::size_t stride = std::size_t{preview.layout.width} * 3;
    const RowSource any_rows = [&preview, stride](std::uint32_t first, std::uint32_t count, std::uint8_t* scratch) {
      for (std::uint32_t i = 0; i < count; ++i) flatten_row(preview, first + i, scratch + i * stride);
      return static_cast<const std::uint8_t*>(scratch);
    };
    return write_verified({preview.layout.width, preview.layout.height, rows, any_rows}, preview.icc_profile,
                          target, jpegQuality);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::Image, "Insufficient memory");
  }
}

}  // namespace veltrano::engine
