// The process's first asset id; its own program so nothing takes an id before.
#include <gtest/gtest.h>

#include "veltrano/engine/layer.hpp"

namespace veltrano::engine {
namespace {

TEST(AssetId, FirstIdOfTheProcessIsOneAndFailuresTakeNone) {
  EXPECT_FALSE(encode_rgb_png(RgbRaster(0, 0)));
  const Layer layer = new_layer(model::LayerField::title, 0, 0, RgbaRaster(1, 1), "title");
  EXPECT_EQ(layer.id, 1u);
  auto encoded = encode_rgb_png(RgbRaster(1, 1));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->id, 2u);
}

}  // namespace
}  // namespace veltrano::engine
