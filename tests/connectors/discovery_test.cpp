// Google Discovery documents read into operations: the walk, the fixed policy of methods,
// parameters, bodies and request schemas, schema conversion and its size budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/connectors/discovery.h"

namespace qv::connectors {
namespace {

// Checks how Google Discovery documents are turned into lists of ApiOperation. Most tests splice a
// JSON fragment into a small document, read it from depth 0 and compare ids, schemas or the error
// message, while some call the schema converter and the parameter filter directly. The document's
// name and version select the policy, so one fragment can give different results under another
// pair. The fragment is inserted right after the version member, so it must be empty or start with
// a comma, and it must leave the document's last brace to this helper.
OrderedJson discovery(std::string_view name, std::string_view version, std::string_view rest) {
  return OrderedJson::parse(fmt::format(R"({{"name":"{}","version":"{}"{}}})", name, version, rest));
}

// The document is passed for both arguments because the walk starts at its top, with 0 as the
// starting depth. Operations gather in a local vector that is handed out only when the whole walk
// succeeds, so an error leaves no partial list for a test to look at.
Result<std::vector<ApiOperation>> read(const OrderedJson& document) {
  std::vector<ApiOperation> out;
  if (auto r = read_discovery_operations(document, document, out, 0); !r) return std::move(r).error();
  return out;
}

// A failed read is recorded without ending the test and yields an empty list, so the caller's
// comparison still runs. The error message is evaluated only when the check fails, which is the
// one case where there is an error to read.
std::vector<std::string> ids_of(const OrderedJson& document) {
  auto ops = read(document);
  EXPECT_TRUE(ops.ok()) << ops.error().message;
  std::vector<std::string> ids;
  if (ops)
    for (const auto& op : *ops) ids.push_back(op.id);
  return ids;
}

TEST(DiscoveryPolicy, MethodsThatAreNeverOffered) {
  struct Case {
    std::string why;
    std::string name, version;
    std::vector<std::string_view> given;
    std::vector<std::string> offered;
  };
  // The rows depend on the exact name and version: drive.apps.list is dropped under drive v3, yet
  // kept under v2 and under a capitalised Drive. In the admin row the ids begin with directory, so
  // a method's prefix need not equal the document's name.
  const std::vector<Case> cases = {
      {"drive v3", "drive", "v3", {"drive.apps.list", "drive.files.list"}, {"drive.files.list"}},
      {"drive v2 offers it", "drive", "v2", {"drive.apps.list"}, {"drive.apps.list"}},
      {"classroom v1", "classroom", "v1",
       {"classroom.courses.list", "classroom.courses.studentGroups.list", "classroom.courses.posts.get",
        "classroom.courses.courseWork.addOnAttachments.get", "classroom.courses.getAddOnContext",
        "classroom.courses.teachers.create", "classroom.courses.teachers.list"},
       {"classroom.courses.list", "classroom.courses.teachers.list"}},
      {"gmail delegates", "gmail", "v1", {"gmail.users.settings.delegates.list", "gmail.users.messages.list"},
       {"gmail.users.messages.list"}},
      {"youtube v3", "youtube", "v3", {"youtube.tests.insert", "youtube.thirdPartyLinks.list", "youtube.videos.list"},
       {"youtube.videos.list"}},
      {"a version in capitals is another document", "Drive", "v3", {"drive.apps.list"}, {"drive.apps.list"}},
      {"photos library", "photoslibrary", "v1", {"photoslibrary.sharedAlbums.join", "photoslibrary.albums.list"},
       {"photoslibrary.albums.list"}},
      {"admin directory", "admin", "directory_v1", {"directory.chromeosdevices.action", "directory.users.list"},
       {"directory.users.list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string rest = R"(,"resources":{"r":{"methods":{)";
    // Each id becomes a method under its own key, m0, m1 and so on, because equal keys in one JSON
    // object could not both survive. The comma goes before every entry but the first.
    for (std::size_t i = 0; i < c.given.size(); ++i)
      rest += fmt::format(R"({}"m{}":{{"id":"{}"}})", i ? "," : "", i, c.given[i]);
    // Closes methods, the resource r and resources, in that order; the helper adds the brace that
    // ends the document.
    rest += "}}}";
    // Comparing whole vectors also checks that the kept methods stay in their given order.
    EXPECT_EQ(ids_of(discovery(c.name, c.version, rest)), c.offered);
  }
}

TEST(DiscoveryOperations, WalkOrderFieldsAndParameters) {
  // The fixture sets inherited parameters against a method's own: alt is declared at both levels,
  // key and oauth_token are to be dropped, and the stray id member inside the id parameter must
  // not reach the schema.
  auto ops = read(discovery("tasks", "v1", R"(,
    "parameters":{"key":{"type":"string","location":"query"},"fields":{"type":"string","location":"query"},
                  "alt":{"type":"string","location":"query","default":"json"}},
    "methods":{"top":{"id":"tasks.top","httpMethod":"GET","path":"top","description":"Top level"}},
    "resources":{"lists":{
      "methods":{"get":{"id":"tasks.lists.get","httpMethod":"GET","path":"lists/{id}",
        "parameters":{"id":{"type":"string","location":"path","id":"drop"},
                      "alt":{"type":"string","location":"query","enum":["json"]},
                      "oauth_token":{"type":"string","location":"query"},
                      "tags":{"type":"string","location":"query","repeated":true,"required":true}}}},
      "resources":{"items":{"methods":{"list":{"id":"tasks.lists.items.list"}}}}},
      "other":{"methods":{"bare":{}}}}
  )"));
  ASSERT_TRUE(ops.ok()) << ops.error().message;
  std::vector<std::string> ids;
  for (const auto& op : *ops) ids.push_back(op.id);
  // A node's own methods come before its child resources, and a child is walked to its end before
  // its sibling: items, nested in lists, precedes other. The method described by an empty object
  // is kept with an empty id.
  EXPECT_EQ(ids, (std::vector<std::string>{"tasks.top", "tasks.lists.get", "tasks.lists.items.list", ""}));
  const ApiOperation& get = (*ops)[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "lists/{id}");
  EXPECT_EQ(get.description, "");
  // Property names are the location, an underscore and the parameter name. The method's alt
  // replaces the inherited one entirely, so the default json is gone, but it keeps the inherited
  // position after fields. A repeated parameter becomes an array whose items hold the original
  // description, including its repeated and required flags.
  EXPECT_EQ(dump_json(get.input_schema),
            R"({"type":"object","properties":{"query_fields":{"type":"string"},"query_alt":{"type":"string","enum":["json"]},)"
            R"("path_id":{"type":"string"},"query_tags":{"type":"array","items":{"type":"string","repeated":true,"required":true}}},)"
            R"("required":["path_id","query_tags"],"additionalProperties":false})");
  ASSERT_EQ(get.parameters.size(), 4u);
  // Inherited parameters come first, so fields is 0, alt is 1, id is 2 and tags is 3; the dropped
  // key and oauth_token take no index.
  EXPECT_EQ(get.parameters[2].name, "id");
  EXPECT_EQ(get.parameters[2].location, "path");
  EXPECT_EQ(get.parameters[2].style, "form");
  EXPECT_TRUE(get.parameters[2].explode);
  // The description has no required flag for id; being in the path is enough to make it required.
  EXPECT_TRUE(get.parameters[2].required);
  EXPECT_FALSE(get.content_type.has_value());
  EXPECT_EQ((*ops)[3].method, "") << "a method without httpMethod or path is still offered";
  EXPECT_EQ((*ops)[0].description, "Top level");
}

TEST(DiscoveryPolicy, RequiredParametersBodiesAndRequestSchemas) {
  const std::string people_schemas = R"(,"schemas":{
      "BatchUpdateContactsRequest":{"id":"BatchUpdateContactsRequest","type":"object","required":["readMask"],
        "properties":{"contacts":{"type":"object"},"updateMask":{"type":"string"},"readMask":{"type":"string"}}},
      "Empty":{"type":"object"}})";
  // Neither method marks these inputs as required, and readMask even says false. The policy for
  // the two method ids has to add the requirement itself.
  auto update = read(discovery("people", "v1", people_schemas + R"(,"resources":{"people":{"methods":{
      "batch":{"id":"people.people.batchUpdateContacts","request":{"$ref":"BatchUpdateContactsRequest","description":"gone"}},
      "dir":{"id":"people.people.listDirectoryPeople","parameters":{
         "readMask":{"type":"string","location":"query","required":false},
         "sources":{"type":"string","location":"query","repeated":true}}}}}})"));
  ASSERT_TRUE(update.ok()) << update.error().message;
  const ApiOperation& batch = (*update)[0];
  EXPECT_TRUE(batch.body_required);
  EXPECT_EQ(batch.content_type, std::optional<std::string>("application/json"));
  EXPECT_EQ(dump_json(batch.input_schema["required"]), R"(["body"])");
  // The schema's own required entry, readMask, stays first and the added contacts and updateMask
  // follow it. Neither the description beside the reference nor the schema's id member is carried
  // into the body.
  EXPECT_EQ(dump_json(batch.input_schema["properties"]["body"]),
            R"({"type":"object","required":["readMask","contacts","updateMask"],)"
            R"("properties":{"contacts":{"type":"object"},"updateMask":{"type":"string"},"readMask":{"type":"string"}}})");
  EXPECT_EQ(dump_json((*update)[1].input_schema["required"]), R"(["query_readMask","query_sources"])");

  struct Case {
    std::string why;
    OrderedJson document;
    std::string error;
  };
  // Policy and description can disagree in several ways, and each must fail the read instead of
  // offering an operation with a requirement left out. An empty properties object and a missing
  // one give different messages: the first lacks the field, the second has nowhere to look for it.
  const std::vector<Case> cases = {
      {"a listed parameter is missing",
       discovery("people", "v1", R"(,"methods":{"get":{"id":"people.people.get","parameters":{}}})"),
       "Google operation people.people.get is missing a required parameter in its description."},
      {"a required body is missing", discovery("people", "v1", R"(,"methods":{"c":{"id":"people.contactGroups.create"}})"),
       "Google operation people.contactGroups.create is missing its required request body description."},
      {"an unknown schema", discovery("x", "v1", R"(,"methods":{"c":{"id":"c","request":{"$ref":"Nope"}}})"),
       "Google Discovery references an unknown schema."},
      {"a field to require is not described",
       discovery("people", "v1", R"(,"schemas":{"BatchDeleteContactsRequest":{"properties":{}}},
          "methods":{"c":{"id":"people.people.batchDeleteContacts","request":{"$ref":"BatchDeleteContactsRequest"}}})"),
       "A required Google input field is missing from its description."},
      {"a schema to adjust has no properties",
       discovery("people", "v1", R"(,"schemas":{"UpdateContactPhotoRequest":{"type":"object"}},
          "methods":{"c":{"id":"people.people.updateContactPhoto","request":{"$ref":"UpdateContactPhotoRequest"}}})"),
       "A required Google input schema is missing its properties."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto ops = read(c.document);
    // A fatal check, because the next line reads the error, which exists only if the read failed.
    // It therefore also skips the remaining rows.
    ASSERT_FALSE(ops.ok());
    EXPECT_EQ(ops.error().message, c.error);
  }
}

TEST(DiscoveryPolicy, SheetsRequestsAreNarrowedWhereverReferenced) {
  // Request is reached once through the items of Batch and once directly, from a method whose id
  // has nothing to do with sheets. Both must come out narrowed, so the rule has to follow the
  // referenced schema and not the method.
  auto ops = read(discovery("sheets", "v4", R"(,"schemas":{
      "Request":{"type":"object","properties":{"addSheet":{"type":"object"},"addDataSource":{"type":"object"},
        "updateDataSource":{},"refreshDataSource":{},"cancelDataSourceRefresh":{}}},
      "Batch":{"type":"object","properties":{"requests":{"type":"array","items":{"$ref":"Request"}}}}},
      "methods":{"u":{"id":"sheets.spreadsheets.batchUpdate","request":{"$ref":"Batch"}},
                 "one":{"id":"one","request":{"$ref":"Request"}}})"));
  ASSERT_TRUE(ops.ok()) << ops.error().message;
  // The four data source members are gone, and additionalProperties is false so that they cannot
  // be passed as undeclared fields either.
  const std::string narrowed = R"({"type":"object","properties":{"addSheet":{"type":"object"}},"additionalProperties":false})";
  EXPECT_EQ(dump_json((*ops)[0].input_schema["properties"]["body"]["properties"]["requests"]["items"]), narrowed);
  EXPECT_EQ(dump_json((*ops)[1].input_schema["properties"]["body"]), narrowed);
}

TEST(DiscoverySchemas, SelfReferencesStopAtDepthTwentyFive) {
  const OrderedJson document = discovery("x", "v1", R"(,"schemas":{"Node":{"type":"object","properties":{"next":{"$ref":"Node"}}}})");
  auto converted = convert_discovery_schema(OrderedJson::parse(R"({"$ref":"Node"})"), document, 0);
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  // Each level is a reference (depth + 1) and then a property (depth + 1).
  const OrderedJson* at = &*converted;
  int levels = 0;
  // The walk ends at the first schema without properties, which is the stub put in place of a
  // schema at the depth limit.
  while (at->contains("properties")) {
    at = &(*at)["properties"]["next"];
    ++levels;
  }
  // The first Node is converted at depth 1 and the following ones at 3, 5 and so on up to 23,
  // which makes 12. The next reference sits at depth 24 and its target at 25, where the stub
  // appears.
  EXPECT_EQ(levels, 12);
  EXPECT_EQ(dump_json(*at), R"({"type":"object"})");
  // At depth 25 even a plain string schema is replaced by the object stub, so the limit looks at
  // depth alone and not at the kind of schema.
  EXPECT_EQ(dump_json(*convert_discovery_schema(OrderedJson::parse(R"({"type":"string"})"), document, 25)),
            R"({"type":"object"})");
  // A value that is not an object passes through unchanged.
  EXPECT_EQ(dump_json(*convert_discovery_schema(OrderedJson("plain"), document, 0)), R"("plain")");
}

TEST(DiscoverySchemas, SchemasThatReferToThemselvesTwiceStayWithinTheBudget) {
  // Each of the 12 levels fans out fourfold: without a budget 4^12 copies of the schema.
  const OrderedJson document = discovery("x", "v1", R"(,"schemas":{"Tree":{"type":"object","properties":{
      "a":{"$ref":"Tree"},"b":{"$ref":"Tree"},"c":{"$ref":"Tree"},"d":{"$ref":"Tree"},
      "label":{"type":"string","description":"A label of some length."}}}},
      "methods":{"m":{"id":"m","request":{"$ref":"Tree"}}})");
  auto ops = read(document);
  // Running out of budget must shorten the schema, not fail the read.
  ASSERT_TRUE(ops.ok()) << ops.error().message;
  const std::size_t size = compact_json_size(ops->at(0).input_schema);
  EXPECT_GT(size, kMaxClosureBytes / 2) << "it grows up to the budget";
  // The budget may be overshot, but by less than 1 MiB.
  EXPECT_LT(size, kMaxClosureBytes + 1024 * 1024);
}

TEST(DiscoveryOperations, DeepResourceTreesAreRefused) {
  // Builds from the inside out: each pass makes the previous node the resource r of a new one, so
  // the method ends up under exactly that many resources. The name is set last because it belongs
  // on the outermost node.
  const auto nested = [](int levels) {
    OrderedJson node = OrderedJson::parse(R"({"methods":{"m":{"id":"deep"}}})");
    for (int i = 0; i < levels; ++i) node = OrderedJson{{"resources", {{"r", std::move(node)}}}};
    node["name"] = "x";
    return node;
  };
  // With the walk starting at 0, the method lies at depth 24, the deepest level still read; one
  // more wrapping makes the whole read fail instead of skipping the branch.
  EXPECT_EQ(ids_of(nested(24)), (std::vector<std::string>{"deep"}));
  auto too_deep = read(nested(25));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message, "The Discovery resource tree is too deep.");
}

TEST(DiscoveryPolicy, ParametersThatAreNeverOffered) {
  const OrderedJson youtube = discovery("youtube", "v3", "");
  const OrderedJson other = discovery("drive", "v3", "");
  for (std::string_view name : {"key", "oauth_token", "access_token"}) {
    EXPECT_FALSE(keep_discovery_parameter(youtube, name)) << name;
    EXPECT_FALSE(keep_discovery_parameter(other, name)) << name;
  }
  // These names are withheld only for youtube; the same names under drive are kept, unlike the
  // three credential parameters above, which are dropped for both.
  for (std::string_view name : {"onBehalfOfContentOwner", "onBehalfOfContentOwnerChannel", "managedByMe", "forContentOwner"}) {
    EXPECT_FALSE(keep_discovery_parameter(youtube, name)) << name;
    EXPECT_TRUE(keep_discovery_parameter(other, name)) << name;
  }
  EXPECT_TRUE(keep_discovery_parameter(youtube, "part"));
  // A name that is not a string and a version that is absent both read as empty strings, so no
  // error arises from a malformed header.
  EXPECT_EQ(discovery_name_version(OrderedJson::parse(R"({"name":5})")), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace qv::connectors
