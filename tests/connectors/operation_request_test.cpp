// Web-API operations built into requests: path values in their simple and reserved forms,
// the URL kept on the configured origin, query pairs, header parameters that may not carry
// routing, framing or the credential, bodies, and the choice whether the person is asked.
#include "app/connector_calls/operation_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::connector_calls {
namespace {

using connectors::ApiConnection;
using connectors::ApiOperation;
using connectors::ApiParameter;

// Exercises build_operation_request and approval_needed with hand-made inputs. The connection,
// operation and param helpers make small defaults, and a test changes the fields it cares about,
// then compares the built URL, method, headers and body, or the exact error message. Argument keys
// join a parameter's location and name with an underscore, so path_id feeds the path parameter id.
// The tables run their rows through one loop, in which the expected value also tells whether
// building should succeed. The tests share only constants and these helpers, so they do not depend
// on their order.
ApiConnection connection(std::string auth = "bearer", std::string auth_name = "") {
  ApiConnection c;
  c.id = "0123456789abcdef0123456789abcdef";
  c.name = "Tracker";
  c.kind = "openapi";
  c.endpoint = "https://api.example.com/v1/";
  c.enabled = true;
  // An empty document is enough while a test hands its operation over directly; the GraphQL test
  // replaces it with a schema.
  c.document = OrderedJson::object();
  c.auth = std::move(auth);
  c.auth_name = std::move(auth_name);
  return c;
}

// An operation whose schema declares every argument its parameters key, and "body".
ApiOperation operation(std::string method, std::string path, std::vector<ApiParameter> parameters) {
  ApiOperation op;
  op.id = "op";
  op.method = std::move(method);
  op.path = std::move(path);
  OrderedJson properties = OrderedJson::object();
  // The key must match the one the arguments use. A query parameter "tags" is declared as
  // "query_tags"; without this entry the argument would be refused as unknown before its parameter
  // is looked at.
  for (const auto& p : parameters) properties[p.location + "_" + p.name] = OrderedJson::object();
  // Declared for operations without a content type too, so a supplied body gets past the
  // unknown-argument check and reaches the error about an operation that has no request body.
  properties["body"] = OrderedJson::object();
  properties["body_content_type"] = OrderedJson::object();
  op.input_schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // Moved last because the loop above still reads the parameters.
  op.parameters = std::move(parameters);
  return op;
}

// Array parameters are joined into one value unless a case passes explode as true, which gives one
// query pair per item.
ApiParameter param(std::string location, std::string name, bool explode = false) {
  ApiParameter p;
  p.location = std::move(location);
  p.name = std::move(name);
  p.explode = explode;
  return p;
}

// The same text is expected for a reserved header, for the connection's own auth_name and for a
// credential's query name, so callers cannot tell from the message which rule refused them.
constexpr std::string_view kOwned = "Authentication and routing headers are owned by the backend.";
// Shared by the simple and the reserved path forms. The text promises that nothing was sent, so
// the check has to fail the building itself.
constexpr std::string_view kDots = "Resource names cannot contain dot path segments. No request was sent.";

// One row of the URL table. The arguments stay JSON text and are parsed in the loop, which lets a
// row supply something other than an object, such as [1].
struct UrlCase {
  std::string why;
  ApiOperation op;
  std::string arguments;
  std::string url_or_error;  // a URL when the building succeeds
};

// Path values and query values are encoded differently, and the rows pin both: a space becomes %20
// in a path but + in a query, as in "x y" to x%20y and "b c" to b+c. A slash is escaped by {name}
// and kept by {+name}. The rows on //, a backslash and @ check that an operation path is appended
// to the endpoint and cannot replace its host.
TEST(OperationRequests, PathsAndQueriesMakeTheUrlOnTheConfiguredOrigin) {
  const auto path = [](std::string name) { return param("path", std::move(name)); };
  // Dot checks work on whole segments, not on characters: "a..b" is accepted as an ordinary name,
  // while "..", "a/." and "projects/../x" are refused. Values that are not strings become text
  // first, so 42 stays 42 and {"a": 1} loses its space before it is encoded as %7B%22a%22%3A1%7D.
  const std::vector<UrlCase> cases = {
      {"{name} encodes slashes and spaces", operation("GET", "/files/{id}", {path("id")}), R"({"path_id":"a/b c"})",
       "https://api.example.com/v1/files/a%2Fb%20c"},
      {"{+name} keeps its slashes", operation("GET", "/{+name}", {path("name")}),
       R"({"path_name":"projects/p1/items/x y"})", "https://api.example.com/v1/projects/p1/items/x%20y"},
      {"{+name} refuses a dot segment inside", operation("GET", "/{+name}", {path("name")}),
       R"({"path_name":"projects/../x"})", std::string(kDots)},
      {"{+name} refuses a trailing dot segment", operation("GET", "/{+name}", {path("name")}),
       R"({"path_name":"a/."})", std::string(kDots)},
      {"{name} refuses ..", operation("GET", "/files/{id}", {path("id")}), R"({"path_id":".."})", std::string(kDots)},
      {"{+name} refuses .", operation("GET", "/{+name}", {path("name")}), R"({"path_name":"."})", std::string(kDots)},
      {"{name} takes a dotted name that is no segment", operation("GET", "/files/{id}", {path("id")}),
       R"({"path_id":"a..b"})", "https://api.example.com/v1/files/a..b"},
      {"a number is its text", operation("GET", "/files/{id}", {path("id")}), R"({"path_id":42})",
       "https://api.example.com/v1/files/42"},
      {"an object is its compact JSON, encoded", operation("GET", "/files/{id}", {path("id")}),
       R"({"path_id":{"a": 1}})", "https://api.example.com/v1/files/%7B%22a%22%3A1%7D"},
      {"every placeholder of the name is filled", operation("GET", "/{id}/copy/{id}", {path("id")}),
       R"({"path_id":"x"})", "https://api.example.com/v1/x/copy/x"},
      {"a declared parameter the template lacks leaves the path", operation("GET", "/files", {path("id")}),
       R"({"path_id":"x"})", "https://api.example.com/v1/files"},
      {"and still needs its argument", operation("GET", "/files", {path("id")}), R"({})",
       "A required path parameter is missing."},
      {"a placeholder without a parameter", operation("GET", "/files/{other}", {path("id")}), R"({"path_id":"x"})",
       "The API path has unresolved parameters."},
      {"a leading // stays on the host", operation("GET", "//evil.example.com/x", {}), R"({})",
       "https://api.example.com/v1/evil.example.com/x"},
      {"a backslash stays on the host", operation("GET", "\\\\evil.example.com/x", {}), R"({})",
       "https://api.example.com/v1/\\\\evil.example.com/x"},
      {"a user-info mark stays in the path", operation("GET", "@evil.example.com/x", {}), R"({})",
       "https://api.example.com/v1/@evil.example.com/x"},
      {"exploded array: one pair per item", operation("GET", "/q", {param("query", "tags", true)}),
       R"({"query_tags":["a","b c"]})", "https://api.example.com/v1/q?tags=a&tags=b+c"},
      {"array not exploded: items joined by a form-encoded comma", operation("GET", "/q", {param("query", "tags")}),
       R"({"query_tags":["a","b"]})", "https://api.example.com/v1/q?tags=a%2Cb"},
      {"an empty exploded array adds nothing", operation("GET", "/q", {param("query", "tags", true)}),
       R"({"query_tags":[]})", "https://api.example.com/v1/q"},
      {"an empty array not exploded adds an empty value", operation("GET", "/q", {param("query", "tags")}),
       R"({"query_tags":[]})", "https://api.example.com/v1/q?tags="},
      {"query pairs keep the parameter order", operation("GET", "/q", {param("query", "b"), param("query", "a")}),
       R"({"query_a":true,"query_b":{"x":null}})", "https://api.example.com/v1/q?b=%7B%22x%22%3Anull%7D&a=true"},
      {"a cookie parameter not supplied is no error", operation("GET", "/q", {param("cookie", "sid")}), R"({})",
       "https://api.example.com/v1/q"},
      {"a supplied cookie parameter is refused", operation("GET", "/q", {param("cookie", "sid")}),
       R"({"cookie_sid":"x"})", "This parameter serialization is not implemented yet. No request was sent."},
      {"an undeclared argument is refused first", operation("GET", "/files/{id}", {path("id")}),
       R"({"query_limit":5})", "The tool received an unknown argument. No request was sent."},
      {"arguments must be an object", operation("GET", "/q", {}), R"([1])", "Tool arguments must be an object."},
      {"an invalid method", operation("GE T", "/q", {}), R"({})", "Invalid API method."},
  };
  for (const auto& c : cases) {
    // The row's description is attached to a failure, since all rows report from the same source
    // lines.
    SCOPED_TRACE(c.why);
    auto built = build_operation_request(c.op, connection(), OrderedJson::parse(c.arguments));
    if (c.url_or_error.starts_with("https://")) {
      // ASSERT rather than EXPECT, because the lines below read the request inside the result,
      // which exists only on success.
      ASSERT_TRUE(built) << built.error().message;
      EXPECT_EQ(built->url, c.url_or_error);
      // For these operations the method is passed on unchanged; the GraphQL test further down
      // covers one that is rewritten.
      EXPECT_EQ(built->method, c.op.method);
    } else {
      // On an unexpected success the URL is printed, which shows what a row that should be refused
      // would have requested.
      ASSERT_FALSE(built) << built->url;
      EXPECT_EQ(built.error().message, c.url_or_error);
    }
  }
}

// Names are compared without regard to case, so HOST and transfer-ENCODING are refused like their
// usual spellings. The connection's auth_name is reserved as a header under both header and bearer
// auth, but as a query name only when auth is "query": api_key is refused there and accepted under
// header auth.
TEST(OperationRequests, HeadersThatCarryRoutingFramingOrTheCredentialAreRefused) {
  // Each row carries its own connection, because whether a name is reserved depends on auth and
  // auth_name as well as on the parameter.
  struct Case {
    std::string why;
    ApiConnection conn;
    ApiParameter p;
    std::string value;
    std::string error;  // empty: the header is set
  };
  // The value rows separate control characters: a line break and DEL are refused, while a tab
  // passes. The name "Bad Header" fails because a space is not allowed in a header token.
  const std::vector<Case> cases = {
      {"Authorization", connection(), param("header", "Authorization"), "x", std::string(kOwned)},
      {"HOST in capitals", connection(), param("header", "HOST"), "x", std::string(kOwned)},
      {"Cookie", connection(), param("header", "Cookie"), "x", std::string(kOwned)},
      {"Proxy-Authorization", connection(), param("header", "proxy-authorization"), "x", std::string(kOwned)},
      {"Content-Length", connection(), param("header", "Content-Length"), "5", std::string(kOwned)},
      {"Transfer-Encoding", connection(), param("header", "transfer-ENCODING"), "chunked", std::string(kOwned)},
      {"Connection", connection(), param("header", "Connection"), "close", std::string(kOwned)},
      {"the connection's own header in another case", connection("header", "X-Api-Key"), param("header", "x-api-KEY"),
       "x", std::string(kOwned)},
      {"the authName of a bearer connection too", connection("bearer", "X-Api-Key"), param("header", "X-API-KEY"),
       "x", std::string(kOwned)},
      {"a name that is no token", connection(), param("header", "Bad Header"), "x", "Invalid API header name."},
      {"a value with a line break", connection(), param("header", "X-Trace"), "a\nb", "Invalid API header value."},
      {"a value with DEL", connection(), param("header", "X-Trace"), "a\x7f", "Invalid API header value."},
      {"a tab is a valid value", connection(), param("header", "X-Trace"), "a\tb", ""},
      {"the credential's query name", connection("query", "api_key"), param("query", "API_Key"), "x",
       std::string(kOwned)},
      {"the same query name under header auth", connection("header", "api_key"), param("query", "api_key"), "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const ApiOperation op = operation("GET", "/q", {c.p});
    // A braced list holding one pair whose first item is a string becomes a JSON object, here for
    // example {"header_X-Trace": "a\tb"}. The key is built just as operation() declares it, so the
    // row reaches the header or query rule instead of the unknown-argument check.
    OrderedJson args = {{c.p.location + "_" + c.p.name, c.value}};
    auto built = build_operation_request(op, c.conn, args);
    if (c.error.empty()) {
      // For an accepted row only success is checked; the next test compares the resulting headers
      // themselves.
      ASSERT_TRUE(built) << built.error().message;
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message, c.error);
    }
  }
}

TEST(OperationRequests, HeaderParametersAreSetAndALaterOneOfTheSameNameWins) {
  // Two of the three names differ only in case, which makes them one HTTP header. Their argument
  // keys still differ, as header_X-Trace and header_x-trace, so both values arrive.
  const ApiOperation op = operation("GET", "/q", {param("header", "X-Trace"), param("header", "x-trace"),
                                                  param("header", "X-Other")});
  auto built = build_operation_request(op, connection(),
                                       OrderedJson::parse(R"({"header_X-Trace":"a","header_x-trace":7,"header_X-Other":"o"})"));
  ASSERT_TRUE(built) << built.error().message;
  // The later parameter replaces the value in place: the entry keeps the first position and the
  // first spelling, X-Trace, while its value becomes 7, the number turned into text. Appending
  // instead would send the header twice.
  const std::vector<http::HttpHeader> expected = {{"X-Trace", "7"}, {"X-Other", "o"}};
  EXPECT_EQ(built->headers, expected);
  EXPECT_TRUE(built->body.empty());
}

// A body depends on two things: the operation must have a content_type, and the arguments must
// contain the key "body". The cases vary one at a time, and the last one has a body but no content
// type.
TEST(OperationRequests, BodiesNeedADeclaredTypeAndAreSentOnlyWhenGiven) {
  ApiOperation with_body = operation("POST", "/items", {});
  with_body.content_type = "application/json";
  auto built = build_operation_request(with_body, connection(), OrderedJson::parse(R"({"body":{"b":1,"a":[true]}})"));
  ASSERT_TRUE(built) << built.error().message;
  // The members come out as b, then a, as they were given. A JSON type that sorts its keys would
  // reorder them and fail this comparison.
  EXPECT_EQ(built->body, R"({"b":1,"a":[true]})");
  EXPECT_EQ(built->headers, (std::vector<http::HttpHeader>{{"Content-Type", "application/json"}}));

  // A null body counts as given: the key is present, so the four characters null are sent. Testing
  // the value instead of the key would drop it.
  auto null_body = build_operation_request(with_body, connection(), OrderedJson::parse(R"({"body":null})"));
  ASSERT_TRUE(null_body) << null_body.error().message;
  EXPECT_EQ(null_body->body, "null");

  // Same operation without the key: the declared type alone must not add a Content-Type header,
  // since there is no body for it to describe.
  auto without = build_operation_request(with_body, connection(), OrderedJson::object());
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_TRUE(without->body.empty());
  EXPECT_TRUE(without->headers.empty());

  ApiOperation wildcard = operation("PUT", "/blob", {});
  // A wildcard cannot be sent as a Content-Type, so the caller names the concrete type through
  // body_content_type.
  wildcard.content_type = "image/*";
  auto typed = build_operation_request(wildcard, connection(),
                                       OrderedJson::parse(R"({"body":"aGk=","body_content_type":"image/png"})"));
  ASSERT_TRUE(typed) << typed.error().message;
  // The argument for this binary type is base64 text, and the body holds the decoded bytes: "aGk="
  // is sent as "hi".
  EXPECT_EQ(typed->body, "hi");
  EXPECT_EQ(typed->headers, (std::vector<http::HttpHeader>{{"Content-Type", "image/png"}}));

  // operation() leaves content_type unset, and that is what makes this POST an operation without a
  // body.
  const ApiOperation no_body = operation("POST", "/items", {});
  EXPECT_EQ(build_operation_request(no_body, connection(), OrderedJson::parse(R"({"body":{}})")).error().message,
            "This operation has no request body. No request was sent.");
}

TEST(OperationRequests, SchemaRequiredArgumentsAndAddressesAreCheckedFirst) {
  ApiOperation op = operation("GET", "/q", {param("query", "limit")});
  // A braced list that is not made of pairs becomes an array, so this is ["query_limit", 5]. The
  // entry that is not a string must not keep the check from naming the missing argument.
  op.input_schema["required"] = {"query_limit", 5};
  // A required argument given as null is treated like one left out: both calls expect the same
  // message.
  EXPECT_EQ(build_operation_request(op, connection(), OrderedJson::parse(R"({"query_limit":null})")).error().message,
            "Missing required argument query_limit. No request was sent.");
  EXPECT_EQ(build_operation_request(op, connection(), OrderedJson::object()).error().message,
            "Missing required argument query_limit. No request was sent.");

  ApiOperation bad_schema = op;
  // The replacement schema has no "properties" at all, so there is nothing to check argument names
  // against, and the operation is refused even though no argument was supplied.
  bad_schema.input_schema = {{"type", "object"}};
  EXPECT_EQ(build_operation_request(bad_schema, connection(), OrderedJson::object()).error().message,
            "The tool schema is invalid.");

  // Loopback HTTP is only for connections that send no credential.
  ApiConnection local = connection();
  // This endpoint has no closing slash, unlike the default one, so the URL expected below also
  // covers the other way of joining: /api and /q give /api/q.
  local.endpoint = "http://127.0.0.1:8080/api";
  const ApiOperation plain = operation("GET", "/q", {});
  // The connection still has the default bearer auth here; changing auth to "none" is the only
  // difference before the call that succeeds.
  EXPECT_FALSE(build_operation_request(plain, local, OrderedJson::object()));
  local.auth = "none";
  auto built = build_operation_request(plain, local, OrderedJson::object());
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->url, "http://127.0.0.1:8080/api/q");

