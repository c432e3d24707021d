/*
 * Test helpers that read icon files into memory and parse them. Fixed-width big- and little-endian
 * readers serve a PNG decoder and an ICO reader. The PNG decoder walks the chunks, inflates the
 * joined IDAT data with zlib and undoes each row's filter. The ICO reader lists the directory
 * entries together with their image bytes. Each parser returns std::nullopt for input it does not
 * handle.
 */
#pragma once
// Small readers for the icon files in the tests: PNG (via zlib), ICO directories.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace manifest_test {

// A file that cannot be opened gives an empty vector, which is_png and read_ico then reject.
inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes from p, high byte first: 00 00 01 00 gives 256.
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

struct Png {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  std::vector<std::uint8_t> pixels;  // 8-bit samples, rows top first, unfiltered
};

inline bool is_png(const std::vector<std::uint8_t>& d) {
  static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // An 8-byte signature plus a 25-byte IHDR chunk (length, type, 13 data bytes, CRC) make 33
  // bytes, so shorter data cannot hold a header.
  return d.size() > 33 && std::equal(sig, sig + 8, d.begin());
}

// Decodes non-interlaced 8-bit grey/RGB/RGBA PNGs, every filter type.
inline std::optional<Png> decode_png(const std::vector<std::uint8_t>& d) {
  if (!is_png(d)) return std::nullopt;
  Png png;
  std::vector<std::uint8_t> idat;
  // Each chunk takes 12 + len bytes: a 4-byte length, a 4-byte type, the body and a 4-byte CRC
  // that is skipped unread. Chunks other than IHDR and IDAT, IEND included, are passed over. The
  // walk stops once fewer than 12 bytes remain.
  for (std::size_t at = 8; at + 12 <= d.size();) {
    const std::uint32_t len = be32(&d[at]);
    const std::string kind(d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           d.begin() + static_cast<std::ptrdiff_t>(at + 8));
    if (at + 12 + len > d.size()) return std::nullopt;
    const std::uint8_t* body = &d[at + 8];
    if (kind == "IHDR") {
      png.width = be32(body);
      png.height = be32(body + 4);
      png.bit_depth = body[8];
      png.colour_type = body[9];
      // Byte 12 of the IHDR data is the interlace method.
      if (body[12] != 0) return std::nullopt;  // interlaced
    } else if (kind == "IDAT") {
      idat.insert(idat.end(), body, body + len);
    }
    at += 12 + len;
  }
  // Colour type 2 is RGB, 6 is RGBA and 0 is grey. Palette and grey-with-alpha images get 0
  // channels and are refused.
  const int channels = png.colour_type == 2 ? 3 : png.colour_type == 6 ? 4 : png.colour_type == 0 ? 1 : 0;
  if (png.bit_depth != 8 || channels == 0) return std::nullopt;
  const std::size_t stride = png.width * static_cast<std::size_t>(channels);
  // Every row starts with one filter byte. A 16 x 16 RGBA image has a stride of 64, so it needs
  // (64 + 1) * 16 = 1040 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * png.height);
  uLongf raw_size = raw.size();
  // Inflated data that is shorter than the expected size is refused as well.
  if (uncompress(raw.data(), &raw_size, idat.data(), idat.size()) != Z_OK || raw_size != raw.size()) {
    return std::nullopt;
  }
  png.pixels.assign(stride * png.height, 0);
  for (std::size_t y = 0; y < png.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* out = &png.pixels[y * stride];
    // up points into rows already unfiltered. a, b and c are the left, upper and upper-left bytes
    // of the same channel, and 0 past an edge.
    const std::uint8_t* up = y > 0 ? &png.pixels[(y - 1) * stride] : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= static_cast<std::size_t>(channels) ? out[x - static_cast<std::size_t>(channels)] : 0;
      const int b = up ? up[x] : 0;
      const int c = (up && x >= static_cast<std::size_t>(channels)) ? up[x - static_cast<std::size_t>(channels)] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
          // Paeth prediction: on ties it prefers a, then b.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: return std::nullopt;
      }
      // The sum wraps modulo 256 through the cast.
      out[x] = static_cast<std::uint8_t>(in[x] + pred);
    }
  }
  return png;
}

struct IcoImage {
  std::uint32_t width = 0, height = 0;  // 0 in the directory stands for 256
  std::uint16_t planes = 0, bit_count = 0;
  std::vector<std::uint8_t> data;
};

inline std::optional<std::vector<IcoImage>> read_ico(const std::vector<std::uint8_t>& d) {
  // The 6-byte header must hold reserved 0, then type 1, then the image count.
  if (d.size() < 6 || le16(&d[0]) != 0 || le16(&d[2]) != 1) return std::nullopt;
  const std::size_t count = le16(&d[4]);
  // Each directory entry takes 16 bytes after the header.
  if (d.size() < 6 + 16 * count) return std::nullopt;
  std::vector<IcoImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &d[6 + 16 * i];
    IcoImage img;
    img.width = e[0] == 0 ? 256 : e[0];
    img.height = e[1] == 0 ? 256 : e[1];
    img.planes = le16(e + 4);
    img.bit_count = le16(e + 6);
    const std::uint32_t size = le32(e + 8), offset = le32(e + 12);
    // The sum is taken in size_t, so an offset near the 32-bit limit cannot wrap past the check.
    if (std::size_t{offset} + size > d.size()) return std::nullopt;
    img.data.assign(d.begin() + offset, d.begin() + offset + size);
    images.push_back(std::move(img));
  }
  return images;
}

}  // namespace manifest_test
