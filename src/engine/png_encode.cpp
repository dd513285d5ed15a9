// PNG encoding of 8-bit RGB and RGBA on the render pool. Each row gets the
// filter whose output has the smallest sum of absolute values (as signed
// bytes), the usual adaptive choice; the filtered rows are cut into bands, and
// each band is deflated on its own worker at igzip's fast level, ending on a
// byte boundary (an empty stored block) unless it is the last, which ends the
// stream. Joined in order behind one zlib header, the bands form one zlib
// stream whose Adler-32 is combined from the bands' own; each band is one
// IDAT chunk. Called off the pool, the workers encode ahead while the caller
// writes. No ancillary chunk but iCCP when a profile is given. Errors are
// short texts in libpng's manner; a sink failure is the system's text. A band
// that fails says so without allocating, since it may have failed for want of
// memory, and its caller makes the text.
#include <isa-l/igzip_lib.h>
#include <zlib.h>
#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_io.hpp"
#include "pixel_buffer.hpp"
#include "veltrano/engine/codec.hpp"
#include "veltrano/engine/error.hpp"
#include "veltrano/engine/work.hpp"

namespace veltrano::engine {
namespace {

// Filtered bytes per band, by measurement on a 1600-px preview and a 30 MP
// export canvas: the bands together come within 0.6 % of one stream over the
// same rows (single rows cost 3 %), and the preview still gives each of eight
// workers five bands; the preview encode was fastest here.
constexpr std::size_t band_bytes = std::size_t{128} << 10;
// What is held at once: bands encoded before they are written, in a row loop
// on a pool thread, and ahead of the writer per pool thread elsewhere.
constexpr std::uint32_t bands_per_group = 64;
constexpr std::uint32_t bands_in_flight_per_thread = 4;

constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Deflate with a 32 KiB window, fastest level; the check bits make it a multiple of 31.
constexpr std::array<std::uint8_t, 2> zlib_header = {0x78, 0x01};
// libpng's limit for either side, which keeps a row far within what one deflate call takes.
constexpr std::uint32_t max_png_dimension = 1'000'000;

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t crc_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

// One chunk whole: length, type, data and the CRC of type and data.
Bytes chunk(std::string_view type, std::span<const std::uint8_t> data) {
  Bytes out(12 + data.size());
  put_u32(out.data(), static_cast<std::uint32_t>(data.size()));
  std::memcpy(out.data() + 4, type.data(), 4);
  if (!data.empty()) std::memcpy(out.data() + 8, data.data(), data.size());
  put_u32(out.data() + 8 + data.size(), crc_of(0, out.data() + 4, 4 + data.size()));
  return out;
}

// ---- filtering ----
// Written as plain loops over bytes so that the compiler vectorises them; the
// cost sums bytes, which SSE2 does without widening them.

// The sum of the bytes' absolute values, taken as signed bytes.
std::uint64_t filter_cost(const std::uint8_t* v, std::size_t n) {
  std::size_t i = 0;
  std::uint64_t sum = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_min_epu8(x, _mm_sub_epi8(zero, x)), zero));
  }
  sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; i < n; ++i) {
    const std::uint8_t negated = static_cast<std::uint8_t>(-v[i]);
    sum += std::min(v[i], negated);
  }
  return sum;
}

void filter_sub(const std::uint8_t* __restrict x, std::size_t n, std::size_t bpp, std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < bpp; ++i) out[i] = x[i];
  for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] - x[i - bpp]);
}

void filter_up(const std::uint8_t* __restrict x, const std::uint8_t* __restrict prior, std::size_t n,
               std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] - prior[i]);
}

void filter_average(const std::uint8_t* __restrict x, const std::uint8_t* __restrict prior, std::size_t n,
                    std::size_t bpp, std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < bpp; ++i) out[i] = static_cast<std::uint8_t>(x[i] - (prior[i] >> 1));
  for (std::size_t i = bpp; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(x[i] - ((unsigned{x[i - bpp]} + prior[i]) >> 1));
  }
}

