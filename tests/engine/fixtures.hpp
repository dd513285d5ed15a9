// Tiny image files made by the tests themselves: PNGs assembled chunk by
// chunk (so that headers, CRCs, iCCP, eXIf, acTL and truncation are under the
// test's control), JPEGs written with libjpeg with optional EXIF and ICC
// markers, EXIF blocks, ICC profiles made with Little CMS, photo-like pixels
// for the larger cases and the benchmarks, and a temporary folder that
// removes itself.
#pragma once

#include <jpeglib.h>
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::fixtures {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("veltrano-test-" + std::to_string(seed()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(const std::string& name, const Bytes& bytes) const {
    std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) result.push_back(entry.path().filename());
    std::sort(result.begin(), result.end());
    return result;
  }

 private:
  std::filesystem::path path_;
};

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void put_u32be(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

inline Bytes zlib_compress(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK) {
    throw std::runtime_error("compress");
  }
  out.resize(size);
  return out;
}

// ---- PNG ----

struct PngChunk {
  PngChunk(std::string type, Bytes data, bool bad_crc = false)
      : type(std::move(type)), data(std::move(data)), bad_crc(bad_crc) {}
  std::string type;
  Bytes data;
  bool bad_crc;
};

inline Bytes png_chunk(const PngChunk& chunk) {
  Bytes out;
  put_u32be(out, static_cast<std::uint32_t>(chunk.data.size()));
  Bytes body(chunk.type.begin(), chunk.type.end());
  append(body, chunk.data);
  append(out, body);
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  put_u32be(out, chunk.bad_crc ? crc ^ 1 : crc);
  return out;
}

namespace png_color {
inline constexpr std::uint8_t grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgba = 6;
}

struct PngImage {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t color_type = png_color::rgb;
  std::uint8_t bit_depth = 8;
  Bytes pixels;                    // rows of packed samples, unfiltered; zeros when empty
  std::vector<PngChunk> ancillary;  // placed between IHDR and IDAT
  bool bad_idat_crc = false;
  bool iend = true;
};

inline std::size_t png_channels(std::uint8_t color_type) {
  switch (color_type) {
    case png_color::rgb: return 3;
    case png_color::grey_alpha: return 2;
    case png_color::rgba: return 4;
    default: return 1;
  }
}

inline Bytes png_ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t color_type, std::uint8_t bit_depth) {
  Bytes data;
  put_u32be(data, width);
  put_u32be(data, height);
  data.insert(data.end(), {bit_depth, color_type, 0, 0, 0});
  return png_chunk({"IHDR", data});
}

inline Bytes png_signature_bytes() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}; }

inline Bytes make_png(const PngImage& image) {
  const std::size_t stride = (std::size_t{image.width} * png_channels(image.color_type) * image.bit_depth + 7) / 8;
  Bytes raw;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back(0);  // filter: none
    for (std::size_t i = 0; i < stride; ++i) {
      const std::size_t at = y * stride + i;
      raw.push_back(at < image.pixels.size() ? image.pixels[at] : 0);
    }
  }
  Bytes out = png_signature_bytes();
  append(out, png_ihdr(image.width, image.height, image.color_type, image.bit_depth));
  for (const PngChunk& chunk : image.ancillary) append(out, png_chunk(chunk));
  append(out, png_chunk({"IDAT", zlib_compress(raw), image.bad_idat_crc}));
  if (image.iend) append(out, png_chunk({"IEND", {}}));
  return out;
}

inline Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t color_type, Bytes pixels = {},
                 std::vector<PngChunk> ancillary = {}, std::uint8_t bit_depth = 8) {
  PngImage image;
  image.width = width;
  image.height = height;
  image.color_type = color_type;
  image.bit_depth = bit_depth;
  image.pixels = std::move(pixels);
  image.ancillary = std::move(ancillary);
  return make_png(image);
}

// A PNG of its signature, its header and the start of an image-data chunk
// that is never completed, `size` bytes in all: a small file claiming a size
// it cannot hold.
inline Bytes png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t color_type = png_color::rgb,
                             std::uint8_t bit_depth = 8, std::size_t size = 1024) {
  Bytes out = png_signature_bytes();
  append(out, png_ihdr(width, height, color_type, bit_depth));
  put_u32be(out, 1u << 20);
  append(out, "IDAT");
  out.resize(std::max(out.size(), size), 0);
  return out;
}