  ApiConnection google = connection();
  // For this kind the address comes from the operation's own destination, not from the
  // connection's endpoint. The endpoint is still set, yet the call fails until a destination is
  // bound.
  google.kind = "google";
  EXPECT_EQ(build_operation_request(plain, google, OrderedJson::object()).error().message,
            "This Google operation has no bound destination.");
  ApiOperation bound = plain;
  bound.destination = "https://gmail.googleapis.com/";
  built = build_operation_request(bound, google, OrderedJson::object());
  ASSERT_TRUE(built) << built.error().message;
  // The host is the destination's, and the api.example.com endpoint left over from connection()
  // has no part in the result.
  EXPECT_EQ(built->url, "https://gmail.googleapis.com/q");

  // The Google input check comes before the schema's own checks.
  ApiConnection discovery = connection();
  discovery.kind = "discovery";
  ApiOperation strict = plain;
  // userId is missing under both checks, so the wording tells which one answered: "Missing
  // required Google input field" here, against "Missing required argument" from the schema's own
  // check.
  strict.input_schema = {{"type", "object"}, {"required", {"userId"}}, {"properties", {{"userId", {{"type", "string"}}}}}};
  EXPECT_EQ(build_operation_request(strict, discovery, OrderedJson::object()).error().message,
            "Missing required Google input field userId. No request was sent.");
}