// The predictor without branches (masks in place of the comparisons' choices).
void filter_paeth(const std::uint8_t* __restrict x, const std::uint8_t* __restrict prior, std::size_t n,
                  std::size_t bpp, std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < bpp; ++i) out[i] = static_cast<std::uint8_t>(x[i] - prior[i]);
  for (std::size_t i = bpp; i < n; ++i) {
    const std::int16_t a = x[i - bpp], b = prior[i], c = prior[i - bpp];
    std::int16_t pa = static_cast<std::int16_t>(b - c);
    std::int16_t pb = static_cast<std::int16_t>(a - c);
    std::int16_t pc = static_cast<std::int16_t>(pa + pb);
    const std::int16_t sa = pa >> 15, sb = pb >> 15, sc = pc >> 15;
    pa = static_cast<std::int16_t>((pa ^ sa) - sa);
    pb = static_cast<std::int16_t>((pb ^ sb) - sb);
    pc = static_cast<std::int16_t>((pc ^ sc) - sc);
    const std::int16_t take_a = static_cast<std::int16_t>(-((pa <= pb) & (pa <= pc)));
    const std::int16_t take_b = static_cast<std::int16_t>(-(pb <= pc));
    const std::int16_t b_or_c = static_cast<std::int16_t>((b & take_b) | (c & ~take_b));
    const std::int16_t predicted = static_cast<std::int16_t>((a & take_a) | (b_or_c & ~take_a));
    out[i] = static_cast<std::uint8_t>(x[i] - predicted);
  }
}

// igzip's AVX code returns with the upper halves of the vector registers in
// use, and until they are cleared every SSE instruction the thread runs
// afterwards waits on them: the row loops of the next render ran at half speed.
#if defined(__x86_64__)
__attribute__((target("avx"))) void clear_upper_halves() { _mm256_zeroupper(); }

void after_igzip() {
  static const bool has_avx = __builtin_cpu_supports("avx");
  if (has_avx) clear_upper_halves();
}
#else
void after_igzip() {}
#endif

// Per-thread buffers, kept between bands: a pool thread encodes many.
struct Workspace {
  std::array<Bytes, 4> candidates;  // Sub, Up, Average, Paeth of one row
  Bytes zero_row;                   // the row above the first
  Bytes source_rows;                // rows a source draws into
  Bytes filtered;                   // the band, filter bytes included
  Bytes deflated;                   // the band compressed, before it gets its own buffer
  Bytes level_buffer = Bytes(ISAL_DEF_LVL1_DEFAULT);
  isal_zstream stream;
};

Workspace& workspace() {
  thread_local std::unique_ptr<Workspace> space = std::make_unique<Workspace>();
  return *space;
}

void grow(Bytes& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
}

// The filter byte and the filtered row into `out`; ties go to the simpler filter.
void filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n, std::size_t bpp,
                std::uint8_t* out, Workspace& space) {
  std::array<std::uint8_t*, 4> c{};
  for (std::size_t k = 0; k < 4; ++k) c[k] = space.candidates[k].data();
  filter_sub(row, n, bpp, c[0]);
  filter_up(row, prior, n, c[1]);
  filter_average(row, prior, n, bpp, c[2]);
  filter_paeth(row, prior, n, bpp, c[3]);
  std::uint8_t best = 0;
  std::uint64_t best_cost = filter_cost(row, n);
  for (std::uint8_t k = 0; k < 4; ++k) {
    const std::uint64_t cost = filter_cost(c[k], n);
    if (cost < best_cost) {
      best_cost = cost;
      best = static_cast<std::uint8_t>(k + 1);
    }
  }
  out[0] = best;
  std::memcpy(out + 1, best == 0 ? row : c[best - 1], n);
}

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::size_t stride() const { return std::size_t{width} * channels; }
};

// A band's part of the stream: the IDAT data (the zlib header in front of the
// first band's), the CRC of the chunk type and that data, and the Adler-32 of
// the filtered bytes it holds.
struct EncodedBand {
  Bytes data;
  std::uint32_t crc = 0;
  std::uint32_t adler = 0;
  std::size_t filtered_size = 0;
};

// Why a band failed: igzip's error code, or 0 for want of memory.
struct BandFailure {
  int deflate_code = 0;
};

using BandResult = std::expected<EncodedBand, BandFailure>;

std::string failure_text(BandFailure failure) {
  if (failure.deflate_code == 0) return "Insufficient memory";
  return "deflate failed (" + std::to_string(failure.deflate_code) + ")";
}

class BandEncoder {
 public:
  BandEncoder(const Image& image, const RowSource& rows)
      : image_(image), rows_(rows), band_rows_(static_cast<std::uint32_t>(std::clamp<std::size_t>(
                                        band_bytes / (image.stride() + 1), 1, image.height))) {}

