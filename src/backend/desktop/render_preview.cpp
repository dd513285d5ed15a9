// `render_preview`: one render of the current photo, published as the pending
// preview. The session lock is taken three times, each only for a few field
// reads and writes: to admit the request and raise the counter, to cache the
// decoded photo, and to publish. Decoding, rendering and encoding happen
// without it; a newer request or another photo stops the render at the next
// check, and a render is published only if neither happened by then.
#include <utility>

#include "veltrano/backend/commands.hpp"
#include "veltrano/engine/layer.hpp"
#include "veltrano/engine/work.hpp"

namespace veltrano::backend {
namespace {

struct Admitted {
  std::filesystem::path photo_path;
  engine::SharedPhoto cached;
  engine::SharedPreview previous;
  engine::CancelToken token;
};

Outcome<Admitted> admit(SessionMutex& session, const RenderArguments& arguments) {
  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  Session& state = **guard;
  if (arguments.generation != state.generation) return refuse(photo_switched_message);
  // From here on every older render of this photo is superseded.
  raise_counter(*state.cancel_watermark, arguments.requestId);
  if (!state.photo_path) return refuse(no_photo_message);
  return Admitted{*state.photo_path, state.source_cache,
                  state.pending_preview ? state.pending_preview : state.committed_preview,
                  engine::CancelToken{state.cancel_watermark, arguments.requestId}};
}

// Only a render of the current generation may fill the cache, so a photo
// decoded for a photo that was replaced meanwhile is never kept.
Outcome<void> cache_photo(SessionMutex& session, std::uint64_t generation, const engine::SharedPhoto& photo) {
  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  Session& state = **guard;
  if (generation != state.generation) return refuse(photo_switched_message);
  state.source_cache = photo;
  return {};
}

Outcome<model::PreviewRecord> publish(SessionMutex& session, const RenderArguments& arguments,
                                      const engine::CancelToken& token, engine::SharedPreview preview) {
  auto guard = session.lock();
  if (!guard) return std::unexpected(guard.error());
  Session& state = **guard;
  // Checked under the same lock that every counter write takes, so no newer
  // request can slip in between this check and the publish.
  if (auto current = engine::is_superseded(token); !current) return engine_failure(current.error());
  if (arguments.generation != state.generation) return refuse(photo_switched_message);
  state.revision += 1;
  model::PreviewRecord record = build_preview_record(*preview, state.revision);
  state.pending_preview = std::move(preview);
  state.pending_request_id = arguments.requestId;
  state.pending_jpeg_quality = arguments.jpegQuality;
  return record;
}

}  // namespace

Outcome<model::PreviewRecord> render_preview_task(SessionMutex& session, const RenderArguments& arguments) {
  auto admitted = admit(session, arguments);
  if (!admitted) return std::unexpected(admitted.error());
  const engine::CancelToken& token = admitted->token;

  if (auto current = engine::is_superseded(token); !current) return engine_failure(current.error());
  engine::SharedPhoto photo = admitted->cached;
  if (!photo) {
    auto loaded = engine::load_photo(admitted->photo_path);
    if (!loaded) return engine_failure(loaded.error());
    photo = std::move(*loaded);
  }
  if (auto current = engine::is_superseded(token); !current) return engine_failure(current.error());
  if (auto cached = cache_photo(session, arguments.generation, photo); !cached) {
    return std::unexpected(cached.error());
  }

  engine::RenderRequest request{
      .source = photo,
      .barPercent = arguments.barPercent,
      .jpegQuality = arguments.jpegQuality,
      .footer = arguments.footer,
      .positions = arguments.positions,
      .frameStyle = arguments.frameStyle,
      .palette = arguments.palette,
      .frameOptions = arguments.frameOptions,
      .textOptions = arguments.textOptions.value_or(model::TextOptions{}),
      .previous = admitted->previous,
      .cancel = token,
  };
  auto rendered = engine::render_watermark(request);
  if (!rendered) return engine_failure(rendered.error());
  engine::SharedPreview preview = std::move(*rendered);

  // Every layer's PNG exists before the preview is published, so that the
  // page's layer fetches only copy bytes.
  for (const engine::Layer& layer : preview->layers) {
    if (auto current = engine::is_superseded(token); !current) return engine_failure(current.error());
    if (auto png = engine::encode_layer_png(layer); !png) return engine_failure(png.error());
  }
  return publish(session, arguments, token, std::move(preview));
}

model::PreviewRecord build_preview_record(const engine::RenderedPreview& preview, std::uint64_t revision) {
  const model::CanvasLayout& layout = preview.layout;
  model::PreviewRecord record;
  record.geometry = layout;
  if (preview.background) {
    record.backgroundId = preview.background->id;
    if (const engine::SharedRgb& raster = preview.background->preview_raster) {
      record.previewWidth = raster->width;
      record.previewHeight = raster->height;
    }
  }
  if (preview.overlay) {
    const model::LayoutRect& rect = preview.overlay->rect;
    record.overlay = model::OverlayAsset{preview.overlay->id, rect.x, rect.y, rect.width, rect.height};
  }
  record.photoLeft = layout.photo.x;
  record.photoWidth = layout.photo.width;
  record.barHeight = layout.footer.height;
  for (const engine::Layer& layer : preview.layers) {
    record.layers.push_back(model::LayerAsset{layer.id, layer.field, layer.position.x, layer.position.y,
                                              layer.raster->width, layer.raster->height});
  }
  record.revision = revision;
  record.width = layout.width;
  record.height = layout.height;
  record.assumedSrgb = preview.assumed_srgb;
  return record;
}

}  // namespace veltrano::backend
