// The icon files: sizes and formats, and the default window icon against the Windows icon.
#include <gtest/gtest.h>

#include "image_files.hpp"
#include "kestrune/desktop/manifest.hpp"

using namespace manifest_test;

namespace {
// Builds the path from the manifest directory fixed at build time, so the icon files are read from
// the source tree whatever the working directory.
std::string icon_path(const char* name) {
  return std::string(KESTRUNE_MANIFEST_DIR) + "/icons/" + name;
}
}  // namespace

// The .ico must list its images in ascending size order. Each image must be square, and its
// payload must be a PNG whose own header agrees with the directory entry.
TEST(ManifestIcons, WindowsIconHoldsSevenRgbPngs) {
  const auto ico = read_ico(read_file(icon_path("icon.ico")));
  ASSERT_TRUE(ico.has_value());
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 128, 256};
  ASSERT_EQ(ico->size(), std::size(sizes));
  for (std::size_t i = 0; i < ico->size(); ++i) {
    const IcoImage& img = (*ico)[i];
    EXPECT_EQ(img.width, sizes[i]);
    EXPECT_EQ(img.height, sizes[i]);
    EXPECT_EQ(img.bit_count, 32u);  // listed at 32 bits per pixel
    EXPECT_EQ(img.planes, 1u);
    const auto png = decode_png(img.data);
    ASSERT_TRUE(png.has_value()) << sizes[i];
    EXPECT_EQ(png->width, sizes[i]);
    EXPECT_EQ(png->height, sizes[i]);
    EXPECT_EQ(png->bit_depth, 8);
    EXPECT_EQ(png->colour_type, 2) << "8-bit RGB without alpha";
  }
}

// The first .ico image, at 16 px, is decoded to RGB. The window icon must equal it byte for byte,
// with every alpha byte set to 255.
TEST(ManifestIcons, WindowIconIsTheWindowsIconAt16) {
  const auto ico = read_ico(read_file(icon_path("icon.ico")));
  ASSERT_TRUE(ico.has_value() && !ico->empty());
  const auto png = decode_png((*ico)[0].data);
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->pixels.size(), 16u * 16u * 3u);

  const auto rgba = kestrune::desktop::window_icon_rgba();
  ASSERT_EQ(rgba.size(), 16u * 16u * 4u);
  // The loop covers 256 = 16 × 16 pixels; pixel p starts at byte p*4 in the RGBA data and at byte
  // p*3 in the RGB data.
  for (std::size_t p = 0; p < 256; ++p) {
    EXPECT_EQ(rgba[p * 4 + 0], png->pixels[p * 3 + 0]) << "pixel " << p;
    EXPECT_EQ(rgba[p * 4 + 1], png->pixels[p * 3 + 1]) << "pixel " << p;
    EXPECT_EQ(rgba[p * 4 + 2], png->pixels[p * 3 + 2]) << "pixel " << p;
    EXPECT_EQ(rgba[p * 4 + 3], 255) << "pixel " << p;
  }
  // A picture, not one flat colour.
  EXPECT_NE(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4),
            std::vector<std::uint8_t>(rgba.begin() + 4 * 136, rgba.begin() + 4 * 137));
}

// Each package PNG must be square and at least 32 px wide. A size of 0 skips only the exact-size
// check.
TEST(ManifestIcons, PackageIconFiles) {
  struct Case {
    const char* name;
    std::uint32_t size;  // 0: any square size
  };
  for (const Case& c : {Case{"app-icon.png", 0}, Case{"32x32.png", 32}, Case{"128x128.png", 128},
                        Case{"128x128@2x.png", 256}}) {
    const auto png = decode_png(read_file(icon_path(c.name)));
    ASSERT_TRUE(png.has_value()) << c.name;
    EXPECT_EQ(png->width, png->height) << c.name;
    if (c.size != 0) {
      EXPECT_EQ(png->width, c.size) << c.name;
    }
    EXPECT_GE(png->width, 32u) << c.name;
  }

  const auto icns = read_file(icon_path("icon.icns"));
  ASSERT_GE(icns.size(), 16u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // Bytes 4 to 7 hold the big-endian total length, which must equal the file size.
  EXPECT_EQ(be32(&icns[4]), icns.size());
  std::size_t entries = 0;
  // Entries start at offset 8, each with an 8-byte header whose length field at +4 includes that
  // header. An entry at 8 with length 1000 holds 992 data bytes, and the next entry starts at
  // 1008. The walk ends once fewer than 8 bytes remain.
  for (std::size_t at = 8; at + 8 <= icns.size(); ++entries) {
    const std::uint32_t len = be32(&icns[at + 4]);
    // A length under 8 would not move `at` past the header, so the walk could stall or read data
    // from before its own start.
    ASSERT_GE(len, 8u);
    ASSERT_LE(at + len, icns.size());
    const std::vector<std::uint8_t> data(icns.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                         icns.begin() + static_cast<std::ptrdiff_t>(at + len));
    EXPECT_TRUE(decode_png(data).has_value()) << "entry " << entries;
    at += len;
  }
  EXPECT_GT(entries, 0u);
}
