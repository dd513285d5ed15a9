// Conversion of a photo's 8-bit RGB pixels from its embedded ICC profile to
// sRGB with Little CMS 2, in place, and the bytes of the built-in sRGB profile
// that exports embed. A photo without a profile is taken as sRGB unchanged.
// The transform is made without its one-pixel cache, which is the only state
// a transform changes while it runs: bands of the raster are then converted
// on the render pool at once, each pixel exactly as one call over the whole
// raster would. Every Little CMS object is released on every path.
#include "color.hpp"

#include <lcms2.h>

#include <memory>

#include "veltrano/engine/work.hpp"

namespace veltrano::engine {
namespace {

// The colour library's own texts for these two failures.
constexpr char empty_data_text[] = "Requested data is empty or does not exist.";
constexpr char object_creation_text[] =
    "Could not create the object.\nThe reason is not known, but it's usually caused by wrong input parameters.";

constexpr cmsUInt32Number relative_colorimetric = 1;

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

Result<std::shared_ptr<void>> make_transform(std::span<const std::uint8_t> icc, cmsHPROFILE srgb) {
  if (icc.empty()) return fail(ErrorKind::ColorConversion, empty_data_text);
  Profile source(cmsOpenProfileFromMemTHR(nullptr, icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  if (!source) return fail(ErrorKind::ColorConversion, object_creation_text);
  if (cmsGetColorSpace(source.get()) != cmsSigRgbData) return fail(ErrorKind::BadColorProfile);
  cmsHTRANSFORM transform = cmsCreateTransformTHR(nullptr, source.get(), TYPE_RGB_8, srgb, TYPE_RGB_8,
                                                  relative_colorimetric, cmsFLAGS_NOCACHE);
  if (!transform) return fail(ErrorKind::ColorConversion, object_creation_text);
  return std::shared_ptr<void>(transform, [](void* t) { cmsDeleteTransform(t); });
}

}  // namespace

Result<SrgbConverter> SrgbConverter::prepare(const std::optional<std::span<const std::uint8_t>>& icc) {
  Profile srgb(cmsCreate_sRGBProfileTHR(nullptr));
  if (!srgb) return fail(ErrorKind::ColorConversion, object_creation_text);
  SrgbConverter converter;
  converter.result_.assumed_srgb = !icc.has_value();
  if (icc) {
    auto transform = make_transform(*icc, srgb.get());
    if (!transform) return std::unexpected(transform.error());
    converter.transform_ = std::move(*transform);
  }
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(srgb.get(), nullptr, &size) || size == 0) {
    return fail(ErrorKind::ColorConversion, object_creation_text);
  }
  Bytes& bytes = converter.result_.icc_profile;
  bytes.resize(size);
  if (!cmsSaveProfileToMem(srgb.get(), bytes.data(), &size)) return fail(ErrorKind::ColorConversion, object_creation_text);
  bytes.resize(size);
  return converter;
}

void SrgbConverter::convert(std::uint8_t* data, std::size_t pixels) const {
  if (!transform_ || pixels == 0) return;
  cmsDoTransform(transform_.get(), data, data, static_cast<cmsUInt32Number>(pixels));
}

void SrgbConverter::convert_raster(RgbRaster& raster) const {
  if (!transform_) return;
  // In place: the transform reads and writes 3-byte pixels (TYPE_RGB_8 both ways).
  std::uint8_t* data = raster.data.data();
  parallel_pixel_bands(raster.data.size() / RgbRaster::channels, [&](std::size_t first, std::size_t count) {
    convert(data + first * RgbRaster::channels, count);
  });
}

Result<SrgbConversion> to_srgb(RgbRaster& raster, const std::optional<std::span<const std::uint8_t>>& icc) {
  auto converter = SrgbConverter::prepare(icc);
  if (!converter) return std::unexpected(converter.error());
  converter->convert_raster(raster);
  return converter->take_result();
}

}  // namespace veltrano::engine
