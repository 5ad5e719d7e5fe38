#include "app/connectors/request_body.h"

#include <fmt/format.h>

#include "app/connectors/connector_schema.h"
#include "app/core/base64.h"
#include "app/core/code_points.h"
#include "app/core/random.h"
#include "app/http/url.h"

namespace qv::connectors {

namespace {

constexpr std::size_t kDispositionLimit = 500;
const char* const kTooLarge = "The request body exceeds its size limit.";
const char* const kMultipartTooLarge = "The multipart request exceeds its size limit.";

bool is_scalar(const OrderedJson& v) { return !v.is_array() && !v.is_object(); }

const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const OrderedJson* encoding_entry(const OrderedJson& encoding, const std::string& name) {
  const OrderedJson* entry = member(encoding, name);
  return entry != nullptr && entry->is_object() ? entry : nullptr;
}

bool is_file_schema(const OrderedJson& schema) {
  const OrderedJson* flag = member(schema, "x-quonvelli-file");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

struct FormWriter {
  std::string out;
  void pair(std::string_view name, std::string_view value) {
    if (!out.empty()) out += '&';
    // The WHATWG application/x-www-form-urlencoded serialiser.
    out += http::form_encode_part(name);
    out += '=';
    out += http::form_encode_part(value);
  }
};

std::string joined(const OrderedJson& items, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    out += value_to_text(item);
  }
  return out;
}

Result<std::string> encode_form(const OrderedJson& encoding, const OrderedJson& body) {
  if (!body.is_object()) return fail("The form body must be an object.");
  FormWriter form;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& name = it.key();
    const OrderedJson& value = it.value();
    std::string style = "form";
    const OrderedJson* entry = encoding_entry(encoding, name);
    if (const OrderedJson* s = entry != nullptr ? member(*entry, "style") : nullptr; s != nullptr && s->is_string())
      style = s->get<std::string>();
    bool explode = style == "form";
    if (const OrderedJson* e = entry != nullptr ? member(*entry, "explode") : nullptr; e != nullptr && e->is_boolean())
      explode = e->get<bool>();

    if (value.is_array()) {
      for (const auto& item : value)
        if (!is_scalar(item)) return fail("Form arrays require scalar items.");
      if (style == "form" && explode) {
        for (const auto& item : value) form.pair(name, value_to_text(item));
      } else if (style == "form") {
        form.pair(name, joined(value, ","));
      } else if (style == "spaceDelimited") {
        form.pair(name, joined(value, " "));
      } else if (style == "pipeDelimited") {
        form.pair(name, joined(value, "|"));
      } else {
        return fail("Unsupported form array style.");
      }
    } else if (value.is_object()) {
      for (const auto& [key, v] : value.items())
        if (!is_scalar(v)) return fail("Form objects require scalar properties.");
      if (style == "deepObject") {
        for (const auto& [key, v] : value.items()) form.pair(fmt::format("{}[{}]", name, key), value_to_text(v));
      } else if (style == "form" && explode) {
        for (const auto& [key, v] : value.items()) form.pair(key, value_to_text(v));
      } else if (style == "form") {
        std::string text;
        for (const auto& [key, v] : value.items()) {
          if (!text.empty()) text += ',';
          text += key;
          text += ',';
          text += value_to_text(v);
        }
        form.pair(name, text);
      } else {
        return fail("Unsupported form object style.");
      }
    } else {
      form.pair(name, value_to_text(value));
    }
  }
  return std::move(form.out);
}

Result<std::string> compact_json(const OrderedJson& value, const char* failure) {
  try {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail(failure);
  }
}

// One part of a multipart body, appended to `out`.
Result<void> append_part(std::string& out, const std::string& boundary, const std::string& name,
                         const OrderedJson& value, const OrderedJson& schema, const OrderedJson* entry) {
  const bool file = is_file_schema(schema);
  std::string part_type = file ? "application/octet-stream" : (value.is_object() || value.is_array())
                                                                  ? "application/json"
                                                                  : "text/plain";
  const OrderedJson* declared_type = entry != nullptr ? member(*entry, "contentType") : nullptr;
  if (declared_type != nullptr && declared_type->is_string()) part_type = declared_type->get<std::string>();

  std::string media_type, bytes, filename;
  if (file) {
    if (!value.is_object()) return fail("Upload files need an object with base64 data and optional filename/content_type.");
    for (const auto& [key, v] : value.items())
      if (key != "data" && key != "filename" && key != "content_type") return fail("An upload file has unknown metadata.");
    std::string given_name = "upload";
    if (const OrderedJson* f = member(value, "filename")) {
      if (!f->is_string()) return fail("The upload filename must be a string.");
      given_name = f->get<std::string>();
    }
    std::optional<std::string> given_type;
    if (const OrderedJson* t = member(value, "content_type")) {
      if (!t->is_string()) return fail("The upload content type must be a string.");
      given_type = t->get<std::string>();
    }
    ASSIGN_OR_RETURN(filename, escape_disposition_text(given_name));
    const std::string declared = declared_type != nullptr && declared_type->is_string()
                                     ? declared_type->get<std::string>()
                                     : std::string("*/*");
    ASSIGN_OR_RETURN(media_type, select_content_type(declared, given_type ? given_type : std::optional(part_type)));
    const OrderedJson* data = member(value, "data");
    if (data == nullptr || !data->is_string()) return fail("Upload files need base64 data.");
    ASSIGN_OR_RETURN(bytes, decode_upload_base64(data->get_ref<const std::string&>()));
  } else {
    ASSIGN_OR_RETURN(media_type, select_content_type(part_type, std::nullopt));
    if (is_json_media_type(media_type)) {
      ASSIGN_OR_RETURN(bytes, compact_json(value, "Could not encode an upload field."));
    } else {
      bytes = value_to_text(value);
    }
  }
  ASSIGN_OR_RETURN(auto field, escape_disposition_text(name));
  out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, field);
  if (file) out += fmt::format("; filename=\"{}\"", filename);
  out += fmt::format("\r\nContent-Type: {}\r\n\r\n", media_type);
  out += bytes;
  out += "\r\n";
  if (out.size() > kRequestBodyLimit) return fail(kMultipartTooLarge);
  return ok();
}