// The operation has no path, and the endpoint is used as it stands. Its method, GRAPHQL_QUERY,
// only names the kind of operation; the request goes out as a POST with a JSON body.
TEST(OperationRequests, GraphqlOperationsPostToTheEndpointItself) {
  ApiOperation op;
  op.id = "viewer";
  op.method = "GRAPHQL_QUERY";
  op.input_schema = {{"type", "object"}, {"properties", {{"select", {{"type", "string"}}}}}};
  op.graphql = connectors::GraphqlOperation{"query", "viewer", {}, "User"};
  ApiConnection c = connection();
  c.kind = "graphql";
  c.endpoint = "https://api.example.com/graphql";
  // A cut-down introspection result: Query has the field viewer of type User, and User has the
  // field id of type ID. The selection "id" in the arguments refers to that last field.
  c.document = {{"data",
                 {{"__schema",
                   {{"queryType", {{"name", "Query"}}},
                    {"types",
                     {{{"kind", "SCALAR"}, {"name", "ID"}},
                      {{"kind", "OBJECT"},
                       {"name", "Query"},
                       {"fields", {{{"name", "viewer"}, {"args", OrderedJson::array()},
                                    {"type", {{"kind", "OBJECT"}, {"name", "User"}, {"ofType", nullptr}}}}}}},
                      {{"kind", "OBJECT"},
                       {"name", "User"},
                       {"fields", {{{"name", "id"}, {"args", OrderedJson::array()},
                                    {"type", {{"kind", "SCALAR"}, {"name", "ID"}, {"ofType", nullptr}}}}}}}}}}}}}};
  auto built = build_operation_request(op, c, OrderedJson::parse(R"({"select":"id"})"));
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->method, "POST");
  EXPECT_EQ(built->url, "https://api.example.com/graphql");
  EXPECT_EQ(built->headers, (std::vector<http::HttpHeader>{{"Content-Type", "application/json"}}));
  // The body is parsed before it is checked, so the test does not depend on the order of its
  // members or on the layout of the query text.
  const OrderedJson body = OrderedJson::parse(built->body);
  EXPECT_EQ(body["operationName"], "Quonvelli");
  EXPECT_NE(body["query"].get<std::string>().find("viewer"), std::string::npos);
}

