// Request bodies checked by a real validator: each operation of an OpenAPI description goes
// through a companion's call to Prism's validating mock of the same description, which
// answers 422 to a request its schema rejects. JSON, form, multipart, text and byte bodies;
// a body past the size cap is refused before anything is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "app/connector_calls/operation_request.h"
#include "app/connectors/connectors.h"
#include "app/connectors/request_body.h"
#include "tests/connectors/local_api_rig.h"
#include "tests/connectors/node_server.h"
#include "tests/support/mcp_peers.h"

namespace qv::connector_calls {
namespace {

// Holds the description that serves both sides: the program builds its operations from it, and
// Prism checks the requests that arrive against it. A rig starts Prism, connects a companion to
// its port and sends each call through the usual tool path, so a body that is encoded wrongly
// shows up as a 422. The size and boundary cases call build_operation_request directly where the
// built request itself has to be looked at.
const char* const kDescription = R"({
  "openapi": "3.0.3",
  "info": {"title": "Bodies", "version": "1"},
  "paths": {
    "/json": {"post": {"operationId": "sendJson",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object",
        "required": ["name", "count"], "additionalProperties": false,
        "properties": {"name": {"type": "string"}, "count": {"type": "integer", "minimum": 1}}}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "json"}}}}}}},
    "/form": {"post": {"operationId": "sendForm",
      "requestBody": {"required": true, "content": {"application/x-www-form-urlencoded": {"schema": {"type": "object",
        "required": ["name"], "properties": {"name": {"type": "string"}, "size": {"type": "integer"}}}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "form"}}}}}}},
    "/upload": {"post": {"operationId": "sendUpload",
      "requestBody": {"required": true, "content": {"multipart/form-data": {"schema": {"type": "object",
        "required": ["title", "file"], "properties": {"title": {"type": "string"},
        "file": {"type": "string", "format": "binary"}}}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "upload"}}}}}}},
    "/note": {"post": {"operationId": "sendNote",
      "requestBody": {"required": true, "content": {"text/plain": {"schema": {"type": "string", "minLength": 3}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "text"}}}}}}},
    "/blob": {"put": {"operationId": "sendBlob",
      "requestBody": {"required": true, "content": {"application/octet-stream": {"schema": {"type": "string",
        "format": "binary"}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "bytes"}}}}}}}
  }
})";

// Prism's validating mock of the description, on a port it picks.
connectors::test::NodeServer prism_mock() {
  // Port 0 lets the system choose a free port, and the pattern's capture group reads the chosen
  // one from Prism's output. The description is passed as the file api.json, which the command
  // line refers to through {dir}.
  return connectors::test::NodeServer(test::clients_path("node_modules/@stoplight/prism-cli/dist/index.js"),
                                      {"mock", "-p", "0", "-h", "127.0.0.1", "{dir}/api.json"},
                                      R"(listening on http://127\.0\.0\.1:(\d+))", {{"api.json", kDescription}});
}

// Prism must be declared before the API, whose address needs its port; members are constructed in
// the order in which they are declared.
struct PrismRig {
  connectors::test::NodeServer prism = prism_mock();
  connectors::test::LocalApiRig api{"openapi", fmt::format("http://127.0.0.1:{}", prism.port()),
                                    OrderedJson::parse(kDescription),
                                    {"sendJson", "sendForm", "sendUpload", "sendNote", "sendBlob"}};
  Result<std::string> call(std::string_view id, const OrderedJson& args) { return api.call(id, args); }
  connectors::OperationTool tool(std::string_view id) { return api.tool(id); }
};

