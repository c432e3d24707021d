#pragma once
// The app-private scheme that serves the page assets: kestrune://localhost/<key>.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/shell/app_manifest.hpp"

namespace kestrune::shell::detail {

inline constexpr std::string_view kScheme = "kestrune";
inline constexpr std::string_view kOrigin = "kestrune://localhost";

// The address of an asset key ("/index.html" -> "kestrune://localhost/index.html").
std::string asset_url(std::string_view key);
// True for an address of the program's own pages (scheme and host ours).
bool is_app_url(std::string_view url);
// The asset key of one of our addresses: its path, percent escapes decoded, without query or
// fragment. Nothing for any other address.
std::optional<std::string> asset_key_of(std::string_view url);
// Content type sent with a key, by its extension.
std::string content_type_of(std::string_view key);

struct AssetResponse {
  int status = 200;           // 200, or 404 for anything the table does not hold
  std::string content_type;
  std::vector<std::uint8_t> body;
};
AssetResponse serve_asset(const PageAssetTable& table, std::string_view url);

}  // namespace kestrune::shell::detail
