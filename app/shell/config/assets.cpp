/*
 * Turns a requested page path into a full answer: body, content type and, for HTML, a
 * content-security policy. serve_embedded drives it: find_asset maps the path to a table entry,
 * load_asset unpacks that entry with Brotli, and page_policy supplies the policy. The table must
 * be sorted by path, because look-up is a binary search.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "app/platform/shared_library.h"
#include "app/shell/config/config.h"

namespace qv::shell::config {
namespace {

// libbrotlidec, loaded when the first page is unpacked rather than at start.
Result<decltype(&::BrotliDecoderDecompress)> load_decompress(const char* library) {
  auto missing = [library](const std::string& why) {
    return fail("The requested page could not be unpacked: Brotli (" + std::string(library) +
                ") could not be loaded: " + why + ". Install the libbrotli1 package.");
  };
  auto handle = platform::SharedLibrary::open(library);
  if (!handle) return missing(handle.error().message);
  decltype(&::BrotliDecoderDecompress) decompress = nullptr;
  if (!handle->resolve("BrotliDecoderDecompress", decompress)) return missing("it has no BrotliDecoderDecompress");
  return decompress;
}

// lower_bound may land on the next greater path, so equality is checked too. The result points
// into the caller's table.
const EmbeddedAsset* find_exact(const EmbeddedFrontEnd& front_end, std::string_view key) {
  auto it = std::lower_bound(front_end.assets.begin(), front_end.assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.path < k; });
  if (it == front_end.assets.end() || it->path != key) return nullptr;
  return &*it;
}

bool has_extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.find('.') != std::string_view::npos;
}

}  // namespace

// "settings?tab=1" is cut to "settings", becomes "/settings" and, with no such entry, is tried as
// "/settings.html". A missing "/app.js" gets no second try.
const EmbeddedAsset* find_asset(const EmbeddedFrontEnd& front_end, std::string_view path) {
  auto query = path.find_first_of("?#");
  if (query != std::string_view::npos) path = path.substr(0, query);
  std::string key = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  if (key == "/") key = "/index.html";
  if (const auto* asset = find_exact(front_end, key)) return asset;
  if (!has_extension(key)) return find_exact(front_end, key + ".html");
  return nullptr;
}

Result<std::string> load_asset(const EmbeddedFrontEnd& front_end, std::string_view path, const char* brotli) {
  const auto* asset = find_asset(front_end, path);
  if (!asset) return fail("The requested page was not found.");
  // Runs once, at the first asset found, even when several threads arrive together; the result,
  // good or bad, is kept.
  static const auto shipped = load_decompress(kBrotliLibrary);
  // Compares pointers, not text: the default argument takes the kept result, another pointer loads
  // its library on each call.
  const auto decompress = brotli == kBrotliLibrary ? shipped : load_decompress(brotli);
  if (!decompress) return decompress.error();
  std::string out(asset->size, '\0');
  // In: the room in the buffer. Out: the bytes written, so a success that yields fewer bytes than
  // the table records is still refused.
  std::size_t size = out.size();
  auto rc = (*decompress)(asset->compressed.size(), asset->compressed.data(), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset->size)
    return fail("The requested page could not be unpacked.");
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".txt", "text/plain"},
  }};
  // The dot is part of the suffix, so "/a.mjs" does not pass as ".js". Case counts: "/A.PNG" gets
  // the fallback type.
  for (const auto& [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

Result<ServedAsset> serve_embedded(const GeneratedContext& context, std::string_view path,
                                   std::span<const std::string> nonces) {
  const auto* asset = find_asset(context.front_end, path);
  if (!asset) return fail("The requested page was not found.");
  // From here on the table's own path is used: a requested "/settings" has no extension and would
  // get the fallback type, while "/settings.html" gets text/html and with it a policy.
  auto body = load_asset(context.front_end, asset->path);
  if (!body) return std::move(body).error();
  ServedAsset served{.body = std::move(*body), .content_type = std::string(content_type_for(asset->path)), .content_security_policy = {}};
  if (served.content_type == "text/html") served.content_security_policy = page_policy(context, asset->path, nonces);
  return served;
}

}  // namespace qv::shell::config
