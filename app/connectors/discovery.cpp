/*
 * Turns a Discovery document's resource tree into ApiOperation records, each with one closed input
 * schema for its parameters and any request body. read_discovery_operations walks the tree and
 * hands each method to read_method, which drops excluded methods, merges shared with own
 * parameters and sends their schemas through one Converter. The Converter copies schemas
 * recursively and puts referenced ones in place, while a Budget shared by the conversions of one
 * operation limits their growth. Policy tables matched on the document's name and version are
 * consulted along the way, and a required name that the document does not describe fails the read.
 */
#include "app/connectors/discovery.h"
#include "app/core/json_members.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qv::connectors {
namespace {

struct Api {
  std::string_view name, version;
};
// Both parts must match exactly, so a policy written for "v1" says nothing about another version
// of the same API.
bool is(const std::pair<std::string, std::string>& nv, Api api) { return nv.first == api.name && nv.second == api.version; }

constexpr Api kPeople{"people", "v1"};

// ---- the fixed policy ----

bool left_out(const std::pair<std::string, std::string>& nv, std::string_view id) {
  // Prefixes ending in a period cover what lies below a resource:
  // "gmail.users.settings.delegates." leaves out "gmail.users.settings.delegates.list" but not a
  // method of a sibling resource. Matching is case-sensitive.
  const auto starts = [&](std::string_view prefix) { return id.starts_with(prefix); };
  const auto holds = [&](std::string_view part) { return id.find(part) != std::string_view::npos; };
  const auto one_of = [&](std::initializer_list<std::string_view> ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  if (is(nv, {"chat", "v1"})) return one_of({"chat.spaces.messages.attachments.get", "chat.spaces.completeImport"});
  // The add-on tests look anywhere in the id because these names hang below several resources;
  // "classroom.courses.courseWork.getAddOnContext" is caught by its ending.
  if (is(nv, {"classroom", "v1"}))
    return id == "classroom.courses.teachers.create" || starts("classroom.courses.studentGroups.") ||
           starts("classroom.courses.posts.") || holds(".addOnAttachments.") || holds(".getAddOnContext");
  if (is(nv, {"gmail", "v1"})) return starts("gmail.users.settings.delegates.");
  if (is(nv, {"drive", "v3"})) return id == "drive.apps.list";
  if (is(nv, {"admin", "directory_v1"})) return id == "directory.chromeosdevices.action";
  if (is(nv, {"photoslibrary", "v1"}))
    return one_of({"photoslibrary.albums.share", "photoslibrary.albums.unshare", "photoslibrary.sharedAlbums.get",
                   "photoslibrary.sharedAlbums.join", "photoslibrary.sharedAlbums.list",
                   "photoslibrary.sharedAlbums.leave"});
  if (is(nv, {"script", "v1"})) return id == "script.scripts.run";
  if (is(nv, {"youtube", "v3"}))
    return one_of({"youtube.tests.insert", "youtube.abuseReports.insert"}) || starts("youtube.thirdPartyLinks.");
  if (is(nv, {"calendar", "v3"})) return id == "calendar.calendars.transferOwnership";
  return false;
}

struct RequiredParameters {
  Api api;
  std::string_view method;
  std::vector<std::string_view> names;
};

// Built once, on first use, and never changed, so pointers into the rows stay valid for the rest
// of the program.
const std::vector<RequiredParameters>& required_parameters() {
  static const std::vector<RequiredParameters> rows = {
      {kPeople, "people.people.get", {"personFields"}},
      {kPeople, "people.people.connections.list", {"personFields"}},
      {kPeople, "people.people.getBatchGet", {"resourceNames", "personFields"}},
      {kPeople, "people.otherContacts.list", {"readMask"}},
      {kPeople, "people.people.createContact", {"personFields"}},
      {kPeople, "people.otherContacts.search", {"query", "readMask"}},
      {kPeople, "people.people.updateContact", {"updatePersonFields"}},
      {kPeople, "people.people.searchContacts", {"query", "readMask"}},
      {kPeople, "people.contactGroups.batchGet", {"resourceNames"}},
      {kPeople, "people.people.listDirectoryPeople", {"sources", "readMask"}},
      {kPeople, "people.people.searchDirectoryPeople", {"query", "sources", "readMask"}},
      {{"photospicker", "v1"}, "photospicker.mediaItems.list", {"sessionId"}},
  };
  return rows;
}

// The first matching row wins. Null means that the policy adds nothing for this method; parameters
// can still be required by the document itself.
const std::vector<std::string_view>* required_parameters_of(const std::pair<std::string, std::string>& nv,
                                                             std::string_view method) {
  for (const auto& row : required_parameters())
    if (is(nv, row.api) && row.method == method) return &row.names;
  return nullptr;
}

// False does not mean that a method takes no body: read_method still describes one the document
// declares, but leaves it optional.
bool body_required(const std::pair<std::string, std::string>& nv, std::string_view method) {
  static constexpr std::array<std::string_view, 10> kMethods = {
      "people.people.createContact",        "people.people.updateContact",
      "people.contactGroups.create",        "people.contactGroups.update",
      "people.people.updateContactPhoto",   "people.people.batchCreateContacts",
      "people.people.batchUpdateContacts",  "people.people.batchDeleteContacts",
      "people.contactGroups.members.modify", "people.otherContacts.copyOtherContactToMyContactsGroup"};
  return is(nv, kPeople) && std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

// The rows come in two forms: closed ones that remove properties, and open ones that add required
// names. adjust returns early for a closed row, so names in its "require" would be checked for
// presence but not written to the schema.
struct Adjustment {
  Api api;
  std::string_view schema;
  std::vector<std::string_view> remove;
  std::vector<std::string_view> require;
  bool closed;  // "additionalProperties": false
};

const Adjustment* adjustment_of(const std::pair<std::string, std::string>& nv, std::string_view schema) {
  static const std::vector<Adjustment> rows = {
      {{"sheets", "v4"}, "Request", {"addDataSource", "updateDataSource", "refreshDataSource", "cancelDataSourceRefresh"}, {}, true},
      {{"photospicker", "v1"}, "PickingConfig", {"showEducationBanner", "showZeroState", "showExpandedAppBar"}, {}, true},
      {kPeople, "BatchCreateContactsRequest", {}, {"contacts", "readMask"}, false},
      {kPeople, "BatchUpdateContactsRequest", {}, {"contacts", "updateMask", "readMask"}, false},
      {kPeople, "BatchDeleteContactsRequest", {}, {"resourceNames"}, false},
      {kPeople, "UpdateContactPhotoRequest", {}, {"photoBytes"}, false},
      {kPeople, "CreateContactGroupRequest", {}, {"contactGroup"}, false},
      {kPeople, "UpdateContactGroupRequest", {}, {"contactGroup"}, false},
      {kPeople, "CopyOtherContactToMyContactsGroupRequest", {}, {"copyMask"}, false},
  };
  for (const auto& row : rows)
    if (is(nv, row.api) && row.schema == schema) return &row;
  return nullptr;
}

// Edits a schema that is already converted. Removal tolerates a name that is absent, while a
// required name without a property is an error, since callers would otherwise be told to send a
// field nothing describes.
Result<void> adjust(OrderedJson& schema, const Adjustment& row) {
  auto properties = schema.is_object() ? schema.find("properties") : schema.end();
  const bool has_properties = schema.is_object() && properties != schema.end() && properties->is_object();
  if (has_properties)
    for (std::string_view name : row.remove) properties->erase(std::string(name));
  if (!row.require.empty()) {
    if (!has_properties) return fail("A required Google input schema is missing its properties.");
    for (std::string_view name : row.require)
      if (!properties->contains(name)) return fail("A required Google input field is missing from its description.");
  }
  if (row.closed) {
    if (schema.is_object()) schema["additionalProperties"] = false;
    return ok();
  }
  OrderedJson required = OrderedJson::array();
  // An existing array is extended, and anything else under "required" is replaced. For
  // BatchCreateContactsRequest, ["contacts"] becomes ["contacts", "readMask"]: the search below
  // keeps "contacts" from appearing twice.
  if (auto it = schema.find("required"); it != schema.end() && it->is_array()) required = *it;
  for (std::string_view name : row.require)
    if (std::find(required.begin(), required.end(), OrderedJson(std::string(name))) == required.end())
      required.push_back(std::string(name));
  schema["required"] = std::move(required);
  return ok();
}

// ---- conversion with the size budget of one operation ----

struct Budget {
  std::size_t spent = 0;  // compact JSON bytes written so far for this operation
};

// The size of the key includes its quotes, so "type" costs 6 + 2 = 8 bytes. The last key of an
// object is charged for a comma it does not have, which makes the sum a slight overestimate.
std::size_t key_size(const std::string& key) { return compact_json_size(OrderedJson(key)) + 2; }  // ':' and ','

OrderedJson cut_schema(Budget& budget) {
  OrderedJson cut = {{"type", "object"}};
  budget.spent += compact_json_size(cut);
  return cut;
}

// Holds references to the document and the budget, so both must outlive it. Conversions through
// the same instance add to the same sum.
struct Converter {
  const OrderedJson& document;
  std::pair<std::string, std::string> nv;
  Budget& budget;

  Result<OrderedJson> convert(const OrderedJson& schema, int depth) {
    // This limit is what ends a cycle. When A has a property of type A, each lap takes two levels,
    // one for the reference and one for the property: starting from a reference at depth 0, A is
    // copied at depths 1, 3 and so on up to 23, and cut at 25.
    if (depth >= kMaxDiscoverySchemaDepth) return cut_schema(budget);
    if (!schema.is_object()) {
      budget.spent += compact_json_size(schema);
      return schema;
    }
    // A reference stands for the whole object: the result is the target's conversion, and keys
    // written beside "$ref" are not carried over.
    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
      const std::string& name = ref->get_ref<const std::string&>();
      auto schemas = document.is_object() ? document.find("schemas") : document.end();
      if (schemas == document.end() || !schemas->is_object() || !schemas->contains(name))
        return fail("Google Discovery references an unknown schema.");
      // A schema that refers to itself twice grows as fanout^depth: past the budget the
      // remaining references stay open objects, as at the depth limit.
      if (budget.spent > kMaxClosureBytes) return cut_schema(budget);
      auto converted = convert((*schemas)[name], depth + 1);
      if (!converted) return converted;
      // Adjustments are found by the referenced name, so they apply only to schemas reached
      // through a "$ref". They run after the conversion because they need the properties in their
      // final place.
      if (const Adjustment* row = adjustment_of(nv, name))
        if (auto r = adjust(*converted, *row); !r) return std::move(r).error();
      return converted;
    }
    OrderedJson out = object_with_room(schema.size());
    // Two bytes for the braces; the keys and values are charged as they are copied.
    budget.spent += 2;
    for (const auto& [key, value] : schema.items()) {
      // These keys are dropped only as keywords of a schema. A property that happens to be called
      // "id" survives, because the branch for "properties" walks its names without this test.
      if (key == "id" || key == "location" || key == "parameterOrder") continue;
      budget.spent += key_size(key);
      if (key == "properties" && value.is_object()) {
        OrderedJson properties = object_with_room(value.size());
        budget.spent += 2;
        for (const auto& [name, property] : value.items()) {
          budget.spent += key_size(name);
          auto converted = convert(property, depth + 1);
          if (!converted) return converted;
          properties[name] = std::move(converted).value();
        }
        // The converted children are moved in after the loop, so a failure in one of them returns
        // before a partial object is attached.
        out[key] = std::move(properties);
      } else if (key == "items") {
        auto converted = convert(value, depth + 1);
        if (!converted) return converted;
        out[key] = std::move(converted).value();
      } else {
        // Other keywords are copied as they stand, without a recursive conversion.
        budget.spent += compact_json_size(value);
        out[key] = value;
      }
    }
    return out;
  }
};

Result<void> read_method(const OrderedJson& method, const OrderedJson& document,
                         const std::pair<std::string, std::string>& nv, std::vector<ApiOperation>& out) {
  const std::string id = string_member_or_empty(method, "id");
  // Tested before anything that can fail, so a method that is left out cannot stop the rest of the
  // document from being read.
  if (left_out(nv, id)) return ok();

  // Starts from the parameters shared by the whole document; a parameter of the same name in the
  // method replaces the shared one.
  OrderedJson parameters = OrderedJson::object();
  if (auto shared = document.find("parameters"); shared != document.end() && shared->is_object()) parameters = *shared;
  if (method.is_object())
    if (auto own = method.find("parameters"); own != method.end() && own->is_object())
      for (const auto& [name, value] : own->items()) parameters[name] = value;
  // erase returns the position after the removed entry, so the iterator is advanced by hand only
  // when the entry is kept.
  for (auto it = parameters.begin(); it != parameters.end();) {
    if (keep_discovery_parameter(document, it.key())) ++it;
    else it = parameters.erase(it);
  }
  // Checked after merging and filtering: a listed name may come from the shared parameters, but
  // one that the filter drops counts as missing.
  const auto* listed = required_parameters_of(nv, id);
  if (listed != nullptr)
    for (std::string_view name : *listed)
      if (!parameters.contains(name))
        return fail(fmt::format("Google operation {} is missing a required parameter in its description.", id));

  // One budget for all parameters and the body, so many schemas of moderate size count together
  // against the limit.
  Budget budget;
  Converter converter{document, nv, budget};
  ApiOperation op;
  op.id = id;
  op.description = operation_description(string_member_or_empty(method, "description"));
  op.method = string_member_or_empty(method, "httpMethod");
  op.path = string_member_or_empty(method, "path");
  op.encoding = nullptr;
  OrderedJson properties = OrderedJson::object();
  OrderedJson required = OrderedJson::array();
  for (const auto& [name, parameter] : parameters.items()) {
    const std::string location = string_member_or_empty(parameter, "location");
    const auto flag = parameter.is_object() ? parameter.find("required") : parameter.end();
    // Any one of three grounds is enough: the document's own flag, which must be the JSON value
    // true and not a text, a place in the path, or the policy list.
    const bool is_required = (parameter.is_object() && flag != parameter.end() && *flag == true) ||
                             location == "path" ||
                             (listed != nullptr && std::find(listed->begin(), listed->end(), name) != listed->end());
    auto converted = converter.convert(parameter, 0);
    if (!converted) return std::move(converted).error();
    OrderedJson schema = std::move(converted).value();
    // The flag is read from the original parameter, and the wrapping comes after conversion, so
    // the array's items are the converted schema.
    const auto repeated = parameter.is_object() ? parameter.find("repeated") : parameter.end();
    if (parameter.is_object() && repeated != parameter.end() && *repeated == true)
      schema = array_schema(std::move(schema));
    // A query parameter "personFields" becomes "query_personFields". The joined key has an
    // underscore in it, so it cannot collide with the "body" property added below.
    const std::string key = location + "_" + name;
    properties[key] = std::move(schema);
    if (is_required) required.push_back(key);
    // The operation keeps the parameter's plain name and its location separately, so neither has
    // to be split out of the joined key.
    op.parameters.push_back(ApiParameter{name, location, "form", is_required, true});
  }
  // Four cases: a declared body is described either way and is required only when the policy says
  // so; without a declaration, a needed body is an error and an unneeded one is simply absent.
  const bool needs_body = body_required(nv, id);
  const auto request = method.is_object() ? method.find("request") : method.end();
  if (method.is_object() && request != method.end()) {
    if (needs_body) required.push_back("body");
    // Converted from depth 0 again, so the body has the full depth available, though it continues
    // to spend the budget the parameters have used.
    auto body = converter.convert(*request, 0);
    if (!body) return std::move(body).error();
    properties["body"] = std::move(body).value();
    op.content_type = "application/json";
  } else if (needs_body) {
    return fail(fmt::format("Google operation {} is missing its required request body description.", id));
  }
  op.body_required = needs_body;
  op.input_schema = object_with_room(4);
  op.input_schema["type"] = "object";
  op.input_schema["properties"] = std::move(properties);
  op.input_schema["required"] = std::move(required);
  // Closes the top level of the input: a key other than the joined parameter names and "body" does
  // not validate.
  op.input_schema["additionalProperties"] = false;
  out.push_back(std::move(op));
  return ok();
}

}  // namespace

std::pair<std::string, std::string> discovery_name_version(const OrderedJson& document) {
  return {string_member_or_empty(document, "name"), string_member_or_empty(document, "version")};
}

bool keep_discovery_parameter(const OrderedJson& document, std::string_view name) {
  // These three names are dropped for every API, the four below only for YouTube v3; elsewhere a
  // parameter called "managedByMe" is kept.
  if (name == "key" || name == "oauth_token" || name == "access_token") return false;
  if (is(discovery_name_version(document), {"youtube", "v3"}))
    return name != "onBehalfOfContentOwner" && name != "onBehalfOfContentOwnerChannel" && name != "managedByMe" &&
           name != "forContentOwner";
  return true;
}

Result<OrderedJson> convert_discovery_schema(const OrderedJson& schema, const OrderedJson& document, int depth) {
  // Each call starts an empty budget, so the size limit covers one call. A caller passing a depth
  // of 25 or more gets the open object at once.
  Budget budget;
  Converter converter{document, discovery_name_version(document), budget};
  return converter.convert(schema, depth);
}

// Methods of a node come before those of its resources. The first failure stops the walk, and
// operations appended to "out" before it stay there.
Result<void> read_discovery_operations(const OrderedJson& node, const OrderedJson& document,
                                       std::vector<ApiOperation>& out, int depth) {
  // Depth 24 is still read and 25 is refused. Unlike a deep schema, which is cut, a deep tree
  // fails, since cutting it would silently lose operations.
  if (depth > kMaxDiscoveryResourceDepth) return fail("The Discovery resource tree is too deep.");
  if (!node.is_object()) return ok();
  const auto nv = discovery_name_version(document);
  if (auto methods = node.find("methods"); methods != node.end() && methods->is_object())
    for (const auto& [key, method] : methods->items())
      if (auto r = read_method(method, document, nv, out); !r) return r;
  if (auto resources = node.find("resources"); resources != node.end() && resources->is_object())
    for (const auto& [key, resource] : resources->items())
      if (auto r = read_discovery_operations(resource, document, out, depth + 1); !r) return r;
  return ok();
}

}  // namespace qv::connectors