inline PngChunk iccp_chunk(const Bytes& profile) {
  Bytes data;
  append(data, std::string_view("icc\0\0", 5));
  append(data, zlib_compress(profile));
  return {"iCCP", data};
}

inline PngChunk actl_chunk() {
  Bytes data;
  put_u32be(data, 1);  // frames
  put_u32be(data, 0);  // plays
  return {"acTL", data};
}

inline PngChunk itxt_xmp_chunk() {
  Bytes data;
  append(data, std::string_view("XML:com.adobe.xmp\0\0\0\0\0", 22));
  append(data, "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  return {"iTXt", data};
}

// ---- EXIF ----

// A TIFF block whose first directory holds the orientation tag.
inline Bytes exif_tiff(std::uint16_t orientation, bool little_endian = true) {
  Bytes out;
  auto u16 = [&](std::uint32_t v) {
    if (little_endian) out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    else out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
  };
  auto u32 = [&](std::uint32_t v) {
    if (little_endian) { u16(v & 0xffff); u16(v >> 16); } else { u16(v >> 16); u16(v & 0xffff); }
  };
  append(out, little_endian ? "II" : "MM");
  u16(42);
  u32(8);
  u16(1);            // one entry
  u16(0x0112);       // orientation
  u16(3);            // SHORT
  u32(1);
  u16(orientation);
  u16(0);
  u32(0);            // no next directory
  return out;
}

// Bytes of one TIFF value of `type`: 1 BYTE, 3 SHORT, 4 LONG, 6 SBYTE,
// 8 SSHORT, 9 SLONG, 5 RATIONAL (value / 1); the bits of `value` as it is.
inline Bytes tiff_value(std::uint16_t type, std::int64_t value, bool little_endian) {
  const auto bits = static_cast<std::uint32_t>(value);
  const std::size_t size = type == 1 || type == 6 ? 1 : type == 3 || type == 8 ? 2 : 4;
  Bytes out;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t shift = 8 * (little_endian ? i : size - 1 - i);
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  if (type == 5) append(out, tiff_value(4, 1, little_endian));
  return out;
}

// A TIFF block whose first directory holds the orientation as `count` values
// of `type` (as tiff_value), each `value`; values that do not fit the
// entry's 4 bytes follow the directory, where the entry points.
inline Bytes exif_tiff_typed(std::uint16_t type, std::int64_t value, bool little_endian = true,
                             std::uint32_t count = 1) {
  Bytes values;
  for (std::uint32_t i = 0; i < count; ++i) append(values, tiff_value(type, value, little_endian));
  Bytes out;
  auto number = [&](std::uint16_t number_type, std::uint32_t v) {
    append(out, tiff_value(number_type, v, little_endian));
  };
  append(out, little_endian ? "II" : "MM");
  number(3, 42);
  number(4, 8);
  number(3, 1);       // one entry
  number(3, 0x0112);  // orientation
  number(3, type);
  number(4, count);
  if (values.size() <= 4) {
    values.resize(4, 0);
    append(out, values);
    number(4, 0);  // no next directory
  } else {
    number(4, 8 + 2 + 12 + 4);
    number(4, 0);
    append(out, values);
  }
  return out;
}

// ---- ICC profiles ----

inline Bytes save_profile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  return out;
}

// An RGB profile with wide primaries and gamma 2.2, far enough from sRGB that
// converting changes the pixel values.
inline Bytes wide_rgb_profile() {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  return save_profile(profile);
}

inline Bytes grey_profile() {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
  cmsFreeToneCurve(gamma);
  return save_profile(profile);
}

inline Bytes srgb_profile() { return save_profile(cmsCreate_sRGBProfile()); }

