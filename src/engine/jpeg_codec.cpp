// JPEG decoding and encoding through libjpeg-turbo. libjpeg's error exit,
// which would end the process, is replaced by a jump back to the caller with
// the library's text. Warnings that mean lost or damaged image data (a file
// cut short, a broken entropy-coded segment, a bad ICC marker chain) fail the
// decode as well, so a damaged file is an error rather than a picture with
// grey rows; a file that ends without its end marker but after all of its
// data loses nothing and loads. Four-component files (CMYK, and YCCK, which
// libjpeg turns into CMYK) are decoded to RGB from their ink amounts. Of the
// APP1 and APP2 segments the decoder keeps only what it uses: the orientation
// of the first Exif segment that holds one, whether XMP is there, and the
// ICC profile's segments; a file may carry thousands of others. Segments
// after the header (between the scans of a progressive file, or before its
// end) are skipped unread.
#include <fmt/format.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
// jerror.h after jpeglib.h, whose configuration decides which messages the
// list holds: the other way round it leaves out the arithmetic coding
// messages, and every later code names another message than the library's
// own table. This comment keeps the two includes apart, so that sorting them
// cannot swap them back.
#include <jerror.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image_io.hpp"
#include "pixel_buffer.hpp"

namespace veltrano::engine {
namespace {

constexpr std::string_view exif_prefix{"Exif\0\0", 6};
constexpr std::string_view xmp_prefix{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view icc_prefix{"ICC_PROFILE\0", 12};
// The prefix, then the marker's sequence number and the number of markers.
constexpr std::size_t icc_overhead = icc_prefix.size() + 2;
// Sequence numbers run from 1 to 255: a chain of more segments repeats one.
constexpr std::size_t max_icc_segments = 255;
constexpr std::size_t max_segment_length = 0xffff - 2;

// A progressive file may hold any number of scans and each one costs a pass
// over the whole image, so a small hostile file could keep the decoder busy
// for hours; real files have a few dozen at most.
constexpr int max_scans = 500;

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  int io_error = 0;
  // The source is exhausted; libjpeg reads a fake end marker from then on.
  bool input_ended = false;
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings about the headers, which leave the decoded pixels intact, pass;
// every other one (lost or damaged data) fails.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_EXTRANEOUS_DATA || code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR ||
      code == JWRN_NOT_SEQUENTIAL) {
    ++cinfo->err->num_warnings;
    return;
  }
  on_error_exit(cinfo);
}

void on_output_message(j_common_ptr) {}

struct JpegProgress {
  jpeg_progress_mgr manager{};
  // The components that have begun a scan, one bit each by component index.
  std::uint32_t scanned_components = 0;
};

// Called before each step of the decode, with the current scan's header read.
void on_progress(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* progress = reinterpret_cast<JpegProgress*>(decompress->progress);
  for (int i = 0; i < decompress->comps_in_scan; ++i) {
    progress->scanned_components |= 1u << decompress->cur_comp_info[i]->component_index;
  }
  if (decompress->input_scan_number <= max_scans) return;
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  std::snprintf(errors->message, sizeof errors->message, "Progressive JPEG image has more than %d scans", max_scans);
  std::longjmp(errors->jump, 1);
}

void install_errors(JpegErrors& errors) {
  jpeg_std_error(&errors.manager);
  errors.manager.error_exit = on_error_exit;
  errors.manager.emit_message = on_emit_message;
  errors.manager.output_message = on_output_message;
}

bool starts_with(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// ---- decoding ----

// What the decoder keeps of the APP1 and APP2 segments it reads.
struct AppSegments {
  // The first Exif segment that holds an orientation decides, also when it
  // says 1; a later one counts only when those before it hold none.
  std::optional<std::uint8_t> orientation;
  bool xmp = false;
  std::vector<Bytes> icc;       // the first max_icc_segments ICC segments, whole
  std::size_t icc_seen = 0;     // all of them
  std::size_t icc_payload = 0;  // the profile bytes in all of them
  bool out_of_memory = false;
  Bytes segment;  // the one being read, in room reserved before the header is read

  void take(int marker, std::span<const std::uint8_t> data) {
    if (marker == JPEG_APP0 + 1) {
      if (!orientation && starts_with(data, exif_prefix)) orientation = exif_orientation(data.subspan(exif_prefix.size()));
      if (starts_with(data, xmp_prefix)) xmp = true;
      return;
    }
    if (!starts_with(data, icc_prefix) || data.size() < icc_overhead) return;
    ++icc_seen;
    icc_payload += data.size() - icc_overhead;
    if (icc.size() == max_icc_segments) return;
    // No exception may cross libjpeg's C frames.
    try {
      icc.emplace_back(data.begin(), data.end());
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
};

struct JpegSource {
  jpeg_source_mgr manager;
  ByteSource* source = nullptr;
  JpegErrors* errors = nullptr;
  AppSegments segments;
  JOCTET buffer[io_buffer_size];
};

void on_init_source(j_decompress_ptr) {}

boolean on_fill_input_buffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
  auto got = source->source->read(source->buffer, sizeof source->buffer);
  if (!got) {
    source->errors->io_error = got.error();
    ERREXIT(cinfo, JERR_FILE_READ);
  }
  if (*got == 0) {
    // The fake end marker is libjpeg's usual answer. Whether the file ended
    // too soon shows in what the decode then lacks (see lost_nothing).
    source->errors->input_ended = true;
    source->buffer[0] = 0xff;
    source->buffer[1] = JPEG_EOI;
    *got = 2;
  }
  source->manager.next_input_byte = source->buffer;
  source->manager.bytes_in_buffer = *got;
  return TRUE;
}

void on_skip_input_data(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
  auto* manager = cinfo->src;
  while (static_cast<std::size_t>(count) > manager->bytes_in_buffer) {
    count -= static_cast<long>(manager->bytes_in_buffer);
    on_fill_input_buffer(cinfo);
    // Past the end only the fake end marker is left, to be read next.
    if (source->errors->input_ended) return;
  }
  manager->next_input_byte += count;
  manager->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void on_term_source(j_decompress_ptr) {}

// The next `count` bytes of the file; past its end, libjpeg's fake end marker.
void read_bytes(j_decompress_ptr cinfo, std::uint8_t* data, std::size_t count) {
  jpeg_source_mgr* manager = cinfo->src;
  while (count > 0) {
    if (manager->bytes_in_buffer == 0) on_fill_input_buffer(cinfo);
    const std::size_t n = std::min(count, manager->bytes_in_buffer);
    std::memcpy(data, manager->next_input_byte, n);
    manager->next_input_byte += n;
    manager->bytes_in_buffer -= n;
    data += n;
    count -= n;
  }
}

// Reads a segment's length word; the length of what follows it. A length
// word below 2 holds nothing, as libjpeg itself reads it.
std::size_t payload_length(j_decompress_ptr cinfo) {
  std::uint8_t length_word[2];
  read_bytes(cinfo, length_word, 2);
  const std::size_t length = (std::size_t{length_word[0]} << 8) | length_word[1];
  return length >= 2 ? length - 2 : 0;
}

// Reads an APP1 or APP2 segment and keeps what the decoder uses of it.
boolean on_app_segment(j_decompress_ptr cinfo) {
  AppSegments& segments = reinterpret_cast<JpegSource*>(cinfo->src)->segments;
  segments.segment.resize(payload_length(cinfo));  // within the room reserved
  read_bytes(cinfo, segments.segment.data(), segments.segment.size());
  segments.take(cinfo->unread_marker, segments.segment);
  return TRUE;
}

// An APP1 or APP2 segment after the header: what the decoder uses came from
// the header, and the room for a segment is given back by then.
boolean skip_app_segment(j_decompress_ptr cinfo) {
  on_skip_input_data(cinfo, static_cast<long>(payload_length(cinfo)));
  return TRUE;
}

// The functions that may longjmp hold no C++ object that needs destroying.
bool read_header(jpeg_decompress_struct* cinfo, JpegErrors* errors, JpegSource* source,
                 jpeg_progress_mgr* progress, std::uint64_t max_bytes) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);
  source->manager.init_source = on_init_source;
  source->manager.fill_input_buffer = on_fill_input_buffer;
  source->manager.skip_input_data = on_skip_input_data;
  source->manager.resync_to_restart = jpeg_resync_to_restart;
  source->manager.term_source = on_term_source;
  source->manager.next_input_byte = nullptr;
  source->manager.bytes_in_buffer = 0;
  cinfo->src = &source->manager;
  cinfo->progress = progress;
  // Past this libjpeg would need a backing store, which it lacks, and fails.
  cinfo->mem->max_memory_to_use = max_bytes < static_cast<std::uint64_t>(LONG_MAX) ? static_cast<long>(max_bytes)
                                                                                    : LONG_MAX;
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, on_app_segment);
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 2, on_app_segment);
  jpeg_read_header(cinfo, TRUE);
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, skip_app_segment);
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 2, skip_app_segment);
  return true;
}

