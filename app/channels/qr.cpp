/*
 * Draws a text as a black and white QR code in a standalone SVG, using an encoder library loaded
 * at run time. The first call loads it and later calls reuse the outcome; without the library, or
 * when encoding fails, the caller gets no image.
 */
#include "app/channels/qr.h"

#include <qrencode.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/platform/shared_library.h"

namespace qv::channels {

namespace {

// libqrencode, loaded by the first code drawn: only a connection's pairing shows one.
constexpr const char* kQrLibrary = "libqrencode.so.4";

// `decltype` takes the signatures from the header without calling the functions, so they need not
// be linked.
struct QrApi {
  decltype(&::QRcode_encodeString) encode_string = nullptr;
  decltype(&::QRcode_free) free = nullptr;
};

const QrApi* qr_api() {
  static std::once_flag once;
  static std::optional<QrApi> loaded;
  // A failed load is remembered too: it is logged once and not tried again while the program runs.
  std::call_once(once, [] {
    auto lib = platform::SharedLibrary::open(kQrLibrary);
    QrApi api;
    if (lib && lib->resolve("QRcode_encodeString", api.encode_string) && lib->resolve("QRcode_free", api.free))
      loaded = api;
    else
      log_line("ui  channels: no QR codes, {} could not be loaded ({}); install the libqrencode4 package", kQrLibrary,
               lib ? std::string("it has no QRcode_encodeString") : lib.error().message);
  });
  return loaded ? &*loaded : nullptr;
}

}  // namespace

std::optional<std::string> qr_svg(std::string_view payload) {
  const QrApi* api = qr_api();
  if (api == nullptr) return std::nullopt;
  // The encoder reads up to a terminating zero, which a view need not have.
  const std::string text(payload);
  // Version 0 lets the encoder pick the smallest; with the 8-bit hint it still splits the
  // text into numeric, alphanumeric and byte segments.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      api->encode_string(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), api->free);
  if (!code) return std::nullopt;
  const int m = code->width;
  // Four blank modules on each side form the quiet zone scanners need.
  const int n = m + 8;
  // Rounds up so the image is at least 220 pixels wide: 21 modules give n = 29, s = 8 and a width
  // of 232.
  const int s = std::max(1, (220 + n - 1) / n);
  const int w = n * s;
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
      "width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" "
      "width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"",
      w);
  for (int row = 0; row < m; ++row)
    for (int col = 0; col < m; ++col)
      if (code->data[row * m + col] & 1) {
        // The low bit of each byte marks a dark module. With s = 8 the top left one becomes "M32
        // 32h8v8H32V32".
        const int x = (col + 4) * s;
        const int y = (row + 4) * s;
        fmt::format_to(std::back_inserter(svg), "M{} {}h{}v{}H{}V{}", x, y, s, s, x, y);
      }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace qv::channels
