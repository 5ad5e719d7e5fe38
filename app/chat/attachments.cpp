/*
 * Turns a message text and an optional context record into JSON content parts, and reads, checks
 * and writes GIF records. build_attachments picks a path by the context's kind and user_message
 * wraps the resulting array; both need the same openai_format, because the part shapes differ.
 * File trouble leads to a missing or explanatory part, whereas the strict GIF reader returns an
 * error. The functions share no mutable state.
 */
#include "app/chat/attachments.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/chat/messages.h"
#include "app/chat/tool_dispatch.h"
#include "app/core/base64.h"
#include "app/core/files.h"
#include "app/core/utf8.h"
#include "app/tools/extract/extract.h"

namespace qv::chat {

namespace {

namespace extract = tools::extract;

// A missing key and a value of another type both read as an empty text, so neither raises a JSON
// type error.
std::string text_of(const Json& o, std::string_view key) {
  auto it = o.find(std::string(key));
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

OrderedJson text_part(std::string_view text) {
  OrderedJson p = OrderedJson::object();
  p["type"] = "text";
  p["text"] = text;
  return p;
}

// The OpenAI form packs everything into one URL, such as data:image/png;base64,AAAA, while the
// Anthropic form keeps media type and data in separate fields. The data must already be Base64.
OrderedJson image_part(bool openai_format, std::string_view media_type, std::string_view base64) {
  OrderedJson p = OrderedJson::object();
  if (openai_format) {
    p["type"] = "image_url";
    p["image_url"] = OrderedJson{{"url", fmt::format("data:{};base64,{}", media_type, base64)}};
    return p;
  }
  p["type"] = "image";
  OrderedJson source = OrderedJson::object();
  source["type"] = "base64";
  source["media_type"] = media_type;
  source["data"] = base64;
  p["source"] = std::move(source);
  return p;
}

OrderedJson pdf_part(std::string_view base64) {
  OrderedJson p = OrderedJson::object();
  p["type"] = "document";
  OrderedJson source = OrderedJson::object();
  source["type"] = "base64";
  source["media_type"] = "application/pdf";
  source["data"] = base64;
  p["source"] = std::move(source);
  return p;
}

std::optional<std::string_view> image_media_type(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

bool is_video(std::string_view extension) {
  for (std::string_view v : {"webm", "mp4", "mov", "m4v", "ogv", "avi", "mkv"})
    if (extension == v) return true;
  return false;
}

struct Poster {
  std::string media_type;
  std::string base64;
};

// A still frame the model may see: a Base64 data URL of a PNG, JPEG or WebP picture.
std::optional<Poster> usable_poster(std::string_view poster) {
  // For data:image/png;base64,AAAA the rest after the 5-character scheme is image/png;base64,AAAA.
  // The marker sits at 9, so the media type is image/png and the data starts at 9 + 8 = 17. Extra
  // parameters before the marker make the exact media type match fail.
  if (!poster.starts_with("data:")) return std::nullopt;
  std::string_view rest = poster.substr(5);
  std::size_t marker = rest.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view media = rest.substr(0, marker);
  if (media != "image/png" && media != "image/jpeg" && media != "image/webp") return std::nullopt;
  std::string_view data = rest.substr(marker + 8);
  // The length is checked before any character is scanned.
  if (data.empty() || data.size() > kMaxPosterBase64Bytes || extract::scan_base64_chars(data)) return std::nullopt;
  return Poster{std::string(media), std::string(data)};
}

// The one content part a file contributes, if any.
std::optional<OrderedJson> file_content_part(bool openai_format, const std::filesystem::path& path,
                                             std::string_view extension) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  auto image = image_media_type(extension);
  bool pdf = extension == "pdf";
  if (image || pdf) {
    // The size is checked before reading, so a file already too large is not loaded. The limit is
    // passed to the read again because the file can change in between.
    if (size > kMaxMediaFileBytes || (openai_format && pdf && size > kMaxOpenAiPdfBytes)) return std::nullopt;
    auto bytes = read_file_limited(path, kMaxMediaFileBytes);
    if (!bytes) return std::nullopt;
    if (openai_format && pdf) {
      // In the OpenAI form a PDF goes out as text, so one whose bytes are not valid UTF-8 gives no
      // part.
      if (!is_valid_utf8(*bytes)) return std::nullopt;
      return text_part("File contents:\n" + *bytes);
    }
    if (pdf) return pdf_part(base64_encode(*bytes));
    return image_part(openai_format, *image, base64_encode(*bytes));
  }
  if (extension == "docx" || extension == "xlsx") {
    auto text = extract::extract_office_text(
        path, extension == "docx" ? extract::OfficeKind::kDocx : extract::OfficeKind::kXlsx);
    if (!text) return text_part("Attached file could not be read: " + text.error().message);
    return text_part("File contents:\n" + cut_chars(*text, kMaxOfficeTextChars));
  }
  if (size > kMaxTextFileBytes) return std::nullopt;
  auto bytes = read_file_limited(path, kMaxTextFileBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return text_part("File contents:\n" + *bytes);
}

void add_file_parts(OrderedJson& parts, bool openai_format, const Json& context) {
  std::string name = text_of(context, "name");
  std::string path = text_of(context, "path");
  std::string extension = extract::lowercase_extension(path);
  // A video without a usable poster falls through to the general path below, where at least its
  // name is sent.
  if (is_video(extension)) {
    if (auto poster = usable_poster(text_of(context, "poster"))) {
      parts.push_back(image_part(openai_format, poster->media_type, poster->base64));
      std::string duration;
      if (auto it = context.find("duration"); it != context.end() && it->is_number()) {
        double seconds = it->get<double>();
        // Only a finite positive length is shown: 12.34 gives ", 12.3s", while 0 leaves the
        // duration empty.
        if (std::isfinite(seconds) && seconds > 0) duration = fmt::format(", {:.1f}s", seconds);
      }
      parts.push_back(text_part(fmt::format(
          "Video: {}{}. The attached frame is a still from the video; the full clip stays on the user's device.", name,
          duration)));
      return;
    }
  }
  if (auto part = file_content_part(openai_format, path, extension)) parts.push_back(std::move(*part));
  // The name is added even when no content part came, so the model still learns that a file was
  // attached.
  parts.push_back(text_part("File: " + name));
}

// Gives a kind only for a present JSON object, which is what lets build_attachments dereference
// the context inside each branch.
std::string kind_of(const std::optional<Json>& context) {
  return context && context->is_object() ? text_of(*context, "kind") : std::string();
}

// A negative, fractional or too large number becomes 0 instead of an error: 4294967295 is kept and
// 4294967296 reads 0.
std::uint32_t u32_of(const Json& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end() || !it->is_number_unsigned()) return 0;
  auto n = it->get<std::uint64_t>();
  return n <= UINT32_MAX ? static_cast<std::uint32_t>(n) : 0;
}

}  // namespace

OrderedJson build_attachments(bool openai_format, std::string_view text, const std::optional<Json>& context) {
  OrderedJson parts = OrderedJson::array();
  std::string kind = kind_of(context);
  if (kind == "window") {
    std::string app = text_of(*context, "appName");
    if (app.empty()) app = text_of(*context, "app_name");
    std::string line = fmt::format("Context — App: {}, Window: {}", app, text_of(*context, "title"));
    if (auto url = context->find("url"); url != context->end() && url->is_string())
      line += ", URL: " + url->get<std::string>();
    parts.push_back(text_part(line));
  } else if (kind == "gif") {
    std::string title = gif_record_of(*context).title;
    parts.push_back(text_part(fmt::format("The user sent a GIF titled \"{}\". You have its title, not its frames.",
                                          title.empty() ? "untitled" : title)));
    // A GIF sent without words ends here; the other kinds get the text part even when it is empty.
    if (trim(text).empty()) return parts;
  } else if (kind == "file") {
    add_file_parts(parts, openai_format, *context);
  }
  parts.push_back(text_part(text));
  return parts;
}

OrderedJson user_message(bool openai_format, OrderedJson parts) {
  OrderedJson m = OrderedJson::object();
  m["role"] = "user";
  // One text part collapses to a string; two parts, such as a file and its text, stay an array.
  // The type lookup defaults to null, which differs from "text", so a part without a type stays in
  // the array too.
  if (openai_format && parts.is_array() && parts.size() == 1 && parts[0].is_object() &&
      parts[0].value("type", OrderedJson()) == "text") {
    const OrderedJson& text = parts[0]["text"];
    m["content"] = text.is_string() ? text.get<std::string>() : std::string();
    return m;
  }
  m["content"] = std::move(parts);
  return m;
}

namespace {

Result<std::uint32_t> gif_dimension(const Json& v, std::string_view key) {
  // Only a plain non-negative integer: 200.0 or 2e2 are refused as well.
  if (!v.is_number_integer()) return fail(fmt::format("invalid type for field `{}`", key));
  // Unsigned values are read as such first, since one above the signed 64-bit range would not
  // survive the int64 read below. 4294967295 passes and 4294967296 fails.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format("invalid value for field `{}`", key));
    return static_cast<std::uint32_t>(u);
  }
  const auto i = v.get<std::int64_t>();
  if (i < 0 || i > std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format("invalid value for field `{}`", key));
  return static_cast<std::uint32_t>(i);
}

}  // namespace

bool is_gif_field(std::string_view key) { return key == "url" || key == "title" || key == "width" || key == "height"; }

Result<GifRecord> read_gif_record(const Json& value) {
  GifRecord gif;
  // The array form is positional: ["u", "t", 200] sets url, title and width and leaves height at
  // 0. A width therefore cannot be given without a title before it.
  if (value.is_array()) {
    if (value.size() > 4) return fail("invalid length, expected at most 4 elements");
    if (value.empty()) return fail("missing field `url`");
    if (!value[0].is_string()) return fail("invalid type for field `url`");
    gif.url = value[0].get<std::string>();
    if (value.size() > 1) {
      if (!value[1].is_string()) return fail("invalid type for field `title`");
      gif.title = value[1].get<std::string>();
    }
    if (value.size() > 2) {
      ASSIGN_OR_RETURN(gif.width, gif_dimension(value[2], "width"));
    }
    if (value.size() > 3) {
      ASSIGN_OR_RETURN(gif.height, gif_dimension(value[3], "height"));
    }
    return gif;
  }
  if (!value.is_object()) return fail("invalid type: expected a GIF");
  // Presence is tracked apart from the value, because an empty url text still counts as given.
  bool has_url = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "url") {
      if (!it->is_string()) return fail("invalid type for field `url`");
      gif.url = it->get<std::string>();
      has_url = true;
    } else if (key == "title") {
      if (!it->is_string()) return fail("invalid type for field `title`");
      gif.title = it->get<std::string>();
    } else if (key == "width") {
      ASSIGN_OR_RETURN(gif.width, gif_dimension(*it, "width"));
    } else if (key == "height") {
      ASSIGN_OR_RETURN(gif.height, gif_dimension(*it, "height"));
    }
  }
  if (!has_url) return fail("missing field `url`");
  return gif;
}

