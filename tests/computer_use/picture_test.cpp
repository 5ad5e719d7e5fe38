// Resizing pictures for the model and encoding them as PNG, read back with libpng.

#include <gtest/gtest.h>

#include <png.h>

#include "app/computer_use/observation.h"
#include "app/computer_use/picture.h"

namespace qv::computer_use {
namespace {

// Checks resize_picture and encode_png on small pictures built byte by byte, so the expected
// pixels are known beforehand. This helper makes opaque single-colour pictures that serve both as
// input and as expected output, and `at` reads one pixel of a result. Encoded bytes go back
// through `decode`, so the round trip compares whole Pictures.
Picture filled(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Picture p{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, 255});
  return p;
}

// Points at the four RGBA bytes of a pixel: with width 32, (2, 1) starts at byte (1 * 32 + 2) * 4
// = 136. Nothing checks the range, and the pointer is valid only as long as the picture's buffer.
const std::uint8_t* at(const Picture& p, std::uint32_t x, std::uint32_t y) {
  return p.rgba.data() + (std::size_t{y} * p.width + x) * 4;
}

TEST(PictureResize, SizesAndFlatColour) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  const Case cases[] = {{2560, 1440, 1280, 720}, {100, 50, 300, 150}, {7, 3, 1, 1}, {1, 1, 5, 9}, {33, 1, 1280, 39}};
  for (auto filter : {ResizeFilter::triangle, ResizeFilter::catmull_rom}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th);
      const Picture out = resize_picture(filled(c.w, c.h, 10, 128, 250), c.tw, c.th, filter);
      ASSERT_EQ(out.width, c.tw);
      ASSERT_EQ(out.height, c.th);
      ASSERT_EQ(out.rgba.size(), std::size_t{c.tw} * c.th * 4);
      // A flat picture stays flat: the weights of every output pixel sum to one.
      EXPECT_EQ(out, filled(c.tw, c.th, 10, 128, 250));
    }
  }
  const Picture same = filled(4, 4, 1, 2, 3);
  EXPECT_EQ(resize_picture(same, 4, 4, ResizeFilter::triangle), same);
  // A source without pixels still yields the asked size, here 3 * 2 * 4 = 24 zero bytes; a target
  // width of 0 comes out as 1.
  EXPECT_EQ(resize_picture(Picture{}, 3, 2, ResizeFilter::triangle), (Picture{3, 2, std::vector<std::uint8_t>(24, 0)}));
  EXPECT_EQ(resize_picture(Picture{10, 10, {}}, 0, 0, ResizeFilter::triangle).width, 1u);
}

TEST(PictureResize, Filters) {
  // Columns alternating black and white: halving averages each pair to grey.
  Picture stripes{64, 4, {}};
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      const std::uint8_t v = x % 2 == 0 ? 0 : 255;
      stripes.rgba.insert(stripes.rgba.end(), {v, v, v, 255});
    }
  const Picture half = resize_picture(stripes, 32, 4, ResizeFilter::triangle);
  // 0 and 255 average 127.5, hence 128 give or take 2. The two outermost columns on each side are
  // left out, as the filter may reach past the picture there.
  for (std::uint32_t x = 2; x < 30; ++x) EXPECT_NEAR(at(half, x, 1)[0], 128, 2) << x;

  // A step from dark to light grey: the triangle filter never overshoots, Catmull-Rom rings
  // on both sides of the edge, and both keep the step's ends.
  Picture step{8, 1, {}};
  for (std::uint32_t x = 0; x < 8; ++x) {
    const std::uint8_t v = x < 4 ? 50 : 200;
    step.rgba.insert(step.rgba.end(), {v, v, v, 255});
  }
  // Three outputs per source column put the edge between outputs 11 and 12, so columns 0 and 23
  // are far enough away to keep 50 and 200.
  const Picture tri = resize_picture(step, 24, 1, ResizeFilter::triangle);
  const Picture cr = resize_picture(step, 24, 1, ResizeFilter::catmull_rom);
  EXPECT_EQ(at(tri, 0, 0)[0], 50);
  EXPECT_EQ(at(tri, 23, 0)[0], 200);
  EXPECT_EQ(at(cr, 0, 0)[0], 50);
  EXPECT_EQ(at(cr, 23, 0)[0], 200);
  std::uint8_t low = 255, high = 0;
  for (std::uint32_t x = 0; x < 24; ++x) {
    if (x > 0) {
      EXPECT_GE(at(tri, x, 0)[0], at(tri, x - 1, 0)[0]) << x;
    }
    low = std::min(low, at(cr, x, 0)[0]);
    high = std::max(high, at(cr, x, 0)[0]);
  }
  EXPECT_LT(low, 50);
  EXPECT_GT(high, 200);
}

Picture decode(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  // Must come before PNG_IMAGE_SIZE, which takes the 4 bytes per pixel from it. The row stride of
  // 0 passed below means tightly packed rows, as in Picture.
  image.format = PNG_FORMAT_RGBA;
  Picture p{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return {};
  return p;
}

TEST(PictureEncoding, PngRoundTrip) {
  Picture p{5, 3, {}};
  // Red, green and alpha differ from pixel to pixel, so swapped channels or rows show; i * 17
  // peaks at 14 * 17 = 238 and fits a byte.
  for (std::uint8_t i = 0; i < 15; ++i) p.rgba.insert(p.rgba.end(), {i, static_cast<std::uint8_t>(i * 17), 200, static_cast<std::uint8_t>(255 - i)});
  const auto png = encode_png(p);
  ASSERT_TRUE(png);
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 8),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  EXPECT_EQ(decode(*png), p);  // lossless, alpha kept

  EXPECT_FALSE(encode_png(Picture{}));
  // 4 x 4 needs 64 bytes, not 10. In the next case 2^31 * 2^31 * 4 is 2^64, which wraps to 0 in
  // 64-bit arithmetic.
  EXPECT_FALSE(encode_png(Picture{4, 4, std::vector<std::uint8_t>(10)}));
  EXPECT_FALSE(encode_png(Picture{1u << 31, 1u << 31, std::vector<std::uint8_t>(4)}));
}

}  // namespace
}  // namespace qv::computer_use
