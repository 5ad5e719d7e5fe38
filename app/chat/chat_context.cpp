/*
 * Turns the front end's `context` JSON into a typed `ChatContext` and writes it back. Reading goes
 * from the optional argument to the record, where "kind" picks the reader for a file, a window or
 * a GIF, and small field helpers check each value. The first field that breaks a rule ends the
 * read, and its complaint travels up unchanged. Unknown keys are ignored on reading, so the
 * written form holds only the known fields.
 */
#include "app/chat/chat_context.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qv::chat {

namespace {

// Words the found type for the "invalid type" complaints. The final return is reached by objects
// once the other JSON types are ruled out.
std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  return "an object";
}

// A missing key and a null get different complaints: null is present but not a string, so it reads
// "invalid type: null, expected a string for `name`". An empty string is accepted.
Result<std::string> required_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", kind_of(*it), key));
  return it->get<std::string>();
}

// Missing and null both mean no value; an empty string remains a value of its own.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", kind_of(*it), key));
  return std::optional<std::string>(it->get<std::string>());
}

// Missing or null gives 0. The checks run from type to sign to range: 1.5 is not a whole number,
// -1 is not a number from 0, and 4294967296 is too large.
Result<std::uint32_t> size_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::uint32_t{0};
  if (!it->is_number_integer()) return fail(fmt::format("invalid value for `{}`: expected a whole number", key));
  if (!it->is_number_unsigned()) return fail(fmt::format("invalid value for `{}`: expected a number from 0", key));
  const auto n = it->get<std::uint64_t>();
  // This must come before the cast, which would silently turn 4294967296 into 0.
  if (n > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("invalid value for `{}`: the number is too large", key));
  return static_cast<std::uint32_t>(n);
}

// Fields are read in a fixed order, so when both name and path are missing the complaint is about
// `name`.
Result<ChatContext> read_file(const Json& o) {
  ContextFile file;
  ASSIGN_OR_RETURN(file.name, required_text(o, "name"));
  ASSIGN_OR_RETURN(file.path, required_text(o, "path"));
  ASSIGN_OR_RETURN(file.poster, optional_text(o, "poster"));
  if (auto it = o.find("duration"); it != o.end() && !it->is_null()) {
    // Whole numbers and fractions both pass, and no range is checked: 12 is kept as 12.0.
    if (!it->is_number()) return fail(fmt::format("invalid type: {}, expected a number for `duration`", kind_of(*it)));
    file.duration = it->get<double>();
  }
  return ChatContext{std::move(file)};
}

Result<ChatContext> read_window(const Json& o) {
  ContextWindow window;
  ASSIGN_OR_RETURN(window.app_name, required_text(o, "app_name"));
  ASSIGN_OR_RETURN(window.title, required_text(o, "title"));
  ASSIGN_OR_RETURN(window.url, optional_text(o, "url"));
  return ChatContext{std::move(window)};
}

// Unlike the other kinds, a GIF keeps its fields in a nested "gif" object, while "kind" stays
// outside it.
Result<ChatContext> read_gif(const Json& o) {
  auto it = o.find("gif");
  if (it == o.end()) return fail("missing field `gif`");
  if (!it->is_object()) return fail(fmt::format("invalid type: {}, expected an object for `gif`", kind_of(*it)));
  const Json& g = *it;
  ContextGif gif;
  ASSIGN_OR_RETURN(gif.url, required_text(g, "url"));
  ASSIGN_OR_RETURN(auto title, optional_text(g, "title"));
  // A missing title becomes an empty string, so it is written back as "" and not as null.
  gif.title = title.value_or("");
  ASSIGN_OR_RETURN(gif.width, size_field(g, "width"));
  ASSIGN_OR_RETURN(gif.height, size_field(g, "height"));
  return ChatContext{std::move(gif)};
}

}  // namespace

Result<ChatContext> read_chat_context(const Json& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected an object", kind_of(value)));
  auto kind = value.find("kind");
  if (kind == value.end()) return fail("missing field `kind`");
  if (!kind->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `kind`", kind_of(*kind)));
  // `get_ref` needs the stored value to be a string, which the check above ensures.
  const std::string& name = kind->get_ref<const std::string&>();
  if (name == "file") return read_file(value);
  if (name == "window") return read_window(value);
  if (name == "gif") return read_gif(value);
  return fail(fmt::format("unknown variant `{}`, expected one of `file`, `window`, `gif`", name));
}

Result<std::optional<ChatContext>> read_context_argument(const std::optional<Json>& value) {
  // No record is a success with an empty optional, which callers must tell apart from a failure.
  if (!value || value->is_null()) return std::optional<ChatContext>();
  ASSIGN_OR_RETURN(auto record, read_chat_context(*value));
  return std::optional<ChatContext>(std::move(record));
}

OrderedJson chat_context_to_json(const ChatContext& context) {
  OrderedJson o = OrderedJson::object();
  if (const auto* file = std::get_if<ContextFile>(&context.value)) {
    o["kind"] = "file";
    o["name"] = file->name;
    o["path"] = file->path;
    o["poster"] = json_or_null(file->poster);
    // JSON has no form for infinity or NaN, so such a duration is written as null and reads back
    // as absent.
    o["duration"] = file->duration && std::isfinite(*file->duration) ? OrderedJson(*file->duration) : OrderedJson(nullptr);
  } else if (const auto* window = std::get_if<ContextWindow>(&context.value)) {
    o["kind"] = "window";
    o["app_name"] = window->app_name;
    o["title"] = window->title;
    o["url"] = json_or_null(window->url);
  } else {
    // Only the GIF alternative is left here. A fourth alternative added to the variant without its
    // own branch would make `std::get` throw.
    const auto& gif = std::get<ContextGif>(context.value);
    o["kind"] = "gif";
    OrderedJson g = OrderedJson::object();
    g["url"] = gif.url;
    g["title"] = gif.title;
    g["width"] = gif.width;
    g["height"] = gif.height;
    o["gif"] = std::move(g);
  }
  return o;
}

}  // namespace qv::chat