bool start_decompress(jpeg_decompress_struct* cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_start_decompress(cinfo);
  return true;
}

// Rows handed to libjpeg per call: its largest natural group (an MCU row of
// 2×2-subsampled colour is 16 rows), so it writes straight into them.
constexpr std::uint32_t rows_per_read = 16;

// RGB from ink amounts: each channel is (255 − ink) · (255 − black ink) / 255,
// rounded (the product over 255 never lies half way). Files with Adobe's
// marker store 255 − ink, as Adobe's programs write them; others the ink.
void inks_to_rgb(const JSAMPLE* stored, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, stored += 4, rgb += 3) {
    const std::uint32_t paper_k = inverted ? stored[3] : 255u - stored[3];
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t paper = inverted ? stored[i] : 255u - stored[i];
      rgb[i] = static_cast<std::uint8_t>((paper * paper_k + 127) / 255);
    }
  }
}

bool read_scanlines(jpeg_decompress_struct* cinfo, JpegErrors* errors, JSAMPARRAY rows, JDIMENSION count) {
  if (setjmp(errors->jump)) return false;
  JDIMENSION done = 0;
  while (done < count) done += jpeg_read_scanlines(cinfo, rows + done, count - done);
  return true;
}

bool finish_decompress(jpeg_decompress_struct* cinfo, JpegErrors* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_finish_decompress(cinfo);
  return true;
}

