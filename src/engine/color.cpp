// Conversion of a photo's 8-bit RGB pixels from its embedded ICC profile to
// sRGB with Little CMS 2, in place and in one pass, and the bytes of the
// built-in sRGB profile that exports embed. A photo without a profile is taken
// as sRGB unchanged. Every Little CMS object is released on every path.
#include <lcms2.h>

#include <algorithm>
#include <memory>

#include "veltrano/engine/photo.hpp"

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

struct TransformDeleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

std::size_t pixel_size(cmsUInt32Number format) { return T_CHANNELS(format) * T_BYTES(format) + T_EXTRA(format); }

Result<void> convert(RgbRaster& raster, std::span<const std::uint8_t> icc, cmsHPROFILE srgb) {
  if (icc.empty()) return fail(ErrorKind::ColorConversion, empty_data_text);
  Profile source(cmsOpenProfileFromMemTHR(nullptr, icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  if (!source) return fail(ErrorKind::ColorConversion, object_creation_text);
  if (cmsGetColorSpace(source.get()) != cmsSigRgbData) return fail(ErrorKind::BadColorProfile);
  Transform transform(cmsCreateTransformTHR(nullptr, source.get(), TYPE_RGB_8, srgb, TYPE_RGB_8,
                                            relative_colorimetric, 0));
  if (!transform) return fail(ErrorKind::ColorConversion, object_creation_text);
  const std::size_t input = pixel_size(cmsGetTransformInputFormat(transform.get()));
  const std::size_t output = pixel_size(cmsGetTransformOutputFormat(transform.get()));
  const std::size_t pixels = std::min(raster.data.size() / input, raster.data.size() / output);
  cmsDoTransform(transform.get(), raster.data.data(), raster.data.data(), static_cast<cmsUInt32Number>(pixels));
  return {};
}

}  // namespace

Result<SrgbConversion> to_srgb(RgbRaster& raster, const std::optional<std::span<const std::uint8_t>>& icc) {
  Profile srgb(cmsCreate_sRGBProfileTHR(nullptr));
  if (!srgb) return fail(ErrorKind::ColorConversion, object_creation_text);
  SrgbConversion result;
  result.assumed_srgb = !icc.has_value();
  if (icc) {
    if (auto converted = convert(raster, *icc, srgb.get()); !converted) return std::unexpected(converted.error());
  }
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(srgb.get(), nullptr, &size) || size == 0) {
    return fail(ErrorKind::ColorConversion, object_creation_text);
  }
  result.icc_profile.resize(size);
  if (!cmsSaveProfileToMem(srgb.get(), result.icc_profile.data(), &size)) {
    return fail(ErrorKind::ColorConversion, object_creation_text);
  }
  result.icc_profile.resize(size);
  return result;
}

}  // namespace veltrano::engine
