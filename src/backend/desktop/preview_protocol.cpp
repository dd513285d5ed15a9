// The short commands of the preview protocol: cancel, commit and the three
// raster commands. Each holds the session lock only for its checks and field
// updates; bytes are copied and encoded outside it, from shared previews that
// stay alive while they are read.
#include <utility>

#include "veltrano/backend/commands.hpp"
#include "veltrano/engine/layer.hpp"

namespace veltrano::backend {
namespace {

constexpr std::string_view not_finished_message = "预览尚未完成";
constexpr std::string_view no_overlay_message = "底栏预览不存在，请重新预览";
constexpr std::string_view no_layer_message = "文字预览不存在，请重新预览";

// Copies encoded bytes, or encodes the raster when no bytes were kept with it.
Outcome<engine::Bytes> png_of(const engine::SharedBytes& png, const engine::SharedRgb& raster) {
  if (png) return *png;
  if (!raster) return refuse(no_preview_message);
  auto encoded = engine::encode_rgb_png(*raster);
  if (!encoded) return engine_failure(encoded.error());
  return *encoded->png;
}

}  // namespace

Outcome<void> cancel_preview_body(SessionMutex& session, std::uint64_t generation, std::uint64_t request_id) {
  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  Session& state = **guard;
  if (generation == state.generation) raise_counter(*state.cancel_watermark, request_id);
  return {};
}

Outcome<void> commit_preview_task(SessionMutex& session, std::uint64_t generation, std::uint64_t revision) {
  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  Session& state = **guard;
  // A cancel or a newer render request since the pending render started moves the counter.
  if (generation != state.generation || revision != state.revision ||
      state.cancel_watermark->load(std::memory_order_acquire) != state.pending_request_id) {
    return refuse(stale_preview_message);
  }
  engine::SharedPreview taken = std::exchange(state.pending_preview, nullptr);
  if (!taken) return refuse(not_finished_message);
  state.committed_preview = std::move(taken);
  state.committed_revision = revision;
  state.committed_jpeg_quality = state.pending_jpeg_quality;
  return {};
}

Outcome<engine::SharedPreview> current_preview(SessionMutex& session, std::uint64_t revision) {
  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  Session& state = **guard;
  if (revision != state.revision) return refuse(stale_preview_message);
  engine::SharedPreview preview = state.pending_preview ? state.pending_preview : state.committed_preview;
  if (!preview) return refuse(no_preview_message);
  return preview;
}

Outcome<engine::Bytes> preview_image_task(SessionMutex& session, std::uint64_t revision) {
  auto preview = current_preview(session, revision);
  if (!preview) return std::unexpected(preview.error());
  const engine::SharedBackground& background = (*preview)->background;
  if (!background) return refuse(no_preview_message);
  return png_of(background->png, background->preview_raster);
}

Outcome<engine::Bytes> preview_overlay_task(SessionMutex& session, std::uint64_t revision) {
  auto preview = current_preview(session, revision);
  if (!preview) return std::unexpected(preview.error());
  const engine::SharedOverlay& overlay = (*preview)->overlay;
  if (!overlay) return refuse(no_overlay_message);
  return png_of(overlay->png, overlay->raster);
}

Outcome<engine::Bytes> preview_layer_task(SessionMutex& session, std::uint64_t revision, std::uint64_t index) {
  auto preview = current_preview(session, revision);
  if (!preview) return std::unexpected(preview.error());
  const std::vector<engine::Layer>& layers = (*preview)->layers;
  if (index >= layers.size()) return refuse(no_layer_message);
  auto png = engine::encode_layer_png(layers[static_cast<std::size_t>(index)]);
  if (!png) return engine_failure(png.error());
  return **png;
}

}  // namespace veltrano::backend