class JpegDecoder final : public ImageDecoder {
 public:
  JpegDecoder(ByteSource& source, const DecodeLimits& limits) : limits_(limits) {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    install_errors(errors_);
    cinfo_.err = &errors_.manager;
    source_.source = &source;
    source_.errors = &errors_;
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  ~JpegDecoder() override { jpeg_destroy_decompress(&cinfo_); }

  Result<void> open() {
    progress_.manager.progress_monitor = on_progress;
    AppSegments& segments = source_.segments;
    try {
      segments.segment.reserve(max_segment_length);
    } catch (const std::bad_alloc&) {
      return fail(ErrorKind::Image, "Insufficient memory");
    }
    if (!read_header(&cinfo_, &errors_, &source_, &progress_.manager, limits_.max_bytes)) return failure();
    if (segments.out_of_memory) return fail(ErrorKind::Image, "Insufficient memory");
    if (cinfo_.image_width > limits_.max_width) {
      return fail(ErrorKind::Image, fmt::format("Image width {} exceeds the decoder's limit of {} pixels",
                                                cinfo_.image_width, limits_.max_width));
    }
    if (cinfo_.image_height > limits_.max_height) {
      return fail(ErrorKind::Image, fmt::format("Image height {} exceeds the decoder's limit of {} pixels",
                                                cinfo_.image_height, limits_.max_height));
    }
    header_.width = cinfo_.image_width;
    header_.height = cinfo_.image_height;
    header_.bit_depth = static_cast<std::uint32_t>(cinfo_.data_precision);
    if (cinfo_.num_components == 1) {
      cinfo_.out_color_space = JCS_GRAYSCALE;
      header_.channels = stored_components_ = 1;
    } else if (cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK) {
      // Handed out as inks, turned into RGB row by row.
      cinfo_.out_color_space = JCS_CMYK;
      header_.channels = 3;
      stored_components_ = 4;
      inverted_inks_ = cinfo_.saw_Adobe_marker;
    } else {
      cinfo_.out_color_space = JCS_RGB;
      header_.channels = stored_components_ = 3;
    }

    orientation_ = segments.orientation;
    xmp_ = segments.xmp;
    icc_ = assemble_profile(segments);
    segments = {};
    return {};
  }

  const ImageHeader& header() const override { return header_; }
  std::uint8_t orientation() const override { return orientation_.value_or(1); }
  bool has_xmp() const override { return xmp_; }
  Result<std::optional<Bytes>> icc_profile() const override { return icc_; }

  Result<void> decode_into(DecodedImage& image, const RowsDecoded& rows_done) override {
    auto started = start();
    if (!started) return std::unexpected(started.error());
    image = DecodedImage{header_.width, header_.height, header_.channels, {}};
    try {
      image.data = fresh_bytes(*started);
    } catch (const std::bad_alloc&) {
      return fail(ErrorKind::Image, "Insufficient memory");
    }
    const std::size_t stride = std::size_t{header_.width} * header_.channels;
    return read_all([&](std::uint32_t first, JSAMPROW* rows, std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i) rows[i] = image.data.data() + std::size_t{first + i} * stride;
    }, rows_done);
  }

