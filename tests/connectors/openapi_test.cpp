// OpenAPI 3 and Swagger 2.0 documents read into operations: identifiers, parameters, request
// bodies, self-contained input schemas, the reading limits and the tool names.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/connectors/connector_google.h"
#include "app/connectors/connector_schema.h"
#include "app/core/utf8.h"

namespace qv::connectors {
namespace {

// The text in rest is pasted directly after the paths value, so it must bring its own leading
// comma, as in ,"components":{...}. Doubled braces are needed in the format string alone; braces
// inside the two arguments are copied as they stand.
OrderedJson doc(std::string_view paths, std::string_view rest = "") {
  return OrderedJson::parse(fmt::format(R"({{"openapi":"3.0.3","paths":{}{}}})", paths, rest));
}

// A function that returns a value cannot use ASSERT, so a failed read is recorded and an empty
// vector returned. Callers therefore check the size before they index, or use at().
std::vector<ApiOperation> read_ok(const OrderedJson& document) {
  auto read = read_openapi_operations(document);
  EXPECT_TRUE(read.ok()) << read.error().message;
  return read ? std::move(read).value() : std::vector<ApiOperation>{};
}

// A successful read gives "(read)", which is no error sentence, so a case that should have failed
// shows up as a plain mismatch of strings.
std::string read_error(const OrderedJson& document) {
  auto read = read_openapi_operations(document);
  return read ? std::string("(read)") : read.error().message;
}

// The digest is worked out here with OpenSSL directly, so that expected names do not come from the
// code under test.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0a becomes 0a, and the result has 64 digits whatever
  // the input.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// The openapi member may be any string, even latest, but a number is refused; swagger must be
// exactly 2.0. A missing or wrongly typed paths member and a paths object that yields no operation
// have separate sentences, and trace does not count as an operation.
TEST(OpenApiDocuments, OnlyOpenApiOrSwaggerTwoWithOperationsAreRead) {
  struct Case {
    std::string why;
    std::string text;
    std::string error;  // empty: read
  };
  const std::string refused = "Import an OpenAPI or Swagger API description.";
  const std::string get = R"({"/a":{"get":{}}})";
  const std::vector<Case> cases = {
      {"openapi 3.1", R"({"openapi":"3.1.0","paths":)" + get + "}", ""},
      {"openapi as any word", R"({"openapi":"latest","paths":)" + get + "}", ""},
      {"swagger 2.0", R"({"swagger":"2.0","paths":)" + get + "}", ""},
      {"swagger 3.0", R"({"swagger":"3.0","paths":)" + get + "}", refused},
      {"openapi as a number", R"({"openapi":3,"paths":)" + get + "}", refused},
      {"not an object", "[]", refused},
      {"no paths", R"({"openapi":"3.0.0"})", "The API description has no paths."},
      {"paths as a list", R"({"openapi":"3.0.0","paths":[]})", "The API description has no paths."},
      {"empty paths", R"({"openapi":"3.0.0","paths":{}})", "The API description exposes no operations."},
      {"only trace", R"({"openapi":"3.0.0","paths":{"/a":{"trace":{},"summary":"s"}}})",
       "The API description exposes no operations."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto read = read_openapi_operations(OrderedJson::parse(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error().message;
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

// Within a path the operations come in a fixed order of methods: the document writes delete, post,
// get, and the result is get, post, delete. Paths keep their document order. A null operation is
// still read, with defaults, while x-extra is passed over.
TEST(OpenApiOperations, IdentifiersMethodsAndDescriptions) {
  // An empty string padded to width 1000 with a two-byte letter: 1000 characters, 2000 bytes.
  const std::string long_summary = fmt::format("{:ä>1000}", "");
  auto ops = read_ok(doc(fmt::format(
      R"({{"/pets/{{id}}":{{"delete":{{"operationId":"remove","description":"Gone"}},"post":{{"summary":"{}"}},
          "get":null,"x-extra":{{}}}},
         "/other":{{"options":{{"operationId":"remove","summary":"","description":"d"}}}}}})",
      long_summary)));
  ASSERT_EQ(ops.size(), 4u);
  // Without an operationId the identifier is built from the lower-case method, a space and the
  // path, while the method member itself is upper case.
  EXPECT_EQ(ops[0].id, "get /pets/{id}");
  EXPECT_EQ(ops[0].method, "GET");
  // The description is the summary if there is one, then the operation's description, then this
  // fixed text.
  EXPECT_EQ(ops[0].description, "API operation");
  EXPECT_EQ(ops[1].id, "post /pets/{id}");
  EXPECT_EQ(ops[1].method, "POST");
  EXPECT_EQ(ops[1].path, "/pets/{id}");
  // The limit counts characters, not bytes: 700 letters of two bytes make 1400. A cut by bytes
  // would stop at 350 letters, or could split one in two.
  EXPECT_EQ(ops[1].description, long_summary.substr(0, 1400)) << "700 two-byte characters";
  EXPECT_EQ(utf8_length(ops[1].description), 700u);
  EXPECT_EQ(ops[2].id, "remove");
  EXPECT_EQ(ops[2].method, "DELETE");
  EXPECT_EQ(ops[2].description, "Gone");
  EXPECT_EQ(ops[3].id, "remove") << "identifiers are not checked for uniqueness here";
  EXPECT_EQ(ops[3].description, "") << "an empty summary is still the summary";
  EXPECT_EQ(dump_json(ops[0].input_schema),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  // An operation without a request body has no content type, and its encoding is null rather than
  // an empty object.
  EXPECT_FALSE(ops[0].content_type.has_value());
  EXPECT_TRUE(ops[0].encoding.is_null());
}

// A parameter is identified by location and name together, so id in the path and id in the query
// live side by side. A redefinition takes its own place in the order: the path level gives id,
// limit and the operation adds query id, then limit, so limit ends up after query_id. Of two equal
// ones in a single list, the later wins.
TEST(OpenApiParameters, PathLevelOnesStayUnlessTheOperationRedefinesThem) {
  auto ops = read_ok(doc(R"({"/pets/{id}":{
      "parameters":[{"name":"id","in":"path","required":false,"schema":{"type":"string"}},
                    {"name":"limit","in":"query","schema":{"type":"integer"}}],
      "get":{"parameters":[{"name":"id","in":"query","schema":{"type":"number"}},
                           {"name":"limit","in":"query","description":"own","style":"spaceDelimited","explode":false,
                            "schema":{"type":"integer","maximum":5}},
                           {"name":"X-Trace","in":"header","schema":{"type":"string"}},
                           {"name":"session","in":"cookie","schema":{"type":"string"}},
                           {"name":"dup","in":"query","schema":{"type":"string"}},
                           {"name":"dup","in":"query","required":true,"schema":{"type":"boolean"}}]}}})"));
  ASSERT_EQ(ops.size(), 1u);
  const auto& op = ops[0];
  // Property names are the location, an underscore and the name, which keeps the two ids apart.
  // The description "own" belongs to the parameter, not to its schema, and does not appear here.
  EXPECT_EQ(dump_json(op.input_schema["properties"]),
            R"({"path_id":{"type":"string"},"query_id":{"type":"number"},"query_limit":{"type":"integer","maximum":5},)"
            R"("header_X-Trace":{"type":"string"},"cookie_session":{"type":"string"},"query_dup":{"type":"boolean"}})");
  // The path parameter is required although the document says false, since a path cannot be filled
  // in without it.
  EXPECT_EQ(dump_json(op.input_schema["required"]), R"(["path_id","query_dup"])");
  struct Expected {
    std::string name, location, style;
    bool required, explode;
  };
  // These rows show the defaults: style form for query parameters and simple for the other
  // locations, with explode true just for form. The query limit states both itself, and its
  // spaceDelimited and false are kept.
  const std::vector<Expected> expected = {
      {"id", "path", "simple", true, false},         {"id", "query", "form", false, true},
      {"limit", "query", "spaceDelimited", false, false}, {"X-Trace", "header", "simple", false, false},
      {"session", "cookie", "simple", false, false}, {"dup", "query", "form", true, true},
  };
  ASSERT_EQ(op.parameters.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].location + "_" + expected[i].name);
    EXPECT_EQ(op.parameters[i].name, expected[i].name);
    EXPECT_EQ(op.parameters[i].location, expected[i].location);
    EXPECT_EQ(op.parameters[i].style, expected[i].style);
    EXPECT_EQ(op.parameters[i].required, expected[i].required);
    EXPECT_EQ(op.parameters[i].explode, expected[i].explode);
  }
}