  std::uint32_t band_count() const { return (image_.height + band_rows_ - 1) / band_rows_; }

  // Cannot throw: whoever waits for the band always gets an answer.
  BandResult encode(std::uint32_t band) const noexcept {
    try {
      return encode_band(band);
    } catch (const std::bad_alloc&) {
      return std::unexpected(BandFailure{});
    }
  }

 private:
  BandResult encode_band(std::uint32_t band) const {
    Workspace& space = workspace();
    const std::size_t stride = image_.stride();
    const std::uint32_t first = band * band_rows_;
    const std::uint32_t last = std::min(image_.height, first + band_rows_);
    for (Bytes& candidate : space.candidates) grow(candidate, stride);

    // The row above the band comes along, for the filters that look up.
    const std::uint32_t from = first == 0 ? 0 : first - 1;
    grow(space.source_rows, std::size_t{last - from} * stride);
    const std::uint8_t* rows = rows_(from, last - from, space.source_rows.data());
    const std::uint8_t* prior = nullptr;
    if (first == 0) {
      grow(space.zero_row, stride);
      std::fill_n(space.zero_row.begin(), stride, std::uint8_t{0});
      prior = space.zero_row.data();
    } else {
      prior = rows;
      rows += stride;
    }

    const std::size_t filtered_size = std::size_t{last - first} * (stride + 1);
    grow(space.filtered, filtered_size);
    for (std::uint32_t y = 0; y < last - first; ++y) {
      const std::uint8_t* row = rows + y * stride;
      filter_row(row, prior, stride, image_.channels, space.filtered.data() + y * (stride + 1), space);
      prior = row;
    }

    EncodedBand encoded;
    encoded.filtered_size = filtered_size;
    encoded.adler = isal_adler32(1, space.filtered.data(), filtered_size);
    const std::size_t lead = first == 0 ? zlib_header.size() : 0;
    // Stored blocks cost 5 bytes per 64 KiB; the stream grows the buffer if ever needed.
    grow(space.deflated, lead + filtered_size + filtered_size / 64 + 1024);
    std::copy(zlib_header.begin(), zlib_header.begin() + lead, space.deflated.begin());
    auto deflated = deflate_band(space, filtered_size, last == image_.height, space.deflated, lead);
    after_igzip();
    if (!deflated) return std::unexpected(deflated.error());
    encoded.data.assign(space.deflated.begin(), space.deflated.begin() + static_cast<std::ptrdiff_t>(lead + *deflated));
    encoded.crc = crc_of(crc_of(0, reinterpret_cast<const std::uint8_t*>("IDAT"), 4), encoded.data.data(),
                         encoded.data.size());
    return encoded;
  }

  // Deflates the filtered band into `out` from `at` on; answers the size written.
  static std::expected<std::size_t, BandFailure> deflate_band(Workspace& space, std::size_t size, bool last,
                                                              Bytes& out, std::size_t at) {
    isal_zstream& s = space.stream;
    isal_deflate_init(&s);
    s.level = 1;
    s.level_buf = space.level_buffer.data();
    s.level_buf_size = static_cast<std::uint32_t>(space.level_buffer.size());
    s.end_of_stream = last ? 1 : 0;
    s.flush = last ? NO_FLUSH : SYNC_FLUSH;
    s.next_in = space.filtered.data();
    s.avail_in = static_cast<std::uint32_t>(size);
    std::size_t written = 0;
    for (;;) {
      s.next_out = out.data() + at + written;
      s.avail_out = static_cast<std::uint32_t>(out.size() - at - written);
      const std::uint32_t room = s.avail_out;
      if (int code = isal_deflate(&s); code != COMP_OK) return std::unexpected(BandFailure{code});
      written += room - s.avail_out;
      // Done once all input is taken and the output was not filled to the brim.
      if (s.avail_in == 0 && s.avail_out > 0) return written;
      out.resize(out.size() * 2);
    }
  }

  const Image& image_;
  const RowSource& rows_;
  const std::uint32_t band_rows_;
};