// Lenient counterpart of read_gif_record: wrong or missing fields become empty or 0 and nothing
// fails.
GifRecord gif_record_of(const Json& context) {
  // A message's context record keeps the GIF under "gif"; a bare GIF record has its fields
  // at the top.
  auto nested = context.find("gif");
  const Json& g = nested != context.end() && nested->is_object() ? *nested : context;
  return GifRecord{text_of(g, "url"), text_of(g, "title"), u32_of(g, "width"), u32_of(g, "height")};
}

OrderedJson write_gif_json(const GifRecord& gif) {
  OrderedJson o = OrderedJson::object();
  o["url"] = gif.url;
  o["title"] = gif.title;
  o["width"] = gif.width;
  o["height"] = gif.height;
  return o;
}

std::string clean_gif_title(std::string_view title) {
  std::string kept;
  std::size_t chars = 0;
  // Repairing the encoding first makes each lead byte a reliable guide to its character's length
  // and ensures that 0xC2 is followed by the byte the loop looks at.
  std::string valid = lossy_utf8(title);
  for (std::size_t i = 0; i < valid.size() && chars < 120;) {
    auto c = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the length in bytes: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0
    // gives 4.
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // Controls are U+0000 to U+001F, U+007F and U+0080 to U+009F, the last group encoded as 0xC2
    // followed by 0x80 to 0x9F. They are dropped without counting toward the 120.
    bool control = c < 0x20 || c == 0x7F || (c == 0xC2 && static_cast<unsigned char>(valid[i + 1]) <= 0x9F);
    if (!control) {
      kept.append(valid, i, n);
      ++chars;
    }
    i += n;
  }
  return trim(kept);
}

// The address is checked first, so a refused record returns before its title is processed. The
// url, width and height pass through unchanged.
Result<GifRecord> normalize_gif_message(GifRecord gif) {
  if (!gif_message_url(gif.url)) return fail("This GIF address is not from GIPHY.");
  gif.title = clean_gif_title(gif.title);
  return gif;
}

}  // namespace qv::chat
