// Serving the embedded page: key lookup, brotli decoding into a fresh buffer
// per request (nothing decoded is kept), and the headers' values. The bridge
// text and its hash come from the build (bridge_script.hpp), so the hash
// always covers exactly the script that is inserted.
#include "veltrano/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "veltrano/shell/bridge_script.hpp"

namespace veltrano::shell {

// Scans the table in order for an exact key match; the pointer it returns points into the span
// given at construction, so it stays valid only as long as that storage does.
const StoredAsset* AssetTable::find(std::string_view key) const {
  const auto hit = std::ranges::find(assets_, key, &StoredAsset::key);
  return hit == assets_.end() ? nullptr : &*hit;
}

const StoredAsset* AssetTable::resolve(std::string_view path) const {
  const std::string key(path);
  // For "/photos" the candidates are "/photos", "/photos.html" and "/photos/index.html". For "/"
  // they are "/", "/.html" and "//index.html", none of which equals index_key, so the root is
  // answered by the index fall-back below.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (const StoredAsset* asset = find(candidate)) return asset;
  }
  return find(index_key);
}

// The views point at the stored keys, so they live as long as the table's storage.
std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> keys;
  for (const StoredAsset& asset : assets_) keys.push_back(asset.key);
  return keys;
}

// All input is handed over at once, and output comes out in 16 KiB chunks. The loop goes round
// again only when the decoder reports that it needs more output space.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected(std::string("brotli decoder could not be created"));

  std::vector<std::uint8_t> out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::uint8_t chunk[16384];
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is checked: a call that ends the stream may still have written
    // bytes, and next_out marks where they end.
    out.insert(out.end(), chunk, next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // A complete stream followed by extra bytes is refused, not decoded and cut short.
      if (available_in != 0) return std::unexpected(std::string("brotli stream has trailing bytes"));
      return out;
    }
    // Every input byte was already given, so a request for more input means the stream ends early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected(std::string("brotli stream is truncated"));
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      return std::unexpected(std::string("brotli stream is corrupt: ") +
                             BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

std::string content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},      {".json", "application/json"},
      {".svg", "image/svg+xml"},                {".png", "image/png"},
      {".jpg", "image/jpeg"},                   {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},                 {".woff", "font/woff"},
      {".ttf", "font/ttf"},                     {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Suffixes are compared case-sensitively, so "/logo.PNG" matches nothing and is served as
  // application/octet-stream.
  for (const Type& t : types) {
    if (key.ends_with(t.extension)) return std::string(t.type);
  }
  return "application/octet-stream";
}

std::string_view bridge_script_text() { return bridge_script; }

std::string_view bridge_script_hash_source() { return bridge_script_hash; }

bool is_app_address(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  const std::string_view rest = uri.substr(app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string html_content_security_policy() {
  // Naming the bridge's hash lets exactly that inline script run, while 'self' still covers
  // scripts loaded from the app origin.
  return std::string(content_security_policy) + "; script-src 'self' " + std::string(bridge_script_hash);
}

std::string with_bridge(std::string_view html) {
  const std::string script = "<script>" + std::string(bridge_script) + "</script>";
  std::size_t at = 0;
  // In "<html><head lang=en><title>" the first '>' after "<head" ends the tag, so the script goes
  // right after "<head lang=en>". Without a head tag, or when its '>' is missing, at stays 0 and
  // the script goes at the very start.
  const std::size_t head = html.find("<head");
  if (head != std::string_view::npos) {
    const std::size_t close = html.find('>', head);
    if (close != std::string_view::npos) at = close + 1;
  }
  std::string out;
  out.reserve(html.size() + script.size());
  out.append(html.substr(0, at)).append(script).append(html.substr(at));
  return out;
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view path) {
  // An empty path is taken as "/", which resolve answers with the index page.
  const StoredAsset* asset = table.resolve(path.empty() ? std::string_view("/") : path);
  if (!asset) return std::unexpected(std::string("the page has no index"));
  auto bytes = brotli_decode(asset->brotli);
  if (!bytes) return std::unexpected(bytes.error());

  // The policy is left empty here and set below according to whether the asset is a page.
  ServedAsset served{std::string(asset->key), content_type_for(asset->key), {}, std::move(*bytes)};
  if (served.key.ends_with(".html")) {
    // The decoded bytes are read as text, the bridge is inserted, and the result is copied back
    // into the body, replacing it.
    const std::string page = with_bridge({reinterpret_cast<const char*>(served.body.data()), served.body.size()});
    served.body.assign(page.begin(), page.end());
    served.content_security_policy = html_content_security_policy();
  } else {
    // Other assets get the common policy without the bridge's hash.
    served.content_security_policy = std::string(content_security_policy);
  }
  return served;
}

}  // namespace veltrano::shell
