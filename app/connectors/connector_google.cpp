/*
 * Turns a saved connection's document into the operations it offers, choosing the reader by the
 * connection's kind string. The Google path has the most steps: the selected service ids are
 * checked against the bundled catalogue and matched with the imported documents, and each
 * document's base address is checked before its methods are read. Graph selections go through the
 * same catalogue parsing but yield only a size limit. Tool names are computed from finished
 * operation ids, so an id has to be final before a name is made from it.
 */
#include "app/connectors/connector_google.h"

#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/connectors/catalogues.h"
#include "app/connectors/connector_graphql.h"
#include "app/connectors/connectors.h"
#include "app/connectors/discovery.h"
#include "app/core/json_members.h"
#include "app/core/json_repeats.h"
#include "app/core/text.h"

namespace qv::connectors {
namespace {

bool is_empty_object(const OrderedJson& v) { return v.is_object() && v.empty(); }

bool only_member(const OrderedJson& v, std::string_view name) {
  return v.is_object() && v.size() == 1 && v.begin().key() == name;
}

// Gives nothing for a non-array or when one item is not a string. An empty array gives an empty
// list, so callers refuse emptiness themselves.
std::optional<std::vector<std::string>> texts_of(const OrderedJson& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The entries of a catalogue, each with the members `required`; none when the text is not
// such an array or an entry repeats a member.
std::optional<std::vector<Json>> catalogue_entries(std::string_view text, std::initializer_list<const char*> required) {
  auto parsed = parse_json_noting_repeats(text, "catalogue");
  if (!parsed || parsed->repeated_member || !parsed->value.is_array()) return std::nullopt;
  std::vector<Json> entries;
  for (const auto& entry : parsed->value) {
    // The object test runs once per required key, so a caller has to pass at least one. The
    // contains test must precede the index, because indexing a const value needs the key to exist.
    for (const char* key : required)
      if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string()) return std::nullopt;
    entries.push_back(entry);
  }
  return entries;
}

bool in_google_domain(const std::string& host) {
  const std::string domain(kGoogleApiDomain);
  return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
}

Result<std::vector<ApiOperation>> read_google_bundle(const OrderedJson& document) {
  auto ids = read_google_services(document);
  if (!ids) return std::move(ids).error();
  // The ids were read, so a single member can only be the selection itself: services are chosen
  // but nothing is imported yet, which is not an error.
  if (document.is_object() && document.size() == 1) return std::vector<ApiOperation>{};
  auto documents = document.find("documents");
  if (documents == document.end() || !documents->is_object())
    return fail("Import the selected Google Discovery documents before saving.");
  // The ids are unique by now, so equal counts plus every key being a selected id means a
  // one-to-one match. The const lookup by id in the loop below relies on that.
  bool matches = documents->size() == ids->size();
  for (const auto& [key, value] : documents->items())
    matches = matches && std::find(ids->begin(), ids->end(), key) != ids->end();
  if (!matches) return fail("The imported Google documents do not match the selected services.");

  std::vector<ApiOperation> out;
  std::set<std::string> given;
  for (const auto& id : *ids) {
    const OrderedJson& d = (*documents)[id];
    std::string base;
    if (auto base_url = d.is_object() ? d.find("baseUrl") : d.end(); d.is_object() && base_url != d.end() && base_url->is_string())
      base = base_url->get<std::string>();
    else
      base = string_member_or_empty(d, "rootUrl") + string_member_or_empty(d, "servicePath");
    // Passing true refuses plain http even on loopback, since a bundle is used with credentials.
    auto url = check_endpoint_url(base, true);
    if (!url) return std::move(url).error();
    if (url->host.empty() || !in_google_domain(ascii_lower(url->host)))
      return fail("Google bundle credentials can reach only HTTPS Google API origins.");
    if (string_member_or_empty(d, "discoveryVersion") != "v1" || !d.contains("discoveryVersion"))
      return fail("A Google bundle member is not a Discovery document.");
    auto operations = discovery_document_operations(d);
    if (!operations) return std::move(operations).error();
    for (auto& op : *operations) {
      // The service prefix keeps equal method ids of two services apart: "list" under "a" and "b"
      // becomes "a/list" and "b/list".
      op.id = fmt::format("{}/{}", id, op.id);
      if (!given.insert(op.id).second)
        return fail(fmt::format("Google bundle operation name is repeated: {} ({}).", op.id, id));
      op.destination = base;
      out.push_back(std::move(op));
    }
  }
  return out;
}

}  // namespace

// An empty list is a success and means there is nothing to offer yet; for openapi, graphql and
// discovery that is the document {}. A google document needs at least its service selection, so {}
// fails there.
Result<std::vector<ApiOperation>> read_api_operations(const ApiConnection& connection) {
  const std::string& kind = connection.kind;
  const OrderedJson& document = connection.document;
  if (kind == "mcp") return std::vector<ApiOperation>{};
  if (kind == "openapi") {
    if (only_member(document, "x-quonvelli-microsoft-workloads")) {
      // The Graph description itself has not been imported yet.
      if (auto limit = check_workload_selection(document); !limit) return std::move(limit).error();
      return std::vector<ApiOperation>{};
    }
    if (is_empty_object(document)) return std::vector<ApiOperation>{};
    return read_openapi_operations(document);
  }
  if (kind == "graphql") {
    if (is_empty_object(document)) return std::vector<ApiOperation>{};
    return read_graphql_operations(document);
  }
  if (kind == "discovery") {
    if (is_empty_object(document)) return std::vector<ApiOperation>{};
    return discovery_document_operations(document);
  }
  if (kind == "google") return read_google_bundle(document);
  return fail("Choose an implemented API protocol.");
}

// Having no methods is an error here, so read_api_operations tests for an unimported document
// before calling.
Result<std::vector<ApiOperation>> discovery_document_operations(const OrderedJson& document) {
  std::vector<ApiOperation> out;
  if (auto r = read_discovery_operations(document, document, out, 0); !r) return std::move(r).error();
  if (out.empty()) return fail("The Discovery document exposes no methods.");
  return out;
}

Result<http::Url> check_endpoint_url(std::string_view address, bool credentials_present) {
  auto url = http::parse_web_url(address);
  if (!url || url->host.empty()) return fail("Enter a valid API endpoint.");
  const std::string host = ascii_lower(url->host);
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
  const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && loopback && !credentials_present);
  // A special scheme's address holds "?" and "#" only as the query's and fragment's marks.
  const std::size_t hash = address.find('#');
  // Searches the raw text, so a bare trailing "?" counts as a query too. Without a "#", hash is
  // npos and the whole address is searched.
  const bool query = address.substr(0, hash).find('?') != std::string_view::npos;
  if (!scheme_ok || !url->user.empty() || !url->password.empty() || query || hash != std::string_view::npos)
    return fail("Use an HTTPS endpoint without credentials, query parameters or a fragment. Unauthenticated loopback "
                "HTTP is allowed for local APIs.");
  return std::move(*url);
}