// Equality is judged on the resolved parameter. Before resolving, none of the three entries has a
// name or location, so comparing them raw would merge limit and offset; comparing the reference
// texts would miss that alias leads to limit.
TEST(OpenApiParameters, ReferencedParametersTakeTheirSiblingsAndTwoReferencesAreTwoParameters) {
  auto ops = read_ok(doc(R"({"/items":{"get":{"parameters":[
        {"$ref":"#/components/parameters/limit"},
        {"$ref":"#/components/parameters/offset","required":true},
        {"$ref":"#/components/parameters/alias"}]}}})",
                         R"(,"components":{"parameters":{
        "limit":{"name":"limit","in":"query","schema":{"type":"integer"}},
        "offset":{"name":"offset","in":"query","schema":{"type":"integer"}},
        "alias":{"$ref":"#/components/parameters/limit"}}})"));
  ASSERT_EQ(ops.size(), 1u);
  // The third refers to the same parameter as the first and replaces it; the second is its own.
  ASSERT_EQ(ops[0].parameters.size(), 2u);
  EXPECT_EQ(ops[0].parameters[0].name, "offset");
  // The component does not say required; the value comes from the member written beside $ref.
  EXPECT_TRUE(ops[0].parameters[0].required);
  EXPECT_EQ(ops[0].parameters[1].name, "limit");
  EXPECT_EQ(dump_json(ops[0].input_schema["required"]), R"(["query_offset"])");
}

