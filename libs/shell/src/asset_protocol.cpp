/*
 * Maps between app addresses and asset keys, and answers a request for an asset from the page
 * asset table. serve_asset takes a URL through asset_key_of, lookup_asset and content_type_of; any
 * failure on the way becomes a plain-text 404.
 */
#include "asset_protocol.hpp"

#include <array>
#include <utility>

#include "kestrune/base/percent.hpp"

namespace kestrune::shell::detail {

std::string asset_url(std::string_view key) {
  std::string url(kOrigin);
  if (key.empty() || key.front() != '/') url.push_back('/');
  url.append(key);
  return url;
}

bool is_app_url(std::string_view url) {
  return url.size() > kOrigin.size() && url.substr(0, kOrigin.size()) == kOrigin &&
         url[kOrigin.size()] == '/';
}

std::optional<std::string> asset_key_of(std::string_view url) {
  if (!is_app_url(url)) return std::nullopt;
  std::string_view path = url.substr(kOrigin.size());
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  return base::percent_decode(path);
}

std::string content_type_of(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // The extension comes from the last path segment only, so "/v1.2/app" has none and falls to
  // application/octet-stream.
  std::string_view name = key.substr(key.find_last_of('/') == std::string_view::npos ? 0 : key.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // ASCII letters are lowered so ".PNG" maps to image/png.
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const PageAssetTable& table, std::string_view url) {
  AssetResponse r;
  auto key = asset_key_of(url);
  std::optional<std::vector<std::uint8_t>> body;
  if (key) body = lookup_asset(table, *key);
  // A foreign address, a missing key and a stream that fails to decode all give the same 404.
  if (!body) {
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    static constexpr std::string_view kText = "404 Not Found";
    r.body.assign(kText.begin(), kText.end());
    return r;
  }
  r.content_type = content_type_of(*key);
  r.body = std::move(*body);
  return r;
}

}  // namespace kestrune::shell::detail