// Each media type is sent as it should be, and JSON, form and text are also sent in a way the
// schema rejects. The 422 rows show that the mock really validates, so the 200 rows mean
// something.
TEST(PrismBodies, EachMediaTypeIsAcceptedOrRejectedByTheValidator) {
  PrismRig rig;
  // Without a port Prism did not start, and each call would fail for a reason that has nothing to
  // do with bodies, so the test stops here and prints its log.
  ASSERT_GT(rig.prism.port(), 0) << rig.prism.log();
  struct Case {
    std::string why;
    std::string operation;
    std::string arguments;
    int status;
  };
  // Each rejected row breaks one rule: count 0 is below the minimum of 1, x is an extra member
  // where none is allowed, the form lacks name, and "ab" has 2 characters where 3 are needed.
  // Files and bytes are given as base64, because JSON arguments cannot hold raw bytes.
  const std::vector<Case> cases = {
      {"json", "sendJson", R"({"body":{"name":"a","count":2}})", 200},
      {"json the schema rejects", "sendJson", R"({"body":{"name":"a","count":0}})", 422},
      {"json with an extra member", "sendJson", R"({"body":{"name":"a","count":2,"x":1}})", 422},
      {"form", "sendForm", R"({"body":{"name":"a b&c","size":3}})", 200},
      {"form without its required field", "sendForm", R"({"body":{"size":3}})", 422},
      {"multipart with an upload", "sendUpload",
       R"({"body":{"title":"report","file":{"data":"aGVsbG8=","filename":"r.txt","content_type":"text/plain"}}})", 200},
      {"text", "sendNote", R"({"body":"some words"})", 200},
      {"text too short for the schema", "sendNote", R"({"body":"ab"})", 422},
      {"bytes", "sendBlob", R"({"body":"AAEC/w=="})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto answer = rig.call(c.operation, OrderedJson::parse(c.arguments));
    // A 422 is still an answer: the call succeeds and the status is inside the JSON. A failed
    // result would mean that no HTTP answer was obtained.
    ASSERT_TRUE(answer) << answer.error().message;
    const OrderedJson parsed = OrderedJson::parse(*answer);
    EXPECT_EQ(parsed["status"], c.status) << *answer;
    // The member "error" is present exactly when the status is not 200.
    EXPECT_EQ(parsed.contains("error"), c.status != 200) << *answer;
  }
}

TEST(PrismBodies, MultipartBoundariesAreRandomAndBodiesPastTheCapAreNotSent) {
  PrismRig rig;
  // Built twice from equal input, so a difference between the two requests can only come from the
  // boundary. Empty file data is accepted.
  auto first = build_operation_request(rig.tool("sendUpload").operation, rig.api.connection,
                                       OrderedJson::parse(R"({"body":{"title":"t","file":{"data":""}}})"));
  auto second = build_operation_request(rig.tool("sendUpload").operation, rig.api.connection,
                                        OrderedJson::parse(R"({"body":{"title":"t","file":{"data":""}}})"));
  ASSERT_TRUE(first && second);
  // 48 hexadecimal digits stand for 24 bytes. The boundary must not occur inside a part, and a
  // long random one makes that very unlikely.
  const std::regex type("multipart/form-data; boundary=quonvelli-[0-9a-f]{48}");
  EXPECT_TRUE(std::regex_match(first->headers.back().value, type)) << first->headers.back().value;
  EXPECT_NE(first->headers.back().value, second->headers.back().value);

  // The name alone is as long as the limit, so the JSON around it, with its braces, keys and
  // count, takes the body past it.
  const std::string big(connectors::kRequestBodyLimit, 'a');
  auto json = rig.call("sendJson", OrderedJson{{"body", {{"name", big}, {"count", 1}}}});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "The request body exceeds its size limit.");
  // For text, one character past the limit is used. The call fails with the program's own message
  // rather than with a 422 from Prism.
  auto text = rig.call("sendNote", OrderedJson{{"body", big + "a"}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "The request body exceeds its size limit.");
  // The argument's JSON text, quotes included, is what must fit.
  const std::string fits(connectors::kRequestBodyLimit - 2, 'a');
  // With the limit minus 2 characters, the two quotes bring the JSON text to exactly the limit,
  // which is still accepted. The body that is built has no quotes, so it is 2 bytes shorter than
  // the limit.
  auto at_cap = build_operation_request(rig.tool("sendNote").operation, rig.api.connection, OrderedJson{{"body", fits}});
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(at_cap->body, fits);
}

}  // namespace
}  // namespace qv::connector_calls