// A Swagger parameter has no schema member, so its schema is gathered from the type, items and
// description beside the name; collectionFormat is left out. The body parameter is the exception:
// its schema becomes the body property without a location prefix.
TEST(OpenApiParameters, SwaggerParametersCarryTheirOwnMembers) {
  auto ops = read_ok(OrderedJson::parse(R"({"swagger":"2.0","paths":{"/upload":{"post":{"parameters":[
      {"name":"file","in":"formData","type":"file","required":true},
      {"name":"tags","in":"query","type":"array","items":{"type":"string"},"collectionFormat":"csv",
       "description":"Tags"},
      {"name":"payload","in":"body","required":true,"schema":{"type":"object"}}]}}}})"));
  ASSERT_EQ(ops.size(), 1u);
  const auto& op = ops[0];
  EXPECT_EQ(dump_json(op.input_schema),
            R"({"type":"object","properties":{"formData_file":{"type":"file"},)"
            R"("query_tags":{"type":"array","items":{"type":"string"},"description":"Tags"},"body":{"type":"object"}},)"
            R"("required":["formData_file","body"],"additionalProperties":false})");
  // The document lists no media types for the upload, and the body is then taken as JSON.
  EXPECT_EQ(op.content_type, std::optional<std::string>("application/json"));
  EXPECT_TRUE(op.body_required);
  EXPECT_EQ(op.parameters.size(), 2u) << "no parameter record for the body";
}