// Signature, IHDR and, with a profile, iCCP.
std::expected<Bytes, std::string> png_head(const Image& image, std::span<const std::uint8_t> icc_profile) {
  Bytes out(png_signature.begin(), png_signature.end());
  std::array<std::uint8_t, 13> ihdr{};
  put_u32(ihdr.data(), image.width);
  put_u32(ihdr.data() + 4, image.height);
  ihdr[8] = 8;
  ihdr[9] = image.channels == 4 ? 6 : 2;  // RGBA or RGB; deflate, adaptive filtering, no interlace
  const Bytes header = chunk("IHDR", ihdr);
  out.insert(out.end(), header.begin(), header.end());
  if (!icc_profile.empty()) {
    static constexpr std::string_view name = "ICC Profile";
    uLongf compressed_size = compressBound(static_cast<uLong>(icc_profile.size()));
    Bytes data(name.size() + 2 + compressed_size);
    std::copy(name.begin(), name.end(), data.begin());  // then NUL and compression method 0
    if (compress2(data.data() + name.size() + 2, &compressed_size, icc_profile.data(),
                  static_cast<uLong>(icc_profile.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
      return std::unexpected(std::string("Insufficient memory"));
    }
    data.resize(name.size() + 2 + compressed_size);
    const Bytes iccp = chunk("iCCP", data);
    out.insert(out.end(), iccp.begin(), iccp.end());
  }
  return out;
}

std::expected<void, std::string> check_image(const Image& image) {
  if (image.channels != 3 && image.channels != 4) return std::unexpected(std::string("Invalid number of channels"));
  if (image.width == 0) return std::unexpected(std::string("Image width is zero in IHDR"));
  if (image.height == 0) return std::unexpected(std::string("Image height is zero in IHDR"));
  if (image.width > max_png_dimension) return std::unexpected(std::string("Image width exceeds user limit in IHDR"));
  if (image.height > max_png_dimension) {
    return std::unexpected(std::string("Image height exceeds user limit in IHDR"));
  }
  return {};
}

using TakeBand = std::function<std::expected<void, std::string>(EncodedBand& band, bool last)>;

// On a pool thread: bands a group at a time in a row loop, which this thread
// and the idle workers share; the group is taken when it is done.
std::expected<void, std::string> encode_in_groups(const BandEncoder& encoder, const TakeBand& take) {
  const std::uint32_t total = encoder.band_count();
  for (std::uint32_t first = 0; first < total; first += bands_per_group) {
    const std::uint32_t count = std::min(bands_per_group, total - first);
    std::vector<EncodedBand> bands(count);
    std::mutex mutex;
    std::optional<BandFailure> failure;
    auto done = parallel_rows(count, CancelToken{}, [&](std::uint32_t i) -> Result<void> {
      auto band = encoder.encode(first + i);
      if (!band) {
        std::lock_guard lock(mutex);
        if (!failure) failure = band.error();
        return fail(ErrorKind::Image);  // the loop's first failure ends it; its text is made below
      }
      bands[i] = std::move(*band);
      return {};
    });
    if (!done) {
      std::lock_guard lock(mutex);
      return std::unexpected(failure_text(*failure));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (auto taken = take(bands[i], first + i + 1 == total); !taken) return taken;
    }
  }
  return {};
}

// Elsewhere: the workers encode up to bands_in_flight bands ahead while this
// thread takes each in order as soon as it is done, so that writing a band
// costs the workers no time.
std::expected<void, std::string> encode_ahead(const BandEncoder& encoder, const TakeBand& take) {
  const std::uint32_t total = encoder.band_count();
  struct Slot {
    bool done = false;
    BandResult band = std::unexpected(BandFailure{});
  };
  std::vector<Slot> slots(total);
  std::mutex mutex;
  std::condition_variable finished;
  RenderPoolBatch batch;  // last: waits for every band posted before the rest goes
  std::uint32_t posted = 0;
  auto post_up_to = [&](std::uint32_t end) {
    for (; posted < std::min(end, total); ++posted) {
      batch.post([&, band = posted] {
        // encode() answers whatever happens, so the caller never waits in vain.
        BandResult encoded = encoder.encode(band);
        std::lock_guard lock(mutex);
        slots[band].band = std::move(encoded);
        slots[band].done = true;
        finished.notify_all();
      });
    }
  };
  const std::uint32_t in_flight = bands_in_flight_per_thread * static_cast<std::uint32_t>(render_pool_thread_count());
  post_up_to(in_flight);
  for (std::uint32_t i = 0; i < total; ++i) {
    BandResult band = std::unexpected(BandFailure{});
    {
      std::unique_lock lock(mutex);
      finished.wait(lock, [&] { return slots[i].done; });
      band = std::move(slots[i].band);
    }
    if (!band) return std::unexpected(failure_text(band.error()));
    post_up_to(i + 1 + in_flight);
    if (auto taken = take(*band, i + 1 == total); !taken) return taken;
  }
  return {};
}

// Writes the PNG through `put`, which takes bytes in order and answers 0 or
// an errno value.
template <class Put>
std::expected<void, std::string> write_png(const Image& image, const RowSource& rows,
                                           std::span<const std::uint8_t> icc_profile, Put&& put) {
  auto fail_put = [](int code) { return std::unexpected(system_error_text(code)); };
  auto head = png_head(image, icc_profile);
  if (!head) return std::unexpected(head.error());
  if (int code = put(head->data(), head->size()); code != 0) return fail_put(code);

  std::uint32_t adler = 1;
  const TakeBand write_band = [&](EncodedBand& band, bool last) -> std::expected<void, std::string> {
    adler = static_cast<std::uint32_t>(adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filtered_size)));
    std::array<std::uint8_t, 4> trailer{};
    put_u32(trailer.data(), adler);
    const std::size_t tail = last ? trailer.size() : 0;
    std::array<std::uint8_t, 8> start{};
    put_u32(start.data(), static_cast<std::uint32_t>(band.data.size() + tail));
    std::memcpy(start.data() + 4, "IDAT", 4);
    std::array<std::uint8_t, 4> end{};
    put_u32(end.data(), last ? crc_of(band.crc, trailer.data(), trailer.size()) : band.crc);
    for (auto [data, size] : {std::pair{start.data(), start.size()}, std::pair{band.data.data(), band.data.size()},
                              std::pair{trailer.data(), tail}, std::pair{end.data(), end.size()}}) {
      if (size == 0) continue;
      if (int code = put(data, size); code != 0) return fail_put(code);
    }
    Bytes().swap(band.data);  // written: let it go before the rest are
    return {};
  };
  const BandEncoder encoder(image, rows);
  // One band is encoded right here, however it is called.
  auto encoded = on_render_pool_thread() || encoder.band_count() == 1 ? encode_in_groups(encoder, write_band)
                                                                      : encode_ahead(encoder, write_band);
  if (!encoded) return encoded;
  const Bytes iend = chunk("IEND", {});
  if (int code = put(iend.data(), iend.size()); code != 0) return fail_put(code);
  return {};
}

