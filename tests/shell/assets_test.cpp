/*
 * Checks the page assets built into the shell. It covers the table of Brotli-compressed files and
 * how request paths resolve to them, and the content types and security policies given when an
 * asset is served. It also covers the inline bridge script injected into the index page, with its
 * SHA-256 hash in the page policy, the decoder's refusal of damaged streams, and which addresses
 * count as the application's own origin. Most tests build an AssetTable over app::page_assets()
 * and go through serve_asset, whose HTML output carries a script that the stored page lacks. Other
 * tests build small tables of their own to pin down path resolution.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "veltrano/app/page_assets.hpp"
#include "veltrano/shell/assets.hpp"

namespace veltrano::shell {
namespace {

// Copies the bytes into a string one for one, so the page can be searched with std::string::find.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Returns the first key under /assets/ with the given ending, or an empty string when none
// matches. Tests look the names up because the real script key is not /assets/index.js, as the
// fallback test shows.
std::string key_ending(std::string_view suffix) {
  for (std::string_view key : AssetTable(app::page_assets()).keys()) {
    if (key.starts_with("/assets/") && key.ends_with(suffix)) return std::string(key);
  }
  return {};
}

// Builds a CSP hash source independently of the code under test, so the served policy can be
// checked against the script actually found on the page.
std::string sha256_source(std::string_view text) {
  std::uint8_t digest[32];
  // g_checksum_get_digest takes the buffer size in and writes the digest length back; 32 bytes is
  // exactly a SHA-256 digest.
  gsize length = sizeof digest;
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  // Base64 of 32 bytes is 44 characters ending in one '=', which gives the 53-character source
  // checked below.
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = std::string("'sha256-") + base64 + "'";
  g_free(base64);
  return source;
}

TEST(PageAssets, HoldTheIndexOneScriptAndOneStylesheet) {
  const AssetTable table(app::page_assets());
  const std::vector<std::string_view> keys = table.keys();
  // Exactly three keys, so a fourth built file fails here even if the other checks pass.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_FALSE(key_ending(".js").empty());
  EXPECT_FALSE(key_ending(".css").empty());
}

TEST(PageAssets, EveryKeyDecodesWithItsTypeAndPolicy) {
  const AssetTable table(app::page_assets());
  for (std::string_view key : table.keys()) {
    SCOPED_TRACE(std::string(key));
    const auto served = serve_asset(table, key);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->key, key);
    EXPECT_FALSE(served->body.empty());
    // HTML gets the page policy, which adds a script-src hash for the injected bridge; scripts and
    // stylesheets get the shorter base policy.
    if (key.ends_with(".html")) {
      EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
      EXPECT_EQ(served->content_security_policy, html_content_security_policy());
    } else {
      EXPECT_EQ(served->content_type,
                key.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
      EXPECT_EQ(served->content_security_policy, content_security_policy);
    }
  }
}

TEST(PageAssets, IndexPageRefersExactlyToTheOtherKeys) {
  // Decodes the stored bytes directly, without serve_asset, so this sees the page as built, before
  // the bridge is added.
  const auto stored = brotli_decode(AssetTable(app::page_assets()).find("/index.html")->brotli);
  ASSERT_TRUE(stored.has_value());
  const std::string index = text_of(*stored);
  EXPECT_NE(index.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(index.find("<meta charset=\"UTF-8\""), std::string::npos);
  EXPECT_NE(index.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
  EXPECT_NE(index.find("<title>Veltrano</title>"), std::string::npos);
  EXPECT_NE(index.find("<script type=\"module\" crossorigin src=\"" + key_ending(".js") + "\"></script>"),
            std::string::npos);
  EXPECT_NE(index.find("<link rel=\"stylesheet\" crossorigin href=\"" + key_ending(".css") + "\">"),
            std::string::npos);
  EXPECT_NE(index.find("<div id=\"app\"></div>"), std::string::npos);
  // Only a bare <script> tag is searched, so the module script with attributes does not count; the
  // inline bridge exists only in the served copy.
  EXPECT_EQ(index.find("<script>"), std::string::npos) << "the stored page has no inline script";
}

TEST(PageAssets, UnknownPathsAnswerTheIndexPage) {
  const AssetTable table(app::page_assets());
  // Paths with no exact key fall back to the index page: the empty path, a trailing slash, wrong
  // letter case and the plain unsuffixed script name.
  for (std::string_view path : {"/", "", "/photo/1", "/assets/", "/assets/index.js", "/INDEX.HTML", "/index"}) {
    SCOPED_TRACE(std::string(path));
    const auto served = serve_asset(table, path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
  }
}

TEST(AssetTable, TriesHtmlThenIndexBeforeFallingBack) {
  const std::uint8_t none[] = {0};
  // These cases only compare which entry resolve picks, so a one-byte body is enough for each.
  const StoredAsset assets[] = {
      {"/index.html", none}, {"/about.html", none}, {"/docs/index.html", none}, {"/app.js", none}};
  const AssetTable table(assets);
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // An exact key comes first, then the path plus .html, then the path plus /index.html, and
  // finally /index.html. Matching is case-sensitive and a trailing slash is not stripped: "/docs"
  // reaches "/docs/index.html", but "/docs/" falls back to the index.
  const Case cases[] = {
      {"/app.js", "/app.js"},         {"/about", "/about.html"},   {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},  {"/docs/", "/index.html"},   {"/App.js", "/index.html"},
      {"/app.js/", "/index.html"},    {"/missing", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    ASSERT_NE(table.resolve(c.path), nullptr);
    EXPECT_EQ(table.resolve(c.path)->key, c.key);
  }
  // Dropping the first entry removes "/index.html", so with nothing to fall back to, resolve
  // returns null rather than some other entry.
  EXPECT_EQ(AssetTable(std::span(assets).subspan(1)).resolve("/missing"), nullptr);
}

TEST(ContentSecurityPolicy, TextsOfAssetsAndPages) {
  EXPECT_EQ(content_security_policy,
            "default-src 'self'; img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: ipc://localhost");
  const std::string hash(bridge_script_hash_source());
  // 53 is 8 for "'sha256-", plus 44 Base64 characters for 32 bytes, plus 1 for the closing quote.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='"));
  // The page policy is the base policy with a script-src clause appended, so the hash is its last
  // token.
  EXPECT_EQ(html_content_security_policy(), std::string(content_security_policy) + "; script-src 'self' " + hash);
}

TEST(ServedIndex, CarriesTheBridgeThatItsPolicyHashes) {
  const auto served = serve_asset(AssetTable(app::page_assets()), "/index.html");
  ASSERT_TRUE(served.has_value());
  const std::string page = text_of(served->body);

  const std::size_t open = page.find("<script>");
  ASSERT_NE(open, std::string::npos);
  const std::size_t close = page.find("</script>", open);
  // 8 is the length of "<script>", so the substring is exactly the text between the tags.
  const std::string inline_script = page.substr(open + 8, close - open - 8);
  EXPECT_EQ(inline_script, bridge_script_text());
  EXPECT_EQ(page.find("<script>", close), std::string::npos) << "one inline script only";
  EXPECT_LT(open, page.find("<script type=\"module\"")) << "the bridge runs before the page's module";
  EXPECT_LT(page.find("<head>"), open);

  const std::string policy = served->content_security_policy;
  // The hash is taken over what really sits between the tags, so a change to the bridge text that
  // the policy does not follow fails here.
  EXPECT_TRUE(policy.ends_with(" " + sha256_source(inline_script))) << policy;
}

TEST(WithBridge, PageWithoutHeadGetsTheBridgeFirst) {
  // With no <head> to insert after, the bridge goes before all page content.
  const std::string page = with_bridge("<p>x</p>");
  EXPECT_TRUE(page.starts_with("<script>"));
  EXPECT_TRUE(page.ends_with("</script><p>x</p>"));
}

TEST(BrotliDecode, RefusesDamagedStreams) {
  const std::span<const std::uint8_t> stored = AssetTable(app::page_assets()).find("/index.html")->brotli;
  // Dropping the last byte leaves an unfinished stream, and appending a zero leaves data after a
  // complete one. Both must be refused, as must four 0xff bytes and an empty input.
  std::vector<std::uint8_t> truncated(stored.begin(), stored.end() - 1);
  std::vector<std::uint8_t> trailing(stored.begin(), stored.end());
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  EXPECT_TRUE(brotli_decode(stored).has_value());
  EXPECT_FALSE(brotli_decode(truncated).has_value());
  EXPECT_FALSE(brotli_decode(trailing).has_value());
  EXPECT_FALSE(brotli_decode(garbage).has_value());
  EXPECT_FALSE(brotli_decode({}).has_value());
}

TEST(AppAddress, OnlyTheApplicationsOwnOrigin) {
  struct Case {
    std::string_view uri;
    bool own;
  };
  // Only scheme app with host localhost and no port counts. Any path, query or fragment after that
  // is allowed, while a longer host such as localhost.example is not a match.
  const Case cases[] = {
      {"app://localhost/", true},          {"app://localhost", true},
      {"app://localhost/index.html?a", true}, {"app://localhost#top", true},
      {"app://localhost.example/", false}, {"app://localhost:8080/", false},
      {"app://other/", false},             {"http://localhost/", false},
      {"ipc://localhost/ping", false},     {"about:blank", false},
      {"file:///etc/passwd", false},       {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_address(c.uri), c.own) << c.uri;
}

}  // namespace
}  // namespace veltrano::shell