TEST(OperationRequests, OnlyAskOrExplicitApprovalAsksThePerson) {
  // The policies are keyed by operation id, the same id the row gives its operation; a key for
  // another id would not apply to it.
  struct Case {
    std::string why;
    std::string method;
    std::string id;
    std::map<std::string, std::string> policies;
    bool ask;
  };
  // A saved policy overrides the default of a read or a write in both directions, with one
  // exception: sendMail asks even though "allow" is saved for it.
  const std::vector<Case> cases = {
      {"a read defaults to allow", "GET", "listItems", {}, false},
      {"a write defaults to ask", "POST", "createItem", {}, true},
      {"a saved allow on a write", "POST", "createItem", {{"createItem", "allow"}}, false},
      {"a saved ask on a read", "GET", "listItems", {{"listItems", "ask"}}, true},
      {"sending mail always asks", "POST", "sendMail", {{"sendMail", "allow"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ApiOperation op = operation(c.method, "/x", {});
    // operation() gives the id "op", which would match none of the saved policies and would not be
    // recognised as sendMail.
    op.id = c.id;
    settings::Settings s;
    // Starting from ask makes the check below meaningful: a result of always can then only come
    // from approval_needed, not from the settings passed in.
    s.approval_policy = settings::ApprovalPolicy::ask;
    const ApprovalNeed need = approval_needed(c.policies, op, s);
    EXPECT_EQ(need.ask, c.ask);
    // The answer is given twice and must agree: when nobody is to be asked, the returned settings
    // carry the policy always, so code that reads only those settings does not ask either.
    EXPECT_EQ(need.settings.approval_policy, c.ask ? settings::ApprovalPolicy::ask : settings::ApprovalPolicy::always);
  }
}

TEST(OperationRequests, PercentEncodingKeepsOnlyUnreservedBytes) {
  // Encoding works on bytes, not characters: é is two bytes in UTF-8 and becomes %C3%A9. The space
  // becomes %20 rather than +, and a literal + becomes %2B.
  EXPECT_EQ(percent_encode_unreserved("aZ09-._~ /+é"), "aZ09-._~%20%2F%2B%C3%A9");
}

}  // namespace
}  // namespace qv::connector_calls