Result<std::size_t> check_workload_selection(const OrderedJson& document) {
  // A document without the member is no error: it gets the ordinary limit.
  if (!document.is_object() || !document.contains("x-quonvelli-microsoft-workloads")) return kDocumentLimit;
  auto ids = texts_of(document["x-quonvelli-microsoft-workloads"]);
  if (!ids) return fail("Invalid saved Graph workload selection.");
  auto catalogue = catalogue_entries(graph_workload_catalogue(), {"id"});
  if (!catalogue) return fail("The bundled Graph workload catalog is unreadable.");
  // An empty selection is refused. Repeated ids are not looked for here, unlike in
  // select_google_services.
  bool known = !ids->empty() && ids->size() <= catalogue->size();
  for (const auto& id : *ids)
    known = known && std::any_of(catalogue->begin(), catalogue->end(), [&](const Json& e) { return e["id"] == id; });
  if (!known) return fail("Select at least one known Microsoft Graph workload.");
  return kGraphDocumentLimit;
}

Result<std::vector<std::string>> read_google_services(const OrderedJson& document) {
  const OrderedJson none;
  const OrderedJson& member =
      document.is_object() && document.contains("x-quonvelli-google-services") ? document["x-quonvelli-google-services"] : none;
  auto ids = texts_of(member);
  if (!ids) return fail("The Google service selection is unreadable.");
  // Called for its checks only; the ids are returned in the document's order, not the catalogue's.
  if (auto selected = select_google_services(*ids); !selected) return std::move(selected).error();
  return std::move(*ids);
}

Result<std::vector<GoogleService>> select_google_services(const std::vector<std::string>& ids) {
  auto catalogue = catalogue_entries(google_service_catalogue(), {"id", "audience"});
  if (!catalogue) return fail("The bundled Google service catalog is unreadable.");
  const std::set<std::string> unique(ids.begin(), ids.end());
  // The set is smaller than the list exactly when an id is repeated.
  bool valid = !ids.empty() && ids.size() <= catalogue->size() && unique.size() == ids.size();
  for (const auto& id : ids)
    valid = valid && std::any_of(catalogue->begin(), catalogue->end(), [&](const Json& e) { return e["id"] == id; });
  if (!valid) return fail("Select unique Google services from the bundled catalog.");
  std::vector<GoogleService> out;
  // Walking the catalogue instead of the ids is what gives the result catalogue order.
  for (const auto& entry : *catalogue)
    if (unique.contains(entry["id"].get<std::string>()))
      out.push_back({entry["id"].get<std::string>(), entry["audience"].get<std::string>()});
  return out;
}

// Six digest bytes make 12 hex digits, so the suffix has a fixed length and plain characters
// whatever the operation id holds. A change in how ids are built changes the names.
std::string operation_tool_name(std::string_view connection_id, std::string_view operation_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(operation_id.data()), operation_id.size(), digest);
  return fmt::format("connector_{}_{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", connection_id, digest[0], digest[1],
                     digest[2], digest[3], digest[4], digest[5]);
}

Result<std::vector<std::string>> operation_tool_names(std::string_view connection_id,
                                                      const std::vector<ApiOperation>& operations) {
  std::vector<std::string> names;
  std::set<std::string> given;
  for (const auto& op : operations) {
    std::string name = operation_tool_name(connection_id, op.id);
    // Compares the shortened names, so it also catches two different ids whose first six digest
    // bytes agree.
    if (!given.insert(name).second) return fail("The API description has duplicate operation names.");
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace qv::connectors
