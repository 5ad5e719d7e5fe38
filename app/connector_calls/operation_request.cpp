/*
 * Builds a request in stages, and any stage can end it with a sentence: the arguments are checked
 * against the schema, the base address is checked, the path is filled in and joined to it, then
 * query, headers and body are placed. Parameters are looked up under their location and name
 * joined by an underscore, so a query parameter `limit` is read from `query_limit`. GraphQL
 * operations leave after the address check and carry their arguments in a JSON body. The approval
 * decision is independent of the building and shares no state with it.
 */
#include "app/connector_calls/operation_request.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "app/approvals/google_input.h"
#include "app/connectors/connector_google.h"
#include "app/connectors/connector_listing.h"
#include "app/connectors/graphql_request.h"
#include "app/connectors/request_body.h"
#include "app/core/text.h"
#include "app/http/url.h"

namespace qv::connector_calls {
namespace {

using connectors::ApiConnection;
using connectors::ApiOperation;
using connectors::ApiParameter;

constexpr std::string_view kOwnedHeaders = "Authentication and routing headers are owned by the backend.";

// RFC 9110 token characters: header names and methods.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The view leaves out the literal's terminating zero, so a NUL byte is not found in the list
    // and is refused like a space or a colon.
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// Control characters are refused so that a CR or LF in an argument cannot begin another header
// line. Tab, bytes from 0x80 up and the empty text pass.
bool is_header_value(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Routing, framing and credential headers; the connection's own credential header besides.
bool is_reserved_header(std::string_view name, const ApiConnection& connection) {
  static constexpr std::string_view reserved[] = {"host", "cookie", "authorization", "proxy-authorization",
                                                   "content-length", "transfer-encoding", "connection"};
  // The list is in lower case, so the name must be lowered before the lookup; "Host" would not
  // match otherwise.
  const std::string low = ascii_lower(name);
  if (std::find(std::begin(reserved), std::end(reserved), low) != std::end(reserved)) return true;
  return !connection.auth_name.empty() && ascii_iequals(name, connection.auth_name);
}

bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

// Compares whole segments between slashes: "a/../b" and a trailing "/.." are found, while "a..b"
// and "..." are ordinary names.
bool has_dot_segment(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (is_dot_segment(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Encodes each segment on its own and puts the slashes back, so "a b/c?d" becomes "a%20b/c%3Fd".
// Empty segments are kept, which preserves leading, doubled and trailing slashes.
std::string encode_keeping_slashes(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    out += percent_encode_unreserved(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// Must pass before anything is built, because the later steps look up only the names they know and
// would silently drop a stray argument. Apart from the field check for the two kinds below, it
// looks at names and presence, not at value types.
Result<void> check_arguments(const ApiOperation& operation, const ApiConnection& connection, const OrderedJson& args) {
  if (connection.kind == "google" || connection.kind == "discovery") {
    // The input's fields are checked in the order they were given.
    if (auto checked = approvals::google_input_check(operation.input_schema, args, 0); !checked) return checked;
  }
  const OrderedJson& schema = operation.input_schema;
  const OrderedJson* properties = nullptr;
  if (schema.is_object())
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) properties = &*it;
  if (properties == nullptr) return fail("The tool schema is invalid.");
  if (!args.is_object()) return fail("Tool arguments must be an object.");
  for (const auto& [key, value] : args.items())
    if (!properties->contains(key)) return fail("The tool received an unknown argument. No request was sent.");
  // A null counts as missing for a required argument. An optional argument given as null passes
  // and is handed on like any other value.
  if (auto required = schema.find("required"); required != schema.end() && required->is_array())
    for (const auto& name : *required) {
      if (!name.is_string()) continue;
      auto it = args.find(name.get<std::string>());
      if (it == args.end() || it->is_null())
        return fail(fmt::format("Missing required argument {}. No request was sent.", name.get<std::string>()));
    }
  return ok();
}

// Each path parameter needs its argument here, whether or not the schema lists it as required. For
// example "/v1/{+name}/items/{id}" with `path_name` "a/b" and `path_id` "x/y" becomes
// "/v1/a/b/items/x%2Fy": the "+" form keeps slashes, the plain form encodes them.
Result<std::string> fill_path(const ApiOperation& operation, const OrderedJson& args) {
  std::string path = operation.path;
  for (const ApiParameter& p : operation.parameters) {
    if (p.location != "path") continue;
    auto it = args.find("path_" + p.name);
    if (it == args.end()) return fail("A required path parameter is missing.");
    const std::string text = connectors::value_to_text(*it);
    const std::string reserved = "{+" + p.name + "}";
    const std::string simple = "{" + p.name + "}";
    const bool has_reserved = path.find(reserved) != std::string::npos;
    const bool has_simple = path.find(simple) != std::string::npos;
    // Percent-encoding leaves dots as they are, so a value of ".." would survive it and be
    // resolved as a step up the path. The plain form needs only the whole value checked, since its
    // slashes are encoded; the "+" form needs every segment checked.
    if (((has_reserved || has_simple) && is_dot_segment(text)) || (has_reserved && has_dot_segment(text)))
      return fail("Resource names cannot contain dot path segments. No request was sent.");
    if (has_reserved) replace_every(path, reserved, encode_keeping_slashes(text));
    // Braces inside a value come out as "%7B" and "%7D", so a value cannot pose as a placeholder
    // for a later parameter, and the brace test after the loop sees only what is left of the
    // template.
    replace_every(path, simple, percent_encode_unreserved(text));
  }
  if (path.find_first_of("{}") != std::string::npos) return fail("The API path has unresolved parameters.");
  return path;
}

// Hosts are compared without case and ports after filling in the scheme's default, so an address
// with the default port written out equals the one without it.
bool same_origin(const http::Url& a, const http::Url& b) {
  return a.scheme == b.scheme && ascii_lower(a.host) == ascii_lower(b.host) && a.port_or_default() == b.port_or_default();
}

Result<http::Url> operation_url(const http::Url& configured, std::string_view path) {
  std::string base = configured.text;
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto url = http::parse_web_url(base + "/" + std::string(path));
  if (!url) return fail("The operation URL is invalid.");
  if (!same_origin(*url, configured)) return fail("The operation changed its configured origin. No request was sent.");
  return std::move(*url);
}

// The query pairs and headers of the parameters given, in the operation's order.
struct Placed {
  // A list and not a map, since an exploded array repeats its name and the order has to hold.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<http::HttpHeader> headers;
};

Result<void> place_parameter(const ApiParameter& p, const OrderedJson& value, const ApiConnection& connection,
                             Placed& out) {
  if (p.location == "query") {
    // The credential of "query" connections travels under that name, added after approval.
    if (connection.auth == "query" && ascii_iequals(p.name, connection.auth_name))
      return fail(std::string(kOwnedHeaders));
    // An exploded array gives one pair per item under the same name, so an empty array adds
    // nothing to the query.
    if (value.is_array() && p.explode) {
      for (const auto& item : value) out.query.emplace_back(p.name, connectors::value_to_text(item));
    } else if (value.is_array()) {
      // Otherwise the items share one pair, separated by commas. An empty array still yields the
      // name with an empty value, unlike the exploded form.
      std::string joined;
      bool first = true;
      for (const auto& item : value) {
        if (!first) joined += ',';
        first = false;
        joined += connectors::value_to_text(item);
      }
      out.query.emplace_back(p.name, std::move(joined));
    } else {
      out.query.emplace_back(p.name, connectors::value_to_text(value));
    }
    return ok();
  }
  if (p.location == "header") {
    // Name and value are both checked before anything is stored, so a refused header leaves `out`
    // unchanged.
    if (!is_token(p.name)) return fail("Invalid API header name.");
    if (is_reserved_header(p.name, connection)) return fail(std::string(kOwnedHeaders));
    std::string text = connectors::value_to_text(value);
    if (!is_header_value(text)) return fail("Invalid API header value.");
    // Header names ignore case, so "X-Mode" and "x-mode" are one header: the later value replaces
    // the earlier one, under the spelling that came first.
    auto same = std::find_if(out.headers.begin(), out.headers.end(),
                             [&](const http::HttpHeader& h) { return ascii_iequals(h.name, p.name); });
    if (same != out.headers.end())
      same->value = std::move(text);
    else
      out.headers.push_back({p.name, std::move(text)});
    return ok();
  }
  if (p.location == "cookie" || p.location == "formData")
    return fail("This parameter serialization is not implemented yet. No request was sent.");
  // Path parameters come through here too, already used by fill_path, and need nothing more. Other
  // locations are passed over without an error.
  return ok();
}

// Adds the pairs to whatever query the URL already has: "/a" gets "?x=1", "/a?k=1" gets "&x=1",
// and "/a?" gets just "x=1".
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return url;
  std::string fragment;
  // A query written after "#" would belong to the fragment and not be sent, so the fragment is cut
  // off first and put back at the end.
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  const std::size_t mark = url.find('?');
  if (mark == std::string::npos)
    url += '?';
  else if (mark + 1 < url.size())
    url += '&';
  url += http::form_encode(pairs);
  return url + fragment;
}

}  // namespace

std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: with a signed char, those from 0x80 up would give a negative index
  // into kHex. UTF-8 is encoded byte by byte, so "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

Result<http::HttpRequest> build_operation_request(const ApiOperation& operation, const ApiConnection& connection,
                                                  const OrderedJson& arguments) {
  if (auto checked = check_arguments(operation, connection, arguments); !checked) return std::move(checked).error();

  std::string base;
  // Google connections take their address from the operation, not from the connection's endpoint,
  // so an operation without one cannot be sent.
  if (connection.kind == "google") {
    if (!operation.destination) return fail("This Google operation has no bound destination.");
    base = *operation.destination;
  } else {
    base = connection.endpoint;
  }
  auto configured = connectors::check_endpoint_url(base, connection.auth != "none");
  if (!configured) return std::move(configured).error();

  // The HTTP method is fixed to POST here, and `operation.method` is not consulted. No path, query
  // or header parameter is placed on this route.
  if (operation.graphql) {
    auto body = connectors::graphql_request_body(operation, arguments, connection.document);
    if (!body) return std::move(body).error();
    http::HttpRequest request;
    request.method = "POST";
    request.url = configured->text;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
    return request;
  }

  auto path = fill_path(operation, arguments);
  if (!path) return std::move(path).error();
  auto url = operation_url(*configured, *path);
  if (!url) return std::move(url).error();

  Placed placed;
  for (const ApiParameter& p : operation.parameters) {
    // An argument that is absent is simply left out; the required ones listed in the schema were
    // already demanded by check_arguments.
    auto it = arguments.find(p.location + "_" + p.name);
    if (it == arguments.end()) continue;
    if (auto r = place_parameter(p, *it, connection, placed); !r) return std::move(r).error();
  }

  // The method comes from the operation's description and goes into the request line, so it must
  // be one plain token without spaces or line breaks.
  if (!is_token(operation.method)) return fail("Invalid API method.");
  http::HttpRequest request;
  request.method = operation.method;
  request.url = with_query(url->text, placed.query);
  request.headers = std::move(placed.headers);

  if (auto body = arguments.find("body"); body != arguments.end()) {
    if (!operation.content_type) return fail("This operation has no request body. No request was sent.");
    std::optional<std::string> concrete;
    // A value that is not a string is ignored, and the encoder then gets no concrete type.
    if (auto c = arguments.find("body_content_type"); c != arguments.end() && c->is_string())
      concrete = c->get<std::string>();
    auto encoded = connectors::encode_request_body(*operation.content_type, operation.encoding, operation.input_schema,
                                                   *body, concrete);
    if (!encoded) return std::move(encoded).error();
    // The encoder returns the content type along with the bytes it describes, so it replaces one
    // set by a header parameter. Two such headers, or one that does not fit the bytes, could make
    // the body unreadable to the server. Without a body, the parameter's header stays.
    std::erase_if(request.headers, [](const http::HttpHeader& h) { return ascii_iequals(h.name, "content-type"); });
    request.headers.push_back({"Content-Type", std::move(encoded->content_type)});
    request.body = std::move(encoded->bytes);
  }
  return request;
}

// `settings` is taken by value, so the change to "always" never reaches the caller's settings.
// This function only separates asking from not asking; it refuses nothing.
ApprovalNeed approval_needed(const std::map<std::string, std::string>& policies, const ApiOperation& operation,
                             settings::Settings settings) {
  if (connectors::operation_policy(policies, operation) == "ask" || connectors::requires_explicit_approval(operation))
    return ApprovalNeed{std::move(settings), true};
  settings.approval_policy = settings::ApprovalPolicy::always;
  return ApprovalNeed{std::move(settings), false};
}

}  // namespace qv::connector_calls
