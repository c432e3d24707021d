#pragma once
// Page assets: key ("/" + path in the page folder) -> Brotli stream, looked up by exact key.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::shell {

class PageAssetTable {
 public:
  struct Entry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;  // one complete Brotli stream
  };

  PageAssetTable() = default;
  // Entries referencing constant data of the program (the generated table); not copied.
  // Keys must be distinct.
  explicit PageAssetTable(std::vector<Entry> entries);

  // The decompressed bytes in a new buffer, or nullopt for a key that is not in the table
  // (compared byte for byte) or a stream that does not decode. Keeps no state: every call
  // decompresses again, and calls may run on any thread at once.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

  // Entries in byte order of the key.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view key) const;

 private:
  friend PageAssetTable make_asset_table(std::vector<std::pair<std::string, std::string>>);
  std::vector<Entry> entries_;
  std::shared_ptr<const void> owned_;  // backing store of tables built at run time
};

std::optional<std::vector<std::uint8_t>> lookup_asset(const PageAssetTable& table,
                                                      std::string_view key);

// A table built from in-memory files (key, contents), e.g. a test page. Each file is stored
// as a Brotli stream of uncompressed meta-blocks, so only the decoder is needed.
PageAssetTable make_asset_table(std::vector<std::pair<std::string, std::string>> files);

// Brotli stream (uncompressed meta-blocks) holding exactly `data`.
std::vector<std::uint8_t> brotli_store(std::span<const std::uint8_t> data);

}  // namespace kestrune::shell
