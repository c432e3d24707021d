// The page asset table: exact-key lookup of Brotli streams, and the stored streams of test pages.
#include "kestrune/shell/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kestrune::shell {

namespace {

// Holds the key strings and stream bytes that a test table's entries are built from. The table
// keeps it alive through owned_.
struct OwnedFiles {
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint8_t>> streams;
};

bool entry_key_less(const PageAssetTable::Entry& a, const PageAssetTable::Entry& b) {
  return a.key < b.key;
}

// Writes bits least significant first, as Brotli streams are packed.
class BitWriter {
 public:
  // Bit i of value goes into the next free bit, and a new zero byte is appended when the last one
  // is full. Example: put(5, 3) on an empty writer gives the byte 0b101, and the next put
  // continues at bit 3.
  void put(std::uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() |= static_cast<std::uint8_t>(1u << used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // The next put starts a fresh byte. Bytes appended directly through bytes() therefore land on a
  // byte boundary.
  void align() { used_ = 0; }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
  unsigned used_ = 0;
};

}  // namespace

// Sorts with stable_sort and then removes duplicates with unique, so for a repeated key the entry
// that came first in the input is kept.
PageAssetTable::PageAssetTable(std::vector<Entry> entries) : entries_(std::move(entries)) {
  std::stable_sort(entries_.begin(), entries_.end(), entry_key_less);
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.key == b.key; }),
                 entries_.end());
}

// The binary search relies on the constructor's sort by key.
bool PageAssetTable::contains(std::string_view key) const {
  return std::binary_search(entries_.begin(), entries_.end(), Entry{key, {}}, entry_key_less);
}

// Finds the exact key with lower_bound, then decodes into a buffer that doubles each time the
// decoder asks for more output. A missing key, a failed decoder instance, or a bad stream all give
// nullopt.
std::optional<std::vector<std::uint8_t>> PageAssetTable::lookup(std::string_view key) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{key, {}}, entry_key_less);
  if (it == entries_.end() || it->key != key) return std::nullopt;

  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  // The buffer starts at the stream's size, or 64 bytes if that is larger. For a 10-byte stream it
  // grows 64, 128, 256 and so on.
  std::vector<std::uint8_t> out(std::max<std::size_t>(it->compressed.size(), 64));
  std::size_t avail_in = it->compressed.size();
  const std::uint8_t* next_in = it->compressed.data();
  std::size_t written = 0;
  BrotliDecoderResult result;
  for (;;) {
    std::size_t avail_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // written is recomputed from next_out after every round, because the resize below may move the
    // buffer.
    written = static_cast<std::size_t>(next_out - out.data());
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream cut short asks for more input; bytes after the end mean it is not one stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::vector<std::uint8_t>> lookup_asset(const PageAssetTable& table,
                                                      std::string_view key) {
  return table.lookup(key);
}

// Wraps the data unchanged in uncompressed meta-blocks of at most 65536 bytes, then adds a final
// empty block. Example: 70000 bytes give blocks of 65536 and 4464 bytes, with MLEN-1 values 65535
// and 4463. Empty input gives only the window bit and the final block.
std::vector<std::uint8_t> brotli_store(std::span<const std::uint8_t> data) {
  constexpr std::size_t kBlock = 1u << 16;  // MLEN-1 fits four nibbles
  BitWriter w;
  w.put(0, 1);  // WBITS 16
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min(kBlock, data.size() - done);
    w.put(0, 1);                                     // ISLAST
    w.put(0, 2);                                     // MNIBBLES: 4
    w.put(static_cast<std::uint32_t>(n - 1), 16);    // MLEN - 1
    w.put(1, 1);                                     // ISUNCOMPRESSED
    w.align();
    auto& bytes = w.bytes();
    bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                 data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  }
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  return std::move(w.bytes());
}

// Each file's contents are stored, not compressed, under its key. If a key appears twice, the file
// listed first is kept.
PageAssetTable make_asset_table(std::vector<std::pair<std::string, std::string>> files) {
  auto owned = std::make_shared<OwnedFiles>();
  owned->keys.reserve(files.size());
  owned->streams.reserve(files.size());
  for (auto& [key, contents] : files) {
    owned->keys.push_back(std::move(key));
    owned->streams.push_back(brotli_store(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size())));
  }
  std::vector<PageAssetTable::Entry> entries;
  for (std::size_t i = 0; i < owned->keys.size(); ++i) {
    entries.push_back({owned->keys[i], owned->streams[i]});
  }
  PageAssetTable table(std::move(entries));
  table.owned_ = std::move(owned);
  return table;
}

}  // namespace kestrune::shell