// A name that is empty or not a string counts as missing, and a missing location is treated like
// an unknown one.
TEST(OpenApiParameters, FaultsEndTheWholeRead) {
  struct Case {
    std::string why;
    std::string parameters;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no name", R"([{"in":"query"}])", "An API parameter is missing its name."},
      {"an empty name", R"([{"name":"","in":"query"}])", "An API parameter is missing its name."},
      {"a name that is a number", R"([{"name":5,"in":"query"}])", "An API parameter is missing its name."},
      {"another location", R"([{"name":"a","in":"matrix"}])", "An API parameter has an unsupported location."},
      {"no location", R"([{"name":"a"}])", "An API parameter has an unsupported location."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The sound operation at /ok stands before the faulty one, so the error shows that operations
    // already read are given up and no partial list is returned.
    EXPECT_EQ(read_error(doc(R"({"/ok":{"get":{}},"/a":{"get":{"parameters":)" + c.parameters + "}}}")), c.error);
  }
}

// The choice goes by kind, not by position: in the first four cases the winner is written last.
// JSON is recognised regardless of letter case and of parameters such as charset. For bytes and
// text, a fixed schema takes the place of the declared one.
TEST(OpenApiBodies, TheMediaTypeChoiceAndTheBodySchema) {
  const std::string base64 =
      R"({"type":"string","format":"byte","description":"Base64-encoded request bytes; no local path is read implicitly."})";
  struct Case {
    std::string why;
    std::string content;
    std::string chosen;
    std::string body_schema;
  };
  const std::vector<Case> cases = {
      {"JSON before the rest", R"({"text/plain":{},"multipart/form-data":{},"application/json":{"schema":{"type":"object"}}})",
       "application/json", R"({"type":"object"})"},
      {"a form before multipart", R"({"multipart/form-data":{},"application/x-www-form-urlencoded":{"schema":{"type":"object"}}})",
       "application/x-www-form-urlencoded", R"({"type":"object"})"},
      {"a +json type before text", R"({"text/plain":{},"application/vnd.api+json":{"schema":{"type":"array"}}})",
       "application/vnd.api+json", R"({"type":"array"})"},
      {"JSON with parameters", R"({"text/plain":{},"Application/JSON; charset=utf-8":{}})",
       "Application/JSON; charset=utf-8", "null"},
      {"only bytes", R"({"application/octet-stream":{"schema":{"type":"string"}}})", "application/octet-stream", base64},
      {"text", R"({"text/csv":{"schema":{"type":"string"}}})", "text/csv",
       R"({"type":"string","description":"Raw UTF-8 request body."})"},
      {"multipart without a schema", R"({"multipart/form-data":{}})", "multipart/form-data", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto ops = read_ok(doc(R"({"/a":{"post":{"requestBody":{"content":)" + c.content + "}}}}"));
    ASSERT_EQ(ops.size(), 1u);
    // The chosen type keeps the document's spelling, including capitals and parameters; the
    // normalised form serves for comparison.
    EXPECT_EQ(ops[0].content_type, std::optional<std::string>(c.chosen));
    // Where a JSON or multipart type declares no schema, this lookup gives null.
    EXPECT_EQ(dump_json(ops[0].input_schema["properties"]["body"]), c.body_schema);
    EXPECT_FALSE(ops[0].body_required);
    EXPECT_EQ(dump_json(ops[0].input_schema["required"]), "[]");
  }
}

// A wildcard cannot be sent as a Content-Type, so the caller must name the real type in an
// additional required input, body_content_type. It stands after the parameters and before the
// body.
TEST(OpenApiBodies, WildcardTypesAskForTheConcreteTypeAndTheBodyComesLast) {
  auto ops = read_ok(doc(R"({"/img/{id}":{"put":{"parameters":[{"name":"id","in":"path"}],
      "requestBody":{"required":true,"content":{"image/*":{"encoding":{"a":{"contentType":"image/png"}}}}}}}})"));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].content_type, std::optional<std::string>("image/*"));
  EXPECT_TRUE(ops[0].body_required);
  EXPECT_EQ(dump_json(ops[0].input_schema["required"]), R"(["path_id","body_content_type","body"])");
  EXPECT_EQ(dump_json(ops[0].input_schema["properties"]["body_content_type"]),
            R"({"type":"string","description":"Concrete content type matching image/*, for example image/png for image/*."})");
  EXPECT_EQ(dump_json(ops[0].encoding), R"({"a":{"contentType":"image/png"}})");
}

// Binary strings and the old file type in a multipart form are replaced by the upload schema, also
// when they are found behind references. Ordinary fields such as note stay as declared.
TEST(OpenApiBodies, MultipartFilesBecomeUploadSchemas) {
  auto ops = read_ok(doc(R"({"/a":{"post":{"requestBody":{"content":{"multipart/form-data":{"schema":
      {"$ref":"#/components/schemas/Form"}}}}}}})",
                         R"(,"components":{"schemas":{
        "Form":{"type":"object","properties":{"file":{"$ref":"#/components/schemas/File"},
          "files":{"type":"array","items":{"$ref":"#/components/schemas/File"}},
          "note":{"type":"string"},"old":{"type":"file"}}},
        "File":{"type":"string","format":"binary"}}})"));
  ASSERT_EQ(ops.size(), 1u);
  const OrderedJson& properties = ops[0].input_schema["properties"]["body"]["properties"];
  EXPECT_EQ(properties["file"], upload_schema());
  // For a list of files the array stays and its items alone are replaced.
  EXPECT_EQ(properties["files"], (OrderedJson{{"type", "array"}, {"items", upload_schema()}}));
  EXPECT_EQ(dump_json(properties["note"]), R"({"type":"string"})");
  EXPECT_EQ(properties["old"], upload_schema());
  EXPECT_FALSE(ops[0].input_schema.contains("$defs")) << "the form was resolved in place";
  // The comparisons above use upload_schema() on both sides and would still pass if its text
  // changed, so the exact text is pinned here.
  EXPECT_EQ(dump_json(upload_schema()),
            R"({"type":"object","x-quonvelli-file":true,"description":"Explicit upload bytes and optional wire metadata. No local path is opened.",)"
            R"("properties":{"data":{"type":"string","format":"byte","description":"Base64-encoded file bytes."},)"
            R"("filename":{"type":"string","description":"Optional wire filename; defaults to upload."},)"
            R"("content_type":{"type":"string","description":"Optional concrete MIME type compatible with the declared part type."}},)"
            R"("required":["data"],"additionalProperties":false})");
}

TEST(OpenApiBodies, FaultsOfBodiesAndMediaTypes) {
  // The prefix application/ has 12 bytes, so 189 more make 201 and 188 make 200, the longest type
  // accepted.
  const std::string too_long = "application/" + std::string(189, 'x');  // 201 bytes
  const std::string longest = "application/" + std::string(188, 'x');  // 200 bytes
  struct Case {
    std::string why;
    std::string body;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"no content", R"({"required":true})", "The API body has no content types."},
      {"content as a list", R"({"content":[]})", "The API body has no content types."},
      {"empty content", R"({"content":{}})", "The API body has no media types."},
      {"a control character", R"({"content":{"text/pl\u0001ain":{}}})", "Invalid request content type."},
      {"no subtype", R"({"content":{"text/":{}}})", "Invalid request media type."},
      {"no slash", R"({"content":{"json":{}}})", "Invalid request media type."},
      {"a space inside", R"({"content":{"text/pl ain":{}}})", "Invalid request media type."},
      {"201 bytes", R"({"content":{")" + too_long + R"(":{}}})", "Invalid request media type."},
      {"200 bytes", R"({"content":{")" + longest + R"(":{}}})", ""},
      {"an unresolved body", R"({"$ref":"#/components/requestBodies/none"})", "The API contains an unresolved reference."},
      {"an external multipart schema", R"({"content":{"multipart/form-data":{"schema":{"$ref":"other.json#/x"}}}})",
       "The body schema has an unresolved reference."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string result = read_error(doc(R"({"/a":{"post":{"requestBody":)" + c.body + "}}}"));
    EXPECT_EQ(result, c.error.empty() ? "(read)" : c.error);
  }
  // Parsing trims the spaces, lowers the case and drops the parameters.
  EXPECT_EQ(parse_media_type(" Text/Plain ; charset=utf-8").value(), "text/plain");
  EXPECT_TRUE(is_json_media_type("application/problem+json"));
  // For a malformed type the answer is false, not an error.
  EXPECT_FALSE(is_json_media_type("application/json\x01"));
}

// A path item reached through `steps` references: /p refers to #/x/r1 ... which ends at a
// path item with one get.
OrderedJson chain_document(int steps, const char* start_key) {
  OrderedJson document = OrderedJson::parse(R"({"openapi":"3.0.0","paths":{},"x":{}})");
  // Entries r1 to r(steps-1) each point to the next, and the path itself adds the first reference.
  // With 31 steps that is /p to r1 and thirty more up to r31, so steps is the number of references
  // followed.
  for (int i = 1; i < steps; ++i) document["x"][fmt::format("r{}", i)] = {{"$ref", fmt::format("#/x/r{}", i + 1)}};
  document["x"][fmt::format("r{}", steps)] = OrderedJson::parse(R"({"get":{"operationId":"end"}})");
  document["paths"]["/p"] = {{"$ref", std::string(start_key)}};
  return document;
}

// Cycles are found by counting, so a chain of 32 different references is called cyclic although it
// would end. Raising or lowering the limit moves both of the first two expectations.
TEST(OpenApiReferences, ChainsOfThirtyOneResolveAndThirtyTwoAreCyclic) {
  EXPECT_EQ(read_ok(chain_document(31, "#/x/r1")).at(0).id, "end");
  EXPECT_EQ(read_error(chain_document(32, "#/x/r1")), "The API contains a cyclic operation reference.");
  // In a JSON pointer ~1 stands for a slash, so #/paths/~1p is the path /p itself: a true cycle of
  // one step.
  auto self = doc(R"({"/p":{"$ref":"#/paths/~1p"}})");
  EXPECT_EQ(read_error(self), "The API contains a cyclic operation reference.");
  EXPECT_EQ(read_error(doc(R"({"/p":{"$ref":"other.yaml#/p"}})")), "Import external references before indexing this API.");
  EXPECT_EQ(read_error(doc(R"({"/p":{"$ref":"#/nowhere"}})")), "The API contains an unresolved reference.");

  // Body schema chains have their own sentences.
  OrderedJson body = OrderedJson::parse(R"({"openapi":"3.0.0","paths":{"/a":{"post":{"requestBody":{"content":
      {"multipart/form-data":{"schema":{"$ref":"#/s/s1"}}}}}}},"s":{}})");
  // The schema refers to s1, and s1 to s31 each refer to the next: 1 + 31 = 32 references, one
  // more than allowed.
  for (int i = 1; i < 32; ++i) body["s"][fmt::format("s{}", i)] = {{"$ref", fmt::format("#/s/s{}", i + 1)}};
  body["s"]["s32"] = OrderedJson::parse(R"({"type":"object"})");
  EXPECT_EQ(read_error(body), "The body schema has a cyclic reference.");
  // Now s1 holds what s2 holds, a reference to s3, so s2 is skipped and 31 references remain.
  body["s"]["s1"] = body["s"]["s2"];  // one step shorter
  EXPECT_EQ(read_error(body), "(read)");
}

// References in an input schema are not expanded in place. The target is copied once into $defs
// under a digest of the reference text, and the reference is rewritten to point there, so the
// schema can be used without the document.
TEST(OpenApiReferences, InputSchemasCarryTheirReferencesInDefs) {
  auto ops = read_ok(doc(R"({"/a":{"get":{"parameters":[
        {"name":"a","in":"query","schema":{"$ref":"#/components/schemas/Pet"}},
        {"name":"b","in":"query","schema":{"$ref":"#/components/schemas/Pet"}},
        {"name":"c","in":"query","schema":{"$ref":"#/components/schemas/Node"}},
        {"name":"d","in":"query","schema":{"$ref":"#/components/schemas/a~1b"}}]}}})",
                         R"(,"components":{"schemas":{
        "Pet":{"type":"object","properties":{"tag":{"$ref":"#/components/schemas/Tag"}}},
        "Tag":{"type":"string"},
        "Node":{"type":"object","properties":{"next":{"$ref":"#/components/schemas/Node"}}},
        "a/b":{"enum":[1]}}})"));
  ASSERT_EQ(ops.size(), 1u);
  const std::string pet = sha256_hex("#/components/schemas/Pet");
  const std::string tag = sha256_hex("#/components/schemas/Tag");
  const std::string node = sha256_hex("#/components/schemas/Node");
  // The digest is taken over the reference as written, with ~1 still escaped, not over the decoded
  // key a/b.
  const std::string slash = sha256_hex("#/components/schemas/a~1b");
  const OrderedJson& schema = ops[0].input_schema;
  EXPECT_EQ(schema.back(), schema["$defs"]) << "$defs comes last";
  EXPECT_EQ(schema["properties"]["query_a"]["$ref"], "#/$defs/" + pet);
  EXPECT_EQ(schema["properties"]["query_b"]["$ref"], "#/$defs/" + pet);
  std::vector<std::string> names;
  for (const auto& [name, definition] : schema["$defs"].items()) names.push_back(name);
  // Definitions are handled first come, first served: the parameters ask for Pet, Node and a/b,
  // and Tag is met later, while Pet is being processed, so it comes last.
  EXPECT_EQ(names, (std::vector<std::string>{pet, node, slash, tag})) << "in processing order, each once";
  EXPECT_EQ(schema["$defs"][pet]["properties"]["tag"]["$ref"], "#/$defs/" + tag);
  // Node refers to itself. Since its definition is already known, the reference points back to the
  // same entry and the collecting ends.
  EXPECT_EQ(schema["$defs"][node]["properties"]["next"]["$ref"], "#/$defs/" + node);
  EXPECT_EQ(dump_json(schema["$defs"][slash]), R"({"enum":[1]})");

  struct Case {
    std::string why;
    std::string ref;
    std::string error;
  };
  // An empty reference gets the same sentence as one to another file. The list has two elements,
  // so index 2 is the first one past its end.
  const std::vector<Case> cases = {
      {"another file", "common.json#/Pet", "Import external references before indexing the input schema."},
      {"an empty reference", "", "Import external references before indexing the input schema."},
      {"nothing there", "#/components/schemas/None", "The input schema contains an unresolved reference."},
      {"past an array's end", "#/components/list/2", "The input schema contains an unresolved reference."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The reference is pasted into JSON text as it stands, so a case must not hold characters that
    // need escaping.
    EXPECT_EQ(read_error(doc(R"({"/a":{"get":{"parameters":[{"name":"a","in":"query","schema":{"$ref":")" + c.ref +
                                 R"("}}]}}})",
                             R"(,"components":{"list":[1,2]})")),
              c.error);
  }
}

// {"a": {"a": ... {}}} with `levels` objects around the innermost.
OrderedJson nested(int levels) {
  // With 0 levels the result is {}, with 2 it is {"a":{"a":{}}}. Each round moves the value built
  // so far into a new object instead of copying it.
  OrderedJson value = OrderedJson::object();
  for (int i = 0; i < levels; ++i) value = OrderedJson{{"a", std::move(value)}};
  return value;
}

OrderedJson referring_document(OrderedJson component) {
  OrderedJson document = doc(R"({"/a":{"get":{"parameters":[{"name":"a","in":"query","schema":{"$ref":"#/c/S"}}]}}})");
  // The schema sits under c, outside components, which works because references are followed as
  // pointers into the document. The member c does not exist yet and is created by this assignment.
  document["c"]["S"] = std::move(component);
  return document;
}

// Depth is counted from the definition's own root as zero: nested(128) has 129 objects, the
// innermost 128 steps down, and is the deepest one accepted.
TEST(OpenApiLimits, SchemaDepthOfOneHundredTwentyEight) {
  EXPECT_EQ(read_error(referring_document(nested(128))), "(read)");
  EXPECT_EQ(read_error(referring_document(nested(129))), "The input schema is too deeply nested.");
}

TEST(OpenApiLimits, TheReferenceClosureBudget) {
  // {"description":"..."} is 18 bytes around its text: the closure is exactly 20 MiB.
  const std::size_t text = kMaxClosureBytes - 18;
  OrderedJson at_budget = referring_document(OrderedJson{{"description", std::string(text, 'x')}});
  EXPECT_EQ(read_error(at_budget), "(read)");
  // One more byte of text is enough to pass the budget, so the limit itself is still allowed.
  OrderedJson past = referring_document(OrderedJson{{"description", std::string(text + 1, 'x')}});
  EXPECT_EQ(read_error(past), "The input schema reference closure exceeds its size limit.");
  // The computed size has to agree with the length of the written text, or the budget would be
  // off. The sample has escapes that take more bytes in the output than in the string: the quote,
  // the newline and the control character.
  EXPECT_EQ(compact_json_size(OrderedJson::parse(R"({"a":[1,true,null,"q\"\n\u0001é",-2.5,{}]})")),
            dump_json(OrderedJson::parse(R"({"a":[1,true,null,"q\"\n\u0001é",-2.5,{}]})")).size());

  // The schema gets count references to as many different, empty definitions. Going one past the
  // limit adds just a small {}, so it is the number of definitions that is tested here, under the
  // same sentence as the byte budget.
  const auto many = [](std::size_t count) {
    OrderedJson document = doc(R"({"/a":{"get":{"parameters":[{"name":"a","in":"query","schema":{"anyOf":[]}}]}}})");
    document["c"] = OrderedJson::array();
    OrderedJson& any_of = document["paths"]["/a"]["get"]["parameters"][0]["schema"]["anyOf"];
    for (std::size_t i = 0; i < count; ++i) {
      any_of.push_back({{"$ref", fmt::format("#/c/{}", i)}});
      document["c"].push_back(OrderedJson::object());
    }
    return document;
  };
  EXPECT_EQ(read_error(many(kMaxClosureDefinitions)), "(read)");
  EXPECT_EQ(read_error(many(kMaxClosureDefinitions + 1)), "The input schema reference closure exceeds its size limit.");
}

TEST(OpenApiPointers, FollowRfc6901) {
  const OrderedJson document = OrderedJson::parse(R"({"a/b":{"m~n":[10,20]},"":{"x":1}})");
  struct Case {
    std::string pointer;
    std::optional<std::string> found;
  };
  // An empty pointer is the whole document, and //x goes through the member whose key is empty. An
  // index with a leading zero, the - that names the place after the last element, a percent escape
  // and a missing first slash find nothing.
  const std::vector<Case> cases = {
      {"", dump_json(document)},  {"/a~1b/m~0n/1", "20"}, {"/a~1b/m~0n/01", std::nullopt},
      {"/a~1b/m~0n/-", std::nullopt}, {"//x", "1"},      {"/a%2Fb", std::nullopt},
      {"a~1b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const OrderedJson* at = resolve_json_pointer(document, c.pointer);
    // Stopping here on a mismatch keeps the comparison below from reading an expected value that
    // is not there.
    ASSERT_EQ(at != nullptr, c.found.has_value());
    if (at != nullptr) {
      EXPECT_EQ(dump_json(*at), *c.found);
    }
  }
}

// The length is fixed: 10 for connector_, 32 for the connection id, 1 for the underscore and 12
// for the digits make 55, however long the operation's identifier is.
TEST(OperationToolNames, ConnectionIdAndTwelveDigitsOfTheOperationDigest) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string name = operation_tool_name(id, "listPets");
  EXPECT_EQ(name.size(), 55u);
  EXPECT_EQ(name, "connector_" + id + "_" + sha256_hex("listPets").substr(0, 12));
  EXPECT_EQ(operation_tool_name(id, "listPets"), name) << "stable";
  EXPECT_NE(operation_tool_name(id, "listPet"), name);

  auto ops = read_ok(doc(R"({"/a":{"get":{"operationId":"x"},"post":{"operationId":"y"}}})"));
  auto names = operation_tool_names(id, ops);
  ASSERT_TRUE(names.ok());
  // Names come in the order of the operations, so the two lists can be matched by index.
  EXPECT_EQ(*names, (std::vector<std::string>{operation_tool_name(id, "x"), operation_tool_name(id, "y")}));
  // Reading accepts a repeated operationId, so the clash is caught here: equal identifiers give
  // equal digests and thus one name for two operations.
  auto twice = operation_tool_names(id, read_ok(doc(R"({"/a":{"get":{"operationId":"x"}},"/b":{"get":{"operationId":"x"}}})")));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "The API description has duplicate operation names.");
}

}  // namespace
}  // namespace qv::connectors