// A CMYK printer profile whose tables go the naive way between inks and Lab:
// lightness falls with the black ink and the mean of the others, no hue.
inline Bytes cmyk_profile() {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  auto table = [](cmsUInt32Number inputs, cmsUInt32Number outputs, cmsSAMPLER16 sampler) {
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, inputs, outputs);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 3, inputs, outputs, nullptr);
    cmsStageSampleCLut16bit(clut, sampler, nullptr, 0);
    cmsPipelineInsertStage(pipeline, cmsAT_END, clut);
    return pipeline;
  };
  cmsPipeline* to_lab = table(4, 3, [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
    const double ink = (in[0] + in[1] + in[2]) / 3.0 / 65535.0;
    cmsCIELab lab{100.0 * (1.0 - ink) * (1.0 - in[3] / 65535.0), 0.0, 0.0};
    cmsFloat2LabEncoded(out, &lab);
    return 1;
  });
  cmsPipeline* to_inks = table(3, 4, [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
    cmsCIELab lab;
    cmsLabEncoded2Float(&lab, in);
    out[0] = out[1] = out[2] = 0;
    out[3] = static_cast<cmsUInt16Number>(std::clamp(1.0 - lab.L / 100.0, 0.0, 1.0) * 65535.0);
    return 1;
  });
  cmsWriteTag(profile, cmsSigAToB0Tag, to_lab);
  cmsWriteTag(profile, cmsSigBToA0Tag, to_inks);
  cmsPipelineFree(to_lab);
  cmsPipelineFree(to_inks);
  return save_profile(profile);
}

// RGB pixels converted from `icc` to sRGB the plain way: one transform made
// with flags 0, applied once over the whole buffer in place.
inline Bytes converted_in_one_call(Bytes pixels, const Bytes& icc) {
  cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsDoTransform(transform, pixels.data(), pixels.data(), static_cast<cmsUInt32Number>(pixels.size() / 3));
  cmsDeleteTransform(transform);
  cmsCloseProfile(srgb);
  cmsCloseProfile(source);
  return pixels;
}

// ---- photo-like pixels ----

// An RGB scene with the variety of a photograph: a graded sky, a sun, two
// hills, fine texture and a little noise, all from the seed, so that codecs
// and the colour conversion meet realistic content.
inline Bytes photo_like_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1) {
  std::vector<float> hill1(width), hill2(width), texture_x(width), sun_dx(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    const float u = static_cast<float>(x) / static_cast<float>(width);
    hill1[x] = 0.62f + 0.08f * std::sin(u * 7.0f);
    hill2[x] = 0.8f + 0.05f * std::cos(u * 11.0f);
    texture_x[x] = std::sin(static_cast<float>(x) * 0.37f);
    sun_dx[x] = (u - 0.72f) * (u - 0.72f);
  }
  Bytes out(std::size_t{width} * height * 3);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    const float v = static_cast<float>(y) / static_cast<float>(height);
    const float texture_y = std::cos(static_cast<float>(y) * 0.23f);
    const float sun_dy = (v - 0.3f) * (v - 0.3f);
    std::uint8_t* p = out.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x, p += 3) {
      const float u = static_cast<float>(x) / static_cast<float>(width);
      float r = 60 + 120 * v, g = 120 + 90 * v, b = 230 - 40 * v;
      if (sun_dx[x] + sun_dy < 0.0064f) r = 255, g = 210, b = 90;
      if (v > hill1[x]) r = 40 + 30 * texture_x[x] * texture_y, g = 110 + 60 * u, b = 50;
      if (v > hill2[x]) r = 25, g = 70 + 20 * texture_x[x], b = 35 + 10 * texture_y;
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const float grain = static_cast<float>(state % 9) - 4.0f;
      const float c[3] = {r + grain, g + grain, b + grain};
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::clamp(c[k], 0.0f, 255.0f));
    }
  }
  return out;
}

// ---- JPEG ----

struct JpegImage {
  std::uint32_t width = 8;
  std::uint32_t height = 8;
  int components = 3;  // 1 grey, 3 RGB, 4 CMYK (the values as stored)
  Bytes pixels;        // width × height × components; mid grey when empty
  std::optional<Bytes> exif_tiff;  // written as an APP1 "Exif" block
  std::vector<Bytes> later_exif_tiffs;  // each one more APP1 "Exif" block after it, bytes as given
  std::optional<Bytes> icc;        // written with libjpeg's ICC writer; an empty one as a bare marker
  bool xmp = false;
  int quality = 95;
  std::vector<jpeg_scan_info> scans;  // a scan script; libjpeg's default when empty
  bool progressive = false;   // libjpeg's simple progressive script
  bool ycck = false;          // four components stored as YCCK
  bool adobe_marker = true;   // the Adobe marker libjpeg gives four-component files
  bool arithmetic = false;    // arithmetic coding instead of Huffman's
  unsigned restart_rows = 0;  // a restart marker every so many MCU rows
};