  Result<void> decode_discarding() override {
    auto started = start();
    if (!started) return std::unexpected(started.error());
    const std::size_t stride = std::size_t{header_.width} * header_.channels;
    Bytes buffer;
    try {
      buffer.resize(stride * rows_per_read);
    } catch (const std::bad_alloc&) {
      return fail(ErrorKind::Image, "Insufficient memory");
    }
    return read_all([&](std::uint32_t, JSAMPROW* rows, std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i) rows[i] = buffer.data() + std::size_t{i} * stride;
    }, {});
  }

 private:
  // The profile from its segments in the order of their sequence numbers,
  // which must run from 1 to the count every segment gives, each once.
  // Segments that hold no profile bytes at all are a profile of zero bytes,
  // which the colour conversion refuses.
  Result<std::optional<Bytes>> assemble_profile(const AppSegments& segments) const {
    if (segments.icc_seen == 0) return std::optional<Bytes>();
    if (segments.icc_payload == 0) return std::optional<Bytes>(Bytes{});
    const Bytes* in_order[max_icc_segments + 1] = {};
    const std::size_t count = segments.icc.front()[icc_prefix.size() + 1];
    bool intact = segments.icc_seen == segments.icc.size();
    for (const Bytes& segment : segments.icc) {
      const std::size_t number = segment[icc_prefix.size()];
      intact = intact && segment[icc_prefix.size() + 1] == count && number >= 1 && number <= count &&
               in_order[number] == nullptr;
      if (intact) in_order[number] = &segment;
    }
    for (std::size_t number = 1; intact && number <= count; ++number) intact = in_order[number] != nullptr;
    if (!intact) {
      if (errors_.input_ended) return failure();
      return fail(ErrorKind::Image, errors_.manager.jpeg_message_table[JWRN_BOGUS_ICC]);
    }
    Bytes profile;
    try {
      profile.reserve(segments.icc_payload);
      for (std::size_t number = 1; number <= count; ++number) {
        profile.insert(profile.end(), in_order[number]->begin() + icc_overhead, in_order[number]->end());
      }
    } catch (const std::bad_alloc&) {
      return fail(ErrorKind::Image, "Insufficient memory");
    }
    return std::optional<Bytes>(std::move(profile));
  }

  // The checks before any pixel, then the start of decompression; answers the
  // byte size of the decoded image.
  Result<std::size_t> start() {
    if (header_.bit_depth != 8) return fail(ErrorKind::Image, "Only 8-bit JPEG images are decoded");
    const std::size_t stride = std::size_t{header_.width} * header_.channels;
    const std::uint64_t total = std::uint64_t{stride} * header_.height;
    if (total > limits_.max_bytes) return fail(ErrorKind::Image, "Image exceeds the decoder's memory limit");
    if (!start_decompress(&cinfo_, &errors_)) return failure();
    if (cinfo_.output_width != header_.width || cinfo_.output_height != header_.height ||
        static_cast<std::uint32_t>(cinfo_.output_components) != stored_components_) {
      return fail(ErrorKind::Image, "Unexpected JPEG output size");
    }
    if (stored_components_ == 4) {
      try {
        inks_.resize(std::size_t{header_.width} * 4 * rows_per_read);
      } catch (const std::bad_alloc&) {
        return fail(ErrorKind::Image, "Insufficient memory");
      }
    }
    return static_cast<std::size_t>(total);
  }

  // Whether a file that ended without its end marker while its rows were
  // decoded still brought all of its data: every component scanned and, in a
  // progressive file, every coefficient at full precision. Rows cut off
  // inside a scan have failed already (libjpeg warns when the entropy decoder
  // runs dry), but only with Huffman coding: arithmetic coding fills a
  // segment cut short with zeros and says nothing, so there an end met while
  // decoding cannot be told from lost data.
  bool lost_nothing() const {
    if (cinfo_.arith_code) return false;
    if (cinfo_.progressive_mode) {
      for (int c = 0; c < cinfo_.num_components; ++c) {
        for (int k = 0; k < DCTSIZE2; ++k) {
          if (cinfo_.coef_bits[c][k] != 0) return false;
        }
      }
      return true;
    }
    return progress_.scanned_components == (1u << cinfo_.num_components) - 1;
  }

  // Every row, a group at a time into the rows `place` points at (ink
  // amounts by way of inks_), then the end of the file; `rows_done` hears of
  // each finished group.
  template <class Place>
  Result<void> read_all(const Place& place, const RowsDecoded& rows_done) {
    JSAMPROW rows[rows_per_read];
    JSAMPROW ink_rows[rows_per_read];
    const bool inks = stored_components_ == 4;
    for (std::uint32_t i = 0; inks && i < rows_per_read; ++i) {
      ink_rows[i] = inks_.data() + std::size_t{i} * header_.width * 4;
    }
    while (cinfo_.output_scanline < cinfo_.output_height) {
      const std::uint32_t first = cinfo_.output_scanline;
      const std::uint32_t count = std::min(rows_per_read, cinfo_.output_height - first);
      place(first, rows, count);
      if (!read_scanlines(&cinfo_, &errors_, inks ? ink_rows : rows, count)) return failure();
      for (std::uint32_t i = 0; inks && i < count; ++i) {
        inks_to_rgb(ink_rows[i], rows[i], header_.width, inverted_inks_);
      }
      if (rows_done) rows_done(first, count);
    }
    // Asked before finishing, which frees libjpeg's record of what arrived;
    // an end met only while finishing comes after every row was decoded.
    if (errors_.input_ended && !lost_nothing()) return failure();
    if (!finish_decompress(&cinfo_, &errors_)) return failure();
    return {};
  }

  std::unexpected<EngineError> failure() const {
    if (errors_.io_error != 0) return fail(ErrorKind::Io, system_error_text(errors_.io_error));
    // Whatever goes wrong once the file has ended comes of its end.
    if (errors_.input_ended) return fail(ErrorKind::Image, errors_.manager.jpeg_message_table[JWRN_JPEG_EOF]);
    return fail(ErrorKind::Image, errors_.message);
  }

  DecodeLimits limits_;
  jpeg_decompress_struct cinfo_;
  JpegErrors errors_;
  JpegSource source_;
  JpegProgress progress_;
  ImageHeader header_;
  std::uint32_t stored_components_ = 0;  // per pixel, as libjpeg hands them out
  bool inverted_inks_ = false;
  Bytes inks_;
  std::optional<std::uint8_t> orientation_;
  bool xmp_ = false;
  Result<std::optional<Bytes>> icc_;
};

