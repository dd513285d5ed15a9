// The page's embedded assets and how they are served on app://localhost/:
// the key lookup with its fall-back to the index page, brotli decoding on
// every request, the content type and the content security policy of each
// answer, and the IPC bridge that every HTML page receives.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::shell {

inline constexpr std::string_view app_scheme = "app";
inline constexpr std::string_view app_origin = "app://localhost";
inline constexpr std::string_view ipc_scheme = "ipc";
inline constexpr std::string_view index_key = "/index.html";

// Every answer carries this policy; HTML pages add their script sources.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: ipc://localhost";

// One stored asset: its key (the path with a leading slash) and its bytes as
// one brotli stream.
struct StoredAsset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const StoredAsset> assets) : assets_(assets) {}

  const StoredAsset* find(std::string_view key) const;
  // The asset a request path is answered with: the path itself, the path with
  // ".html", then with "/index.html" appended, else the index page (null only
  // when the table has no index page).
  const StoredAsset* resolve(std::string_view path) const;
  std::vector<std::string_view> keys() const;

 private:
  std::span<const StoredAsset> assets_;
};

struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string content_security_policy;
  std::vector<std::uint8_t> body;
};

std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(std::span<const std::uint8_t> stream);

// By the key's extension; text types in UTF-8.
std::string content_type_for(std::string_view key);

// The inline script that gives the page its command bridge, and its CSP hash
// source ('sha256-...'), both made by the build.
std::string_view bridge_script_text();
std::string_view bridge_script_hash_source();

// True for addresses of the application's own origin, app://localhost.
bool is_app_address(std::string_view uri);

// The policy of an HTML page: the common policy with its own origin and the
// bridge's hash as script sources.
std::string html_content_security_policy();

// Puts the bridge as the first script of the page's head.
std::string with_bridge(std::string_view html);

// Decodes the asset for `path` into a new buffer; HTML pages get the bridge
// and their policy.
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view path);

}  // namespace veltrano::shell