inline Bytes make_jpeg(const JpegImage& image) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = image.components;
  cinfo.in_color_space = image.components == 1 ? JCS_GRAYSCALE : image.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (image.ycck) jpeg_set_colorspace(&cinfo, JCS_YCCK);
  if (image.components == 4) cinfo.write_Adobe_marker = image.adobe_marker;
  cinfo.arith_code = image.arithmetic;
  cinfo.restart_in_rows = static_cast<int>(image.restart_rows);
  if (image.progressive) jpeg_simple_progression(&cinfo);
  jpeg_set_quality(&cinfo, image.quality, TRUE);
  if (!image.scans.empty()) {
    cinfo.scan_info = image.scans.data();
    cinfo.num_scans = static_cast<int>(image.scans.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  if (image.exif_tiff) {
    Bytes block;
    append(block, std::string_view("Exif\0\0", 6));
    append(block, *image.exif_tiff);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, block.data(), static_cast<unsigned>(block.size()));
  }
  for (const Bytes& tiff : image.later_exif_tiffs) {
    Bytes block;
    append(block, std::string_view("Exif\0\0", 6));
    append(block, tiff);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, block.data(), static_cast<unsigned>(block.size()));
  }
  if (image.xmp) {
    Bytes block;
    append(block, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29));
    append(block, "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, block.data(), static_cast<unsigned>(block.size()));
  }
  if (image.icc && image.icc->empty()) {
    Bytes block;
    append(block, std::string_view("ICC_PROFILE\0", 12));
    block.insert(block.end(), {1, 1});
    jpeg_write_marker(&cinfo, JPEG_APP0 + 2, block.data(), static_cast<unsigned>(block.size()));
  } else if (image.icc) {
    jpeg_write_icc_profile(&cinfo, image.icc->data(), static_cast<unsigned>(image.icc->size()));
  }
  const std::size_t stride = std::size_t{image.width} * image.components;
  Bytes row(stride, 128);
  while (cinfo.next_scanline < cinfo.image_height) {
    if (!image.pixels.empty()) {
      std::copy_n(image.pixels.begin() + cinfo.next_scanline * stride, stride, row.begin());
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Offset of the marker `code` (0xc0 for a baseline frame header), walking the
// marker segments from the start of the file.
inline std::size_t jpeg_marker(const Bytes& jpeg, std::uint8_t code) {
  std::size_t i = 2;
  while (i + 3 < jpeg.size() && jpeg[i] == 0xff) {
    if (jpeg[i + 1] == code) return i;
    i += 2 + (std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  throw std::runtime_error("marker not found");
}

inline Bytes jpeg(std::uint32_t width = 8, std::uint32_t height = 8, int components = 3, Bytes pixels = {},
                  std::optional<Bytes> exif = std::nullopt, std::optional<Bytes> icc = std::nullopt) {
  JpegImage image;
  image.width = width;
  image.height = height;
  image.components = components;
  image.pixels = std::move(pixels);
  image.exif_tiff = std::move(exif);
  image.icc = std::move(icc);
  return make_jpeg(image);
}

inline Bytes jpeg_with_icc(Bytes icc) { return jpeg(8, 8, 3, {}, std::nullopt, std::move(icc)); }

// A valid progressive grey 8 x 8 JPEG of 1 + 63 × 8 = 505 scans: each AC
// coefficient is sent on its own and then refined bit by bit.
inline Bytes jpeg_with_505_scans() {
  JpegImage image;
  image.components = 1;
  image.quality = 75;
  image.scans.push_back({1, {0}, 0, 0, 0, 0});
  for (int k = 1; k < 64; ++k) {
    image.scans.push_back({1, {0}, k, k, 0, 7});
    for (int bit = 7; bit > 0; --bit) image.scans.push_back({1, {0}, k, k, bit, bit - 1});
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) image.pixels.push_back(static_cast<std::uint8_t>(x * 30));
  }
  return make_jpeg(image);
}

// Rewrites the size in the frame header, leaving the data as it was.
inline void set_jpeg_size(Bytes& jpeg, std::uint32_t width, std::uint32_t height) {
  const std::size_t at = jpeg_marker(jpeg, 0xc0);
  jpeg[at + 5] = std::uint8_t(height >> 8);
  jpeg[at + 6] = std::uint8_t(height);
  jpeg[at + 7] = std::uint8_t(width >> 8);
  jpeg[at + 8] = std::uint8_t(width);
}

// Offset of the first entropy-coded byte.
inline std::size_t jpeg_scan_start(const Bytes& jpeg) {
  const std::size_t at = jpeg_marker(jpeg, 0xda);
  return at + 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
}

// Offset of the last scan's header. A marker's two bytes cannot occur inside
// entropy-coded data, so searching from the end finds it.
inline std::size_t jpeg_last_scan(const Bytes& jpeg) {
  for (std::size_t i = jpeg.size() - 2; i > 0; --i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda) return i;
  }
  throw std::runtime_error("no scan");
}

// A marker segment: the marker, the length word, then `body`.
inline Bytes jpeg_segment(std::uint8_t marker, const Bytes& body) {
  const std::size_t length = body.size() + 2;
  Bytes out = {0xff, marker, std::uint8_t(length >> 8), std::uint8_t(length)};
  append(out, body);
  return out;
}

// One APP2 segment of an ICC profile chain: its sequence number, the chain's
// count and `payload`, each as given, right or wrong.
inline Bytes icc_segment(std::uint8_t number, std::uint8_t count, const Bytes& payload) {
  Bytes body;
  append(body, std::string_view("ICC_PROFILE\0", 12));
  body.insert(body.end(), {number, count});
  append(body, payload);
  return jpeg_segment(0xe2, body);
}

// `jpeg` with `segments` put in at `at`; just after SOI by default.
inline Bytes jpeg_with_segments_at(Bytes jpeg, const std::vector<Bytes>& segments, std::size_t at = 2) {
  Bytes inserted;
  for (const Bytes& segment : segments) append(inserted, segment);
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
  return jpeg;
}

// Offset of the first marker after the first scan's entropy-coded data
// (where a progressive file's second scan begins); restart markers and
// stuffed bytes belong to the data.
inline std::size_t jpeg_after_first_scan(const Bytes& jpeg) {
  for (std::size_t i = jpeg_scan_start(jpeg); i + 1 < jpeg.size(); ++i) {
    const std::uint8_t next = jpeg[i + 1];
    if (jpeg[i] == 0xff && next != 0x00 && (next < 0xd0 || next > 0xd7)) return i;
  }
  throw std::runtime_error("no marker after the first scan");
}

// ---- reading files back ----

inline std::uint32_t get_u32be(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

inline std::vector<PngChunk> png_chunks(const Bytes& png) {
  std::vector<PngChunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = get_u32be(png, at);
    if (at + 12 + length > png.size()) break;
    chunks.emplace_back(std::string(png.begin() + at + 4, png.begin() + at + 8),
                        Bytes(png.begin() + at + 8, png.begin() + at + 8 + length));
    at += 12 + length;
  }
  return chunks;
}

// The profile of the first iCCP chunk, inflated; none when there is no such chunk.
inline std::optional<Bytes> png_profile(const Bytes& png) {
  for (const PngChunk& chunk : png_chunks(png)) {
    if (chunk.type != "iCCP") continue;
    std::size_t at = 0;
    while (at < chunk.data.size() && chunk.data[at] != 0) ++at;
    at += 2;  // the keyword's NUL and the compression method
    Bytes out(1 << 24);
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, chunk.data.data() + at, static_cast<uLong>(chunk.data.size() - at)) != Z_OK) {
      throw std::runtime_error("uncompress");
    }
    out.resize(size);
    return out;
  }
  return std::nullopt;
}

struct JpegFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<Bytes> icc;
  int app1_markers = 0;
};

inline JpegFacts read_jpeg_facts(const Bytes& jpeg) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  JpegFacts facts;
  facts.width = cinfo.image_width;
  facts.height = cinfo.image_height;
  for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1) ++facts.app1_markers;
  }
  JOCTET* icc = nullptr;
  unsigned int size = 0;
  if (jpeg_read_icc_profile(&cinfo, &icc, &size)) {
    facts.icc = Bytes(icc, icc + size);
    std::free(icc);
  }
  jpeg_destroy_decompress(&cinfo);
  return facts;
}

}  // namespace veltrano::fixtures