RowSource rows_of(const std::uint8_t* pixels, std::size_t stride) {
  return [pixels, stride](std::uint32_t first, std::uint32_t, std::uint8_t*) { return pixels + first * stride; };
}

}  // namespace

std::expected<void, std::string> encode_png(const std::uint8_t* pixels, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t channels,
                                            std::span<const std::uint8_t> icc_profile, const ByteSink& sink) {
  return encode_png_rows(width, height, channels, rows_of(pixels, std::size_t{width} * channels), icc_profile,
                         sink);
}

std::expected<void, std::string> encode_png_rows(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                                                 const RowSource& rows, std::span<const std::uint8_t> icc_profile,
                                                 const ByteSink& sink) {
  const Image image{width, height, channels};
  if (auto checked = check_image(image); !checked) return checked;
  try {
    return write_png(image, rows, icc_profile, [&sink](const std::uint8_t* data, std::size_t size) {
      // No exception may leave a sink that failed half-way.
      try {
        return sink(data, size);
      } catch (...) {
        return ENOMEM;
      }
    });
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("Insufficient memory"));
  }
}

std::expected<Bytes, std::string> encode_png_memory(const std::uint8_t* pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t channels) {
  const Image image{width, height, channels};
  if (auto checked = check_image(image); !checked) return std::unexpected(checked.error());
  try {
    // Pieces gathered, then joined once: a single growing buffer would move
    // and touch fresh memory again at every growth.
    std::vector<Bytes> pieces;
    std::size_t total = 0;
    auto written = write_png(image, rows_of(pixels, image.stride()), {},
                             [&](const std::uint8_t* data, std::size_t size) {
                               pieces.emplace_back(data, data + size);
                               total += size;
                               return 0;
                             });
    if (!written) return std::unexpected(written.error());
    Bytes out = fresh_bytes(total);
    std::size_t at = 0;
    for (const Bytes& piece : pieces) {
      std::memcpy(out.data() + at, piece.data(), piece.size());
      at += piece.size();
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("Insufficient memory"));
  }
}

}  // namespace veltrano::engine