Result<EncodedBody> encode_multipart(const OrderedJson& encoding, const OrderedJson& input_schema,
                                     const OrderedJson& body) {
  if (!body.is_object()) return fail("The multipart body must be an object.");
  static const OrderedJson kNone;
  const OrderedJson* properties = member(input_schema, "properties");
  const OrderedJson* written = properties != nullptr ? member(*properties, "body") : nullptr;
  ASSIGN_OR_RETURN(const OrderedJson* schema, resolve_body_schema_ref(written != nullptr ? *written : kNone, input_schema));
  const OrderedJson* fields = member(*schema, "properties");
  if (fields == nullptr || !fields->is_object()) return fail("The multipart body needs named fields in its description.");
  if (const OrderedJson* required = member(*schema, "required"); required != nullptr && required->is_array()) {
    for (const auto& name : *required) {
      if (!name.is_string()) continue;
      const OrderedJson* given = member(body, name.get_ref<const std::string&>());
      if (given == nullptr || given->is_null())
        return fail(fmt::format("Missing multipart field {}. No request was sent.", name.get_ref<const std::string&>()));
    }
  }

  const std::string boundary = fmt::format("quonvelli-{}", random_hex(24));
  std::string out;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& name = it.key();
    const OrderedJson* field = member(*fields, name);
    if (field == nullptr) return fail("An upload field is not declared in this API.");
    ASSIGN_OR_RETURN(const OrderedJson* field_schema, resolve_body_schema_ref(*field, input_schema));
    const OrderedJson* entry = encoding_entry(encoding, name);
    if (const OrderedJson* headers = entry != nullptr ? member(*entry, "headers") : nullptr;
        headers != nullptr && !(headers->is_object() && headers->empty()))
      return fail("Custom multipart part headers are not implemented yet.");
    const OrderedJson* explode = entry != nullptr ? member(*entry, "explode") : nullptr;
    const bool split = it.value().is_array() && !(explode != nullptr && explode->is_boolean() && !explode->get<bool>());
    if (split) {
      const OrderedJson* items = member(*field_schema, "items");
      ASSIGN_OR_RETURN(const OrderedJson* item_schema, resolve_body_schema_ref(items != nullptr ? *items : kNone, input_schema));
      for (const auto& item : it.value()) RETURN_IF_ERROR(append_part(out, boundary, name, item, *item_schema, entry));
    } else {
      RETURN_IF_ERROR(append_part(out, boundary, name, it.value(), *field_schema, entry));
    }
  }
  out += fmt::format("--{}--\r\n", boundary);
  if (out.size() > kRequestBodyLimit) return fail(kMultipartTooLarge);
  return EncodedBody{fmt::format("multipart/form-data; boundary={}", boundary), std::move(out)};
}

}  // namespace

