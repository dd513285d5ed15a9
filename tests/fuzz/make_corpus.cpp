// Writes the image seeds of the photo fuzz target into the folder given as
// the only argument: small JPEGs (CMYK and YCCK among them) and PNGs with
// EXIF orientations and ICC profiles, made by the tests' own fixture maker. Run once by hand; its
// output is kept in corpus/photo.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/fixtures.hpp"

using namespace veltrano::fixtures;

namespace {

void save(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + (i >> 3) * 11);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);

  // JPEG: RGB with EXIF orientation and a wide-gamut profile, grey, grey with
  // a grey profile, big-endian EXIF, an empty profile marker, XMP.
  JpegImage rgb;
  rgb.width = 12;
  rgb.height = 8;
  rgb.pixels = photo_like_pixels(12, 8);
  rgb.exif_tiff = exif_tiff(6);
  rgb.icc = wide_rgb_profile();
  save(folder, "rgb-exif6-icc.jpg", make_jpeg(rgb));
  save(folder, "grey.jpg", jpeg(8, 8, 1, pattern(64)));
  save(folder, "grey-icc.jpg", jpeg(8, 8, 1, pattern(64), std::nullopt, grey_profile()));
  save(folder, "rgb-exif8-be.jpg", jpeg(9, 7, 3, photo_like_pixels(9, 7, 2), exif_tiff(8, false)));
  save(folder, "rgb-empty-icc.jpg", jpeg_with_icc({}));
  JpegImage xmp;
  xmp.xmp = true;
  xmp.exif_tiff = exif_tiff(3);
  save(folder, "rgb-xmp.jpg", make_jpeg(xmp));

  // JPEG with four components: CMYK stored inverted under Adobe's marker,
  // CMYK without it and an orientation in a signed long, progressive YCCK
  // with a CMYK profile, and a file lacking its end marker.
  JpegImage cmyk;
  cmyk.width = 10;
  cmyk.height = 6;
  cmyk.components = 4;
  cmyk.pixels = pattern(10 * 6 * 4);
  save(folder, "cmyk-adobe.jpg", make_jpeg(cmyk));
  cmyk.adobe_marker = false;
  cmyk.exif_tiff = exif_tiff_typed(9, 6, false);
  save(folder, "cmyk-plain-exif6-slong.jpg", make_jpeg(cmyk));
  cmyk.adobe_marker = true;
  cmyk.exif_tiff.reset();
  cmyk.ycck = true;
  cmyk.progressive = true;
  cmyk.icc = cmyk_profile();
  save(folder, "ycck-progressive-icc.jpg", make_jpeg(cmyk));
  const Bytes whole = jpeg(9, 7, 3, photo_like_pixels(9, 7, 3));
  save(folder, "rgb-no-eoi.jpg", Bytes(whole.begin(), whole.end() - 2));

  // PNG: every colour type, with iCCP, eXIf, tRNS, XMP; 16 bits; APNG.
  save(folder, "rgb-iccp-exif.png",
       png(5, 4, png_color::rgb, photo_like_pixels(5, 4), {iccp_chunk(wide_rgb_profile()), {"eXIf", exif_tiff(5)}}));
  save(folder, "rgba.png", png(4, 3, png_color::rgba, pattern(48)));
  save(folder, "grey-alpha-exif.png", png(3, 5, png_color::grey_alpha, pattern(30), {{"eXIf", exif_tiff(7, false)}}));
  save(folder, "grey-1bit.png", png(9, 3, png_color::grey, pattern(6), {}, 1));
  Bytes palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128};
  save(folder, "palette-trns.png",
       png(6, 2, png_color::palette, {0x01, 0x23, 0x30, 0x12, 0x03, 0x21}, {{"PLTE", palette}, {"tRNS", {255, 128, 0}}},
           4));
  save(folder, "rgb16.png", png(2, 2, png_color::rgb, pattern(24), {}, 16));
  save(folder, "apng.png", png(2, 2, png_color::rgb, pattern(12), {actl_chunk()}));
  save(folder, "rgb-xmp.png", png(2, 2, png_color::rgb, pattern(12), {itxt_xmp_chunk()}));
  return 0;
}
