/*
 * Reads an OpenAPI or Swagger 2.0 document into operations, each with one self-contained JSON
 * Schema for its arguments. read_openapi_operations walks the paths and methods; read_operation
 * merges the parameters, has add_parameter and add_request_body fill a Building, and then closes
 * the schema with localise_references. References met on the way are followed through
 * follow_chain, which hands out pointers into the document, so the document must stay alive and
 * unchanged during the read. The first fault ends the whole read with its sentence, and no partial
 * list is returned.
 */
#include "app/connectors/connector_schema.h"

#include <openssl/sha.h>

#include <array>
#include <deque>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/platform/sha256.h"

namespace qv::connectors {
namespace {

// This order, not the document's, decides how the operations of one path are listed.
constexpr std::array<std::pair<const char*, const char*>, 7> kMethods = {{
    {"get", "GET"},
    {"head", "HEAD"},
    {"post", "POST"},
    {"put", "PUT"},
    {"patch", "PATCH"},
    {"delete", "DELETE"},
    {"options", "OPTIONS"},
}};

// The sentences for one kind of reference walk, so that operations and body schemas share
// follow_chain but report faults in their own words.
struct ChainTexts {
  const char* external;
  const char* unresolved;
  const char* cyclic;
};
constexpr ChainTexts kOperationChain{"Import external references before indexing this API.",
                                     "The API contains an unresolved reference.",
                                     "The API contains a cyclic operation reference."};
constexpr ChainTexts kBodyChain{"The body schema has an unresolved reference.",
                                "The body schema has an unresolved reference.", "The body schema has a cyclic reference."};

// Follows "$ref" until it reaches a value without one and returns that value in place, which is
// the argument itself when there is nothing to follow. A "$ref" that is not a string is treated as
// ordinary content. The step limit is what ends a cycle, so an acyclic chain that is too long gets
// the cyclic sentence too.
Result<const OrderedJson*> follow_chain(const OrderedJson& value, const OrderedJson& document, const ChainTexts& texts) {
  const OrderedJson* at = &value;
  for (int examined = 0; examined < kMaxReferenceChain; ++examined) {
    if (!at->is_object()) return at;
    auto ref = at->find("$ref");
    if (ref == at->end() || !ref->is_string()) return at;
    const auto& text = ref->get_ref<const std::string&>();
    if (!text.starts_with('#')) return fail(texts.external);
    // Dropping the "#" leaves the JSON pointer; a bare "#" leaves an empty one, which is the whole
    // document.
    const OrderedJson* target = resolve_json_pointer(document, std::string_view(text).substr(1));
    if (target == nullptr) return fail(texts.unresolved);
    at = target;
  }
  return fail(texts.cyclic);
}

const OrderedJson* member(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type both read as empty, so add_parameter reports a numeric
// "name" as a missing name.
std::string text_member(const OrderedJson& object, const char* key) {
  const OrderedJson* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool member_equals(const OrderedJson& object, const char* key, std::string_view expected) {
  const OrderedJson* v = member(object, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// Same "name" and "in" as JSON values; a missing member equals a missing member.
bool same_member(const OrderedJson& a, const OrderedJson& b, const char* key) {
  const OrderedJson* x = member(a, key);
  const OrderedJson* y = member(b, key);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// A parameter written as a reference is compared by what it refers to: two references to
// different parameters carry no "name" or "in" of their own and are not the same parameter.
const OrderedJson& identity_of(const OrderedJson& parameter, const OrderedJson& document) {
  auto target = resolve_operation_ref(parameter, document);
  // A reference that cannot be followed is compared as written. No fault is raised here, because
  // add_parameter resolves the listed parameters again and reports it.
  return target ? **target : parameter;
}

bool same_parameter(const OrderedJson& a, const OrderedJson& b, const OrderedJson& document) {
  const OrderedJson& x = identity_of(a, document);
  const OrderedJson& y = identity_of(b, document);
  return same_member(x, y, "name") && same_member(x, y, "in");
}

using platform::sha256_hex;

using RefQueue = std::deque<std::pair<std::string, std::string>>;  // (reference as written, name)

// Rewrites the references inside `value` in place and queues their original targets; it does not
// look the targets up. The depth limit bounds the recursion, and counting starts again at 0 for
// each definition that localise_references copies.
Result<void> collect_schema_refs(OrderedJson& value, int depth, RefQueue& queue) {
  if (depth > kMaxSchemaDepth) return fail("The input schema is too deeply nested.");
  if (value.is_object()) {
    auto ref = value.find("$ref");
    // The string test leaves alone a property that happens to be called "$ref", whose value is a
    // schema object.
    if (ref != value.end() && ref->is_string()) {
      std::string text = ref->get<std::string>();
      if (text.empty() || !text.starts_with('#'))
        return fail("Import external references before indexing the input schema.");
      // Hashing the reference gives a fixed-length name without "/" or "~", so it needs no
      // escaping inside the new pointer. The same reference text gives the same name and therefore
      // shares one definition.
      std::string name = sha256_hex(text);
      *ref = "#/$defs/" + name;
      queue.emplace_back(std::move(text), std::move(name));
    }
    for (auto it = value.begin(); it != value.end(); ++it)
      if (auto r = collect_schema_refs(it.value(), depth + 1, queue); !r) return r;
  } else if (value.is_array()) {
    for (auto& child : value)
      if (auto r = collect_schema_refs(child, depth + 1, queue); !r) return r;
  }
  return ok();
}

// Makes every reference of `schema` local: the targets, and theirs in turn, go to "$defs".
Result<void> localise_references(OrderedJson& schema, const OrderedJson& document) {
  RefQueue queue;
  if (auto r = collect_schema_refs(schema, 0, queue); !r) return r;
  OrderedJson definitions = OrderedJson::object();
  std::set<std::string> seen;
  std::size_t bytes = 0;
  while (!queue.empty()) {
    auto [reference, name] = std::move(queue.front());
    queue.pop_front();
    // This ends recursion: a tree node that refers to itself queues its own name again while being
    // copied, and the second entry is dropped here.
    if (!seen.insert(name).second) continue;
    const OrderedJson* target = resolve_json_pointer(document, std::string_view(reference).substr(1));
    if (target == nullptr) return fail("The input schema contains an unresolved reference.");
    // The walk rewrites what it is given, so it works on a copy. The document keeps its original
    // references, which later operations still have to resolve.
    OrderedJson copy = *target;
    if (auto r = collect_schema_refs(copy, 0, queue); !r) return r;
    // Measured after rewriting, so the bytes of the new "#/$defs/" references count. Both limits
    // cover all definitions of one operation together, and reaching a limit exactly is still
    // allowed.
    bytes += compact_json_size(copy);
    if (bytes > kMaxClosureBytes || seen.size() > kMaxClosureDefinitions)
      return fail("The input schema reference closure exceeds its size limit.");
    definitions[name] = std::move(copy);
  }
  if (!definitions.empty()) schema["$defs"] = std::move(definitions);
  return ok();
}

bool is_file_schema(const OrderedJson& schema) {
  return member_equals(schema, "format", "binary") || member_equals(schema, "type", "file");
}

// Replaces the file fields of a form with the upload object, since a JSON argument cannot hold raw
// bytes. A string property with format "binary" becomes upload_schema(), and an array of such
// strings becomes an array of uploads. Other properties stay as written, references included, for
// localise_references to handle later.
Result<OrderedJson> multipart_schema(const OrderedJson& media, const OrderedJson& document) {
  const OrderedJson* written = member(media, "schema");
  // Stands in for a missing schema and needs a name of its own, because the resolver may return
  // the address of the value it was given.
  const OrderedJson none;
  auto resolved = resolve_body_schema_ref(written != nullptr ? *written : none, document);
  if (!resolved) return std::move(resolved).error();
  OrderedJson schema = **resolved;
  if (!schema.is_object()) return schema;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return schema;
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    OrderedJson& property = it.value();
    auto target = resolve_body_schema_ref(property, document);
    if (!target) return std::move(target).error();
    if (is_file_schema(**target)) {
      property = upload_schema();
    } else if (member_equals(**target, "type", "array")) {
      const OrderedJson* items_written = member(**target, "items");
      auto items = resolve_body_schema_ref(items_written != nullptr ? *items_written : none, document);
      if (!items) return std::move(items).error();
      if (is_file_schema(**items)) property = array_schema(upload_schema());
    }
  }
  return schema;
}

// Expects a non-empty object, as the last line takes its first key. The preferred names must match
// exactly: with "application/json; charset=utf-8" beside "multipart/form-data" the form wins,
// since the JSON key is only recognised in the second pass.
std::string choose_media_type(const OrderedJson& content) {
  for (const char* preferred : {"application/json", "application/x-www-form-urlencoded", "multipart/form-data"})
    if (content.contains(preferred)) return preferred;
  for (const auto& [key, value] : content.items())
    if (is_json_media_type(key)) return key;
  return content.begin().key();
}

struct Building {
  OrderedJson properties = OrderedJson::object();
  OrderedJson required = OrderedJson::array();
};

Result<void> add_request_body(const OrderedJson& written, const OrderedJson& document, ApiOperation& op,
                              Building& b) {
  // Resolving returns a copy that owns the body, and `content` and `media` below point into it, so
  // they are valid only inside this function.
  auto body = resolve_parameter(written, document);
  if (!body) return std::move(body).error();
  const OrderedJson* content = member(*body, "content");
  if (content == nullptr || !content->is_object()) return fail("The API body has no content types.");
  if (content->empty()) return fail("The API body has no media types.");
  const std::string key = choose_media_type(*content);
  auto essence = parse_media_type(key);
  if (!essence) return std::move(essence).error();
  const OrderedJson& media = (*content)[key];
  OrderedJson schema;
  // JSON and URL-encoded bodies keep the declared schema as it is; a missing one becomes null.
  if (is_json_media_type(key) || *essence == "application/x-www-form-urlencoded") {
    const OrderedJson* s = member(media, "schema");
    schema = s != nullptr ? *s : OrderedJson(nullptr);
  } else if (*essence == "multipart/form-data") {
    auto s = multipart_schema(media, document);
    if (!s) return std::move(s).error();
    schema = std::move(s).value();
  } else if (essence->starts_with("text/")) {
    schema = OrderedJson{{"type", "string"}, {"description", "Raw UTF-8 request body."}};
  } else {
    schema = OrderedJson{{"type", "string"},
                         {"format", "byte"},
                         {"description", "Base64-encoded request bytes; no local path is read implicitly."}};
  }
  b.properties["body"] = std::move(schema);
  if (key.find('*') != std::string::npos) {
    b.properties["body_content_type"] = OrderedJson{
        {"type", "string"},
        {"description", fmt::format("Concrete content type matching {}, for example image/png for image/*.", key)}};
    b.required.push_back("body_content_type");
  }
  op.content_type = key;
  const OrderedJson* encoding = member(media, "encoding");
  op.encoding = encoding != nullptr ? *encoding : OrderedJson(nullptr);
  const OrderedJson* required = member(*body, "required");
  // Only recorded here. read_operation adds "body" to the required list once, whether the body
  // came from a request body or from a parameter.
  op.body_required = required != nullptr && required->is_boolean() && required->get<bool>();
  return ok();
}

Result<void> add_parameter(const OrderedJson& written, const OrderedJson& document, ApiOperation& op, Building& b) {
  auto p = resolve_parameter(written, document);
  if (!p) return std::move(p).error();
  const std::string name = text_member(*p, "name");
  const std::string location = text_member(*p, "in");
  if (name.empty()) return fail("An API parameter is missing its name.");
  const OrderedJson* flag = member(*p, "required");
  // A path parameter is required whatever its flag says, because the address cannot be built
  // without it.
  const bool required = (flag != nullptr && flag->is_boolean() && flag->get<bool>()) || location == "path";
  // Swagger 2.0 describes the body as a parameter. It becomes the "body" argument, is treated as
  // JSON and does not enter op.parameters.
  if (location == "body") {
    const OrderedJson* schema = member(*p, "schema");
    b.properties["body"] = schema != nullptr ? *schema : OrderedJson(nullptr);
    op.content_type = "application/json";
    op.body_required = required;
    return ok();
  }
  if (location != "path" && location != "query" && location != "header" && location != "cookie" &&
      location != "formData")
    return fail("An API parameter has an unsupported location.");
  OrderedJson schema;
  if (const OrderedJson* s = member(*p, "schema")) {
    schema = *s;
  } else {
    // Without a "schema" member the type keywords sit on the parameter itself, so it serves as the
    // schema once its own fields are removed: {"name": "limit", "in": "query", "type": "integer"}
    // leaves {"type": "integer"}.
    schema = *p;
    for (const char* own : {"name", "in", "required", "collectionFormat"}) schema.erase(own);
  }
  // The location prefix keeps parameters with the same name apart: "id" in the path and in the
  // query become "path_id" and "query_id".
  const std::string key = location + "_" + name;
  b.properties[key] = std::move(schema);
  if (required) b.required.push_back(key);
  ApiParameter parameter;
  parameter.name = name;
  parameter.location = location;
  const OrderedJson* style = member(*p, "style");
  parameter.style = style != nullptr && style->is_string() ? style->get<std::string>()
                    : location == "query"                  ? "form"
                                                           : "simple";
  const OrderedJson* explode = member(*p, "explode");
  parameter.explode = explode != nullptr && explode->is_boolean() ? explode->get<bool>() : location == "query";
  parameter.required = required;
  op.parameters.push_back(std::move(parameter));
  return ok();
}

Result<ApiOperation> read_operation(const std::string& path, const OrderedJson& item, const char* method,
                                    const char* upper, const OrderedJson& written, const OrderedJson& document) {
  auto resolved = resolve_operation_ref(written, document);
  if (!resolved) return std::move(resolved).error();
  const OrderedJson& value = **resolved;
  ApiOperation op;
  op.method = upper;
  op.path = path;
  op.encoding = nullptr;
  const OrderedJson* operation_id = member(value, "operationId");
  // Without an operationId the lower-case method and the path identify the operation, as in "get
  // /pets".
  op.id = operation_id != nullptr && operation_id->is_string() ? operation_id->get<std::string>()
                                                              : fmt::format("{} {}", method, path);
  const OrderedJson* summary = member(value, "summary");
  const OrderedJson* description = member(value, "description");
  op.description = summary != nullptr && summary->is_string()             ? operation_description(summary->get<std::string>())
                   : description != nullptr && description->is_string() ? operation_description(description->get<std::string>())
                                                                         : "API operation";

  std::vector<const OrderedJson*> list;
  if (const OrderedJson* shared = member(item, "parameters"); shared != nullptr && shared->is_array())
    for (const auto& p : *shared) list.push_back(&p);
  if (const OrderedJson* own = member(value, "parameters"); own != nullptr && own->is_array()) {
    for (const auto& p : *own) {
      // An operation's own parameter replaces the path's parameter with the same name and location
      // and goes to the end of the list. Earlier own entries are in the list too, so the last of
      // two duplicates wins.
      std::erase_if(list, [&](const OrderedJson* e) { return same_parameter(*e, p, document); });
      list.push_back(&p);
    }
  }
  Building b;
  for (const OrderedJson* p : list)
    if (auto r = add_parameter(*p, document, op, b); !r) return std::move(r).error();
  // Comes after the parameters, so if a document has both a body parameter and a request body, the
  // latter's schema, content type and required flag replace the former's.
  if (const OrderedJson* body = member(value, "requestBody"))
    if (auto r = add_request_body(*body, document, op, b); !r) return std::move(r).error();
  if (op.body_required) b.required.push_back("body");

  // Four members are set below, and the fifth place is for "$defs".
  op.input_schema = object_with_room(5);
  op.input_schema["type"] = "object";
  op.input_schema["properties"] = std::move(b.properties);
  op.input_schema["required"] = std::move(b.required);
  op.input_schema["additionalProperties"] = false;
  // Has to be last, when parameters and body are all in the schema, since a reference added
  // afterwards would still point into the API document.
  if (auto r = localise_references(op.input_schema, document); !r) return std::move(r).error();
  return op;
}

std::size_t string_size(const std::string& s) {
  std::size_t n = 2;
  // The unsigned type matters: as a negative char, a UTF-8 byte above 0x7F would fall under 0x20
  // and count as 6 instead of 1.
  for (unsigned char c : s) {
    switch (c) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': n += 2; break;
      default: n += c < 0x20 ? 6 : 1;
    }
  }
  return n;
}

}  // namespace

// Walks the document one token at a time and returns the place found, or null when a step does not
// exist. "/paths/~1pets/get" visits "paths", "/pets" and "get". A trailing "/" adds an empty
// token, which is looked up as an empty key.
const OrderedJson* resolve_json_pointer(const OrderedJson& document, std::string_view pointer) {
  const OrderedJson* at = &document;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = pointer.find('/', start);
    std::string_view raw = pointer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are decoded in one pass, so "~01" becomes "~1". Two replacements in sequence
      // could turn it into "/".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Eighteen digits at most fit a 64-bit index without overflow. Leading zeros are refused, so
      // "0" is an index and "01" is not.
      if (token.empty() || token.size() > 18 || (token.size() > 1 && token.front() == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return at;
    start = end + 1;
  }
}

Result<const OrderedJson*> resolve_operation_ref(const OrderedJson& value, const OrderedJson& document) {
  return follow_chain(value, document, kOperationChain);
}

Result<const OrderedJson*> resolve_body_schema_ref(const OrderedJson& value, const OrderedJson& document) {
  return follow_chain(value, document, kBodyChain);
}

// Returns a copy of the target in which the members written beside the reference win: a reference
// to an optional parameter with "required": true next to it gives a required one. Members beside a
// further reference along the chain are not merged.
Result<OrderedJson> resolve_parameter(const OrderedJson& value, const OrderedJson& document) {
  auto target = resolve_operation_ref(value, document);
  if (!target) return std::move(target).error();
  OrderedJson copy = **target;
  // The address comparison tells whether a reference was followed at all; if not, the copy is
  // already complete.
  if (copy.is_object() && value.is_object() && *target != &value)
    for (const auto& [key, v] : value.items())
      if (key != "$ref") copy[key] = v;
  return copy;
}

Result<std::string> parse_media_type(std::string_view text) {
  // Covers the whole text, including the part after ";" that is cut off below, so a line break in
  // a parameter is refused too. add_request_body keeps the full text as the content type.
  for (unsigned char c : text)
    if ((c < 32 && c != '\t') || c == 127) return fail("Invalid request content type.");
  const auto invalid = [] { return fail("Invalid request media type."); };
  if (text.size() > 200) return invalid();
  // Parameters, outer blanks and letter case are dropped: "Application/JSON; charset=utf-8" gives
  // "application/json".
  std::string_view essence = text.substr(0, text.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  std::string lower;
  for (char c : essence) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t slash = lower.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == lower.size()) return invalid();
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (i == slash) continue;
    const char c = lower[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         std::string_view("!#$&^_.+-*").find(c) != std::string_view::npos;
    if (!allowed) return invalid();
  }
  return lower;
}

bool is_json_media_type(std::string_view text) {
  auto essence = parse_media_type(text);
  // The suffix rule takes in types such as "application/problem+json". Text that does not parse is
  // simply not JSON.
  return essence && (*essence == "application/json" || essence->ends_with("+json"));
}

OrderedJson upload_schema() {
  OrderedJson properties = OrderedJson::object();
  properties["data"] = {{"type", "string"}, {"format", "byte"}, {"description", "Base64-encoded file bytes."}};
  properties["filename"] = {{"type", "string"}, {"description", "Optional wire filename; defaults to upload."}};
  properties["content_type"] = {{"type", "string"},
                                {"description", "Optional concrete MIME type compatible with the declared part type."}};
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["x-quonvelli-file"] = true;
  schema["description"] = "Explicit upload bytes and optional wire metadata. No local path is opened.";
  schema["properties"] = std::move(properties);
  schema["required"] = OrderedJson::array({"data"});
  schema["additionalProperties"] = false;
  return schema;
}

OrderedJson object_with_room(std::size_t members) {
  OrderedJson object = OrderedJson::object();
  // Only capacity is set aside and the object stays empty. The members are held in one block that
  // would otherwise be moved as it grows.
  object.get_ptr<OrderedJson::object_t*>()->reserve(members);
  return object;
}

OrderedJson array_schema(OrderedJson items) {
  OrderedJson schema = object_with_room(2);
  schema["type"] = "array";
  schema["items"] = std::move(items);
  return schema;
}

std::string operation_description(std::string_view text) { return cut_chars(text, kMaxDescriptionChars); }

// Gives the length of the compact text without building it, except for numbers. For {"a":[1,true]}
// the array takes 2 + 1 + 1 + 4 = 8, and the object 2 + 3 + 1 + 8 = 14.
std::size_t compact_json_size(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& [key, child] : value.items()) n += string_size(key) + 1 + compact_json_size(child);
      return n;
    }
    case OrderedJson::value_t::array: {
      std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& child : value) n += compact_json_size(child);
      return n;
    }
    case OrderedJson::value_t::string: return string_size(value.get_ref<const std::string&>());
    case OrderedJson::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case OrderedJson::value_t::null: return 4;
    default: return value.dump().size();
  }
}

Result<std::vector<ApiOperation>> read_openapi_operations(const OrderedJson& document) {
  const OrderedJson* openapi = member(document, "openapi");
  // Any text is accepted as the "openapi" version, whereas "swagger" has to be exactly "2.0".
  if (!document.is_object() || !((openapi != nullptr && openapi->is_string()) || member_equals(document, "swagger", "2.0")))
    return fail("Import an OpenAPI or Swagger API description.");
  const OrderedJson* paths = member(document, "paths");
  if (paths == nullptr || !paths->is_object()) return fail("The API description has no paths.");
  std::vector<ApiOperation> operations;
  for (const auto& [path, written] : paths->items()) {
    auto item = resolve_operation_ref(written, document);
    if (!item) return std::move(item).error();
    // An entry under "paths" that is not an object, such as an extension holding plain text, is
    // passed over without a fault.
    if (!(*item)->is_object()) continue;
    for (const auto& [method, upper] : kMethods) {
      const OrderedJson* value = member(**item, method);
      if (value == nullptr) continue;
      auto op = read_operation(path, **item, method, upper, *value, document);
      if (!op) return std::move(op).error();
      operations.push_back(std::move(op).value());
    }
  }
  if (operations.empty()) return fail("The API description exposes no operations.");
  return operations;
}

}  // namespace qv::connectors
