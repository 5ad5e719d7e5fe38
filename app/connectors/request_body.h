#pragma once
// The body of a web-API operation's request: the bytes to send and their Content-Type, from
// the operation's media type, its form or multipart encoding, its input schema and the
// model's "body" argument. JSON, HTML forms (with OpenAPI's serialisation styles), multipart
// parts with uploads given as Base64, text and Base64 bytes; no local file is ever read.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::connectors {

// Bodies, each upload's Base64 text and the body argument's compact JSON stay within this.
inline constexpr std::size_t kRequestBodyLimit = 12'582'912;

struct EncodedBody {
  std::string content_type;
  std::string bytes;
};

// `declared` is the operation's media type, `encoding` its per-field "encoding" object (or
// null), `input_schema` the operation's input schema (its "properties"/"body" describes the
// body, its "$defs" resolve that description), `concrete` the model's "body_content_type".
Result<EncodedBody> encode_request_body(std::string_view declared, const OrderedJson& encoding,
                                        const OrderedJson& input_schema, const OrderedJson& body,
                                        const std::optional<std::string>& concrete);

// The media type to send: `concrete` as given when it fits `declared` (which may hold a
// wildcard), else `declared`; a wildcard left over is refused.
Result<std::string> select_content_type(std::string_view declared, const std::optional<std::string>& concrete);

// A string's own text; any other value's compact JSON ("null", "true", "[1,2]").
std::string value_to_text(const OrderedJson& value);

// Standard Base64 with its padding, nothing else (no white space, no stray bits).
Result<std::string> decode_upload_base64(std::string_view text);

// A field or file name for a Content-Disposition header, backslashes and quotes escaped.
Result<std::string> escape_disposition_text(std::string_view text);

}  // namespace qv::connectors
