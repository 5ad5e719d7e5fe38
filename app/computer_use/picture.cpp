/*
 * Resizes RGBA pictures and encodes them as PNG through libpng. Resizing works out the weights of
 * each axis once, then applies them across the rows and down the columns in doubles, so values are
 * rounded to bytes only at the end. Encoding appends libpng's output to a vector through a
 * callback and returns through a jump when libpng reports an error. The buffer length is checked
 * before either one reads pixels, because the loops index it without further tests.
 */
#include "app/computer_use/picture.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

namespace qv::computer_use {

namespace {

double triangle(double x) {
  x = std::fabs(x);
  return x < 1 ? 1 - x : 0;
}

// Negative between 1 and 2, for example -0.0625 at 1.5, which sharpens edges and lets a weighted
// sum leave the range 0 to 255.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

// The source samples and weights of each output position along one axis.
struct Tap {
  // Parallel to `weight`, entry by entry. The same source index may appear more than once near an
  // edge.
  std::vector<std::uint32_t> from;
  std::vector<double> weight;
};

std::vector<Tap> taps(std::uint32_t source, std::uint32_t target, ResizeFilter filter) {
  const double scale = static_cast<double>(source) / target;
  // Shrinking widens the kernel over the source pixels one output pixel covers.
  const double stretch = std::max(1.0, scale);
  const double radius = (filter == ResizeFilter::triangle ? 1.0 : 2.0) * stretch;
  std::vector<Tap> out(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    // Maps pixel centres, not corners: shrinking 4 pixels to 2 puts the outputs at 0.5 and 2.5 in
    // source positions.
    const double centre = (i + 0.5) * scale - 0.5;
    const auto first = static_cast<std::int64_t>(std::floor(centre - radius));
    const auto last = static_cast<std::int64_t>(std::ceil(centre + radius));
    double total = 0;
    for (std::int64_t j = first; j <= last; ++j) {
      const double d = (static_cast<double>(j) - centre) / stretch;
      const double w = filter == ResizeFilter::triangle ? triangle(d) : catmull_rom(d);
      if (w == 0) continue;
      // Positions past an edge take the edge pixel and keep their weight. In the 4 to 2 triangle
      // case, output 0 also reaches position -1, so source pixels 0, 1 and 2 end up with 1/2, 3/8
      // and 1/8.
      out[i].from.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(j, 0, source - 1)));
      out[i].weight.push_back(w);
      total += w;
    }
    // With no weight at all the nearest source pixel is taken, which also keeps the division below
    // from dividing by zero.
    if (total == 0) {
      out[i].from.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::llround(centre), 0, source - 1)));
      out[i].weight.push_back(1);
      total = 1;
    }
    // Weights must sum to 1, or an evenly coloured area would change brightness.
    for (double& w : out[i].weight) w /= total;
  }
  return out;
}

// The clamp has to come before the narrowing cast, which would wrap: -3 would turn into 253.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Picture resize_picture(const Picture& picture, std::uint32_t width, std::uint32_t height, ResizeFilter filter) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (picture.width == width && picture.height == height) return picture;
  Picture out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
  // Widening the first factor makes the whole product `size_t`; 40000 x 30000 x 4 is 4.8 billion,
  // past 32 bits.
  const std::size_t need = std::size_t{picture.width} * picture.height * 4;
  if (picture.width == 0 || picture.height == 0 || picture.rgba.size() < need) return out;

  // Rows first into a wide intermediate, then columns.
  const auto across = taps(picture.width, width, filter);
  const auto down = taps(picture.height, height, filter);
  // Already has the new width but still the source height, which is why `down` indexes its rows.
  // It starts at zero because the pass below adds into it.
  std::vector<double> wide(std::size_t{width} * picture.height * 4);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.rgba.data() + std::size_t{y} * picture.width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      double* px = wide.data() + (std::size_t{y} * width + x) * 4;
      for (std::size_t k = 0; k < across[x].from.size(); ++k) {
        const std::uint8_t* s = row + std::size_t{across[x].from[k]} * 4;
        for (int c = 0; c < 4; ++c) px[c] += across[x].weight[k] * s[c];
      }
    }
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < down[y].from.size(); ++k) {
        const double* s = wide.data() + (std::size_t{down[y].from[k]} * width + x) * 4;
        for (int c = 0; c < 4; ++c) sum[c] += down[y].weight[k] * s[c];
      }
      std::uint8_t* d = out.rgba.data() + (std::size_t{y} * width + x) * 4;
      for (int c = 0; c < 4; ++c) d[c] = channel(sum[c]);
    }
  }
  return out;
}

namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Given no flush function, libpng would use its stdio one, which takes the io pointer for a
// `FILE`; here that pointer is the vector.
void no_flush(png_structp) {}

// libpng reports a failure by jumping back to the setjmp of the encoder; no C++ object with a
// destructor may live between the two, so the encoder below only touches plain data.
bool encode_into(const Picture& picture, std::vector<std::uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Must be set before the calls below, since an error in any of them lands here with a non-zero
  // result. Bytes already appended stay in `out`, and `encode_png` drops them by returning none.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, append_bytes, no_flush);
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);  // screenshots compress well already; speed matters more
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < picture.height; ++y)
    png_write_row(png, const_cast<png_bytep>(picture.rgba.data() + std::size_t{y} * picture.width * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png(const Picture& picture) {
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  if (picture.rgba.size() < std::size_t{picture.width} * picture.height * 4) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (!encode_into(picture, &out)) return std::nullopt;
  return out;
}

}  // namespace qv::computer_use
