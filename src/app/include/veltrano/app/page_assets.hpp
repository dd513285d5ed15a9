// The page's embedded assets, generated from the page build.
#pragma once

#include <span>

#include "veltrano/shell/assets.hpp"

namespace veltrano::app {

std::span<const shell::StoredAsset> page_assets();

}  // namespace veltrano::app