// ---- encoding ----

struct JpegDestination {
  jpeg_destination_mgr manager;
  const ByteSink* sink = nullptr;
  JpegErrors* errors = nullptr;
  JOCTET buffer[io_buffer_size];
};

void on_init_destination(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<JpegDestination*>(cinfo->dest);
  destination->manager.next_output_byte = destination->buffer;
  destination->manager.free_in_buffer = sizeof destination->buffer;
}

void deliver(j_compress_ptr cinfo, std::size_t size) {
  auto* destination = reinterpret_cast<JpegDestination*>(cinfo->dest);
  int code = 0;
  // No exception may cross libjpeg's C frames, and no longjmp may leave a handler.
  try {
    code = (*destination->sink)(destination->buffer, size);
  } catch (...) {
    code = ENOMEM;
  }
  if (code != 0) {
    destination->errors->io_error = code;
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

boolean on_empty_output_buffer(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<JpegDestination*>(cinfo->dest);
  deliver(cinfo, sizeof destination->buffer);
  on_init_destination(cinfo);
  return TRUE;
}

void on_term_destination(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<JpegDestination*>(cinfo->dest);
  const std::size_t used = sizeof destination->buffer - destination->manager.free_in_buffer;
  if (used > 0) deliver(cinfo, used);
}

bool compress(jpeg_compress_struct* cinfo, JpegErrors* errors, JpegDestination* destination, std::uint32_t width,
              std::uint32_t height, const RowFeed* feed, int quality, std::span<const std::uint8_t> icc_profile) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_compress(cinfo);
  destination->manager.init_destination = on_init_destination;
  destination->manager.empty_output_buffer = on_empty_output_buffer;
  destination->manager.term_destination = on_term_destination;
  cinfo->dest = &destination->manager;
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  if (!icc_profile.empty()) {
    jpeg_write_icc_profile(cinfo, icc_profile.data(), static_cast<unsigned int>(icc_profile.size()));
  }
  JSAMPROW rows[encode_group_rows];
  const std::size_t stride = std::size_t{width} * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    const JDIMENSION first = cinfo->next_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(encode_group_rows, cinfo->image_height - first);
    const std::uint8_t* group = (*feed)(first, count);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = const_cast<JSAMPROW>(group + i * stride);
    JDIMENSION done = 0;
    while (done < count) done += jpeg_write_scanlines(cinfo, rows + done, count - done);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_jpeg_decoder(ByteSource& source, const DecodeLimits& limits) {
  auto decoder = std::make_unique<JpegDecoder>(source, limits);
  if (auto opened = decoder->open(); !opened) return std::unexpected(opened.error());
  return decoder;
}

std::expected<void, std::string> encode_jpeg_rows(std::uint32_t width, std::uint32_t height, const RowFeed& rows,
                                                  int quality, std::span<const std::uint8_t> icc_profile,
                                                  const ByteSink& sink) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  JpegErrors errors;
  install_errors(errors);
  cinfo.err = &errors.manager;
  auto destination = std::make_unique<JpegDestination>();
  destination->sink = &sink;
  destination->errors = &errors;
  const bool written = compress(&cinfo, &errors, destination.get(), width, height, &rows, quality, icc_profile);
  jpeg_destroy_compress(&cinfo);
  if (written) return {};
  if (errors.io_error != 0) return std::unexpected(system_error_text(errors.io_error));
  return std::unexpected(std::string(errors.message));
}

}  // namespace veltrano::engine