std::string value_to_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<std::string> select_content_type(std::string_view declared, const std::optional<std::string>& concrete) {
  ASSIGN_OR_RETURN(auto declared_essence, parse_media_type(declared));
  const std::string_view chosen = concrete ? std::string_view(*concrete) : declared;
  ASSIGN_OR_RETURN(auto essence, parse_media_type(chosen));
  const auto mismatch = [] { return fail("The request content type does not match its API description."); };
  if (essence.find('*') != std::string::npos) return mismatch();
  const bool fits = essence == declared_essence || declared_essence == "*/*" ||
                    (declared_essence.ends_with("/*") &&
                     essence.starts_with(std::string_view(declared_essence).substr(0, declared_essence.size() - 1)));
  if (!fits) return mismatch();
  return std::string(chosen);
}

Result<std::string> decode_upload_base64(std::string_view text) {
  if (text.size() > kRequestBodyLimit) return fail(kTooLarge);
  const auto invalid = [] { return fail("Enter valid base64-encoded request bytes."); };
  if (text.size() % 4 != 0) return invalid();
  auto bytes = base64_decode(text);
  // Re-encoding gives back the text only when its padding and its last bits are canonical.
  if (!bytes || base64_encode(*bytes) != text) return invalid();
  return std::move(*bytes);
}

Result<std::string> escape_disposition_text(std::string_view text) {
  const auto invalid = [] { return fail("Invalid upload field name or filename."); };
  if (text.empty() || text.size() > kDispositionLimit) return invalid();
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = code_point_at(text, at);
    if (c.value < 32 || (c.value >= 127 && c.value <= 159)) return invalid();
    at += c.size;
  }
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

Result<EncodedBody> encode_request_body(std::string_view declared, const OrderedJson& encoding,
                                        const OrderedJson& input_schema, const OrderedJson& body,
                                        const std::optional<std::string>& concrete) {
  {
    auto measured = compact_json(body, kTooLarge);
    if (!measured || measured->size() > kRequestBodyLimit) return fail(kTooLarge);
  }
  ASSIGN_OR_RETURN(auto content_type, select_content_type(declared, concrete));
  ASSIGN_OR_RETURN(auto essence, parse_media_type(content_type));
  if (essence == "multipart/form-data") return encode_multipart(encoding, input_schema, body);

  EncodedBody out;
  out.content_type = content_type;
  if (is_json_media_type(content_type)) {
    ASSIGN_OR_RETURN(out.bytes, compact_json(body, "Could not encode the JSON request body."));
  } else if (essence == "application/x-www-form-urlencoded") {
    ASSIGN_OR_RETURN(out.bytes, encode_form(encoding, body));
  } else {
    if (!body.is_string()) return fail("Binary and text request bodies must be strings.");
    if (essence.starts_with("text/")) {
      out.bytes = body.get<std::string>();
    } else {
      ASSIGN_OR_RETURN(out.bytes, decode_upload_base64(body.get_ref<const std::string&>()));
    }
  }
  if (out.bytes.size() > kRequestBodyLimit) return fail(kTooLarge);
  return out;
}

}  // namespace qv::connectors
