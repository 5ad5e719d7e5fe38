// A connection's operations by its kind, the endpoint rule, the built-in catalogues with the
// selections documents make from them, and Google bundles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/connectors/catalogues.h"
#include "app/connectors/connector_google.h"
#include "app/connectors/connectors.h"

namespace qv::connectors {
namespace {

// Checks how a stored connection is turned into operations and which saved input is refused. The
// tests build a connection from a kind and a JSON text, pass it to read_api_operations and reduce
// the result to one string, so that tables can hold successes and failures side by side. Other
// tests call the endpoint, workload and service checks directly. The Google bundle tests join
// these parts: a service selection, one Discovery document for each selected service, and an
// address rule for each document.
ApiConnection connection(std::string kind, std::string_view document) {
  ApiConnection c;
  c.id = "0123456789abcdef0123456789abcdef";
  c.kind = std::move(kind);
  c.document = OrderedJson::parse(document);
  return c;
}

// Success gives the ids in brackets, in reading order, and failure gives the bare message. An
// empty list is therefore "[]" and cannot be confused with an error.
std::string outcome(const Result<std::vector<ApiOperation>>& read) {
  if (!read) return read.error().message;
  std::string ids;
  for (const auto& op : *read) ids += (ids.empty() ? "" : ",") + op.id;
  return "[" + ids + "]";
}

// The base argument is raw JSON for one or more members, which lets a caller give either baseUrl
// or the pair rootUrl and servicePath. The version argument sets discoveryVersion, the format of
// the document; the service's own version stays v1.
std::string discovery_member(std::string_view base, std::string_view method_id = "svc.items.list",
                             std::string_view version = "v1") {
  return fmt::format(R"({{"discoveryVersion":"{}","name":"svc","version":"v1",{},"resources":{{"items":{{"methods":{{
      "list":{{"id":"{}","httpMethod":"GET","path":"items"}}}}}}}}}})",
                     version, base, method_id);
}

TEST(ApiDocuments, EachKindHasItsReader) {
  struct Case {
    std::string why;
    std::string kind;
    std::string document;
    std::string outcome;
  };
  const std::string openapi = R"({"openapi":"3.0.0","paths":{"/a":{"get":{"operationId":"a"}}}})";
  // An empty object means nothing has been imported yet and lists no operations, whereas null
  // reaches the reader and fails. Kinds are matched with their case. A workload selection is
  // checked here only when it stands alone: mail twice is accepted and fax is refused, but beside
  // an OpenAPI description even fax has no effect.
  const std::vector<Case> cases = {
      {"mcp lists nothing whatever it holds", "mcp", openapi, "[]"},
      {"openapi", "openapi", openapi, "[a]"},
      {"openapi empty", "openapi", "{}", "[]"},
      {"openapi null goes to the reader", "openapi", "null", "Import an OpenAPI or Swagger API description."},
      {"graphql empty", "graphql", "{}", "[]"},
      {"graphql null", "graphql", "null", "Import a GraphQL introspection result with __schema."},
      {"discovery empty", "discovery", "{}", "[]"},
      {"discovery without methods", "discovery", R"({"name":"x"})", "The Discovery document exposes no methods."},
      {"discovery", "discovery", discovery_member(R"("rootUrl":"https://svc.googleapis.com/")"), "[svc.items.list]"},
      {"a kind in capitals", "OpenAPI", openapi, "Choose an implemented API protocol."},
      {"rest", "rest", openapi, "Choose an implemented API protocol."},
      {"workloads alone, one twice", "openapi", R"({"x-quonvelli-microsoft-workloads":["mail","mail"]})", "[]"},
      {"workloads alone, none", "openapi", R"({"x-quonvelli-microsoft-workloads":[]})",
       "Select at least one known Microsoft Graph workload."},
      {"workloads alone, one unknown", "openapi", R"({"x-quonvelli-microsoft-workloads":["mail","fax"]})",
       "Select at least one known Microsoft Graph workload."},
      {"workloads beside a description are the reader's", "openapi",
       R"({"x-quonvelli-microsoft-workloads":["fax"],"openapi":"3.0.0","paths":{"/a":{"get":{"operationId":"a"}}}})", "[a]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(read_api_operations(connection(c.kind, c.document))), c.outcome);
  }
}

// HTTPS is accepted with or without credentials as long as the address itself carries no user,
// query or fragment. Plain HTTP needs both a loopback host and no credentials, so the same
// localhost address passes with false and fails with true.
TEST(ApiDocuments, TheEndpointRule) {
  const std::string refused =
      "Use an HTTPS endpoint without credentials, query parameters or a fragment. Unauthenticated loopback HTTP is "
      "allowed for local APIs.";
  struct Case {
    std::string address;
    bool credentials;
    std::string error;  // empty: accepted
  };
  // A bare question mark counts as a query even with nothing after it. The host is compared
  // without regard to case, and a private network address is not loopback. Text without a scheme
  // gets a different message, since it is not an endpoint at all.
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/", true, ""},
      {"https://api.example.com:8443", true, ""},
      {"https://api.example.com/v1?", false, refused},
      {"https://api.example.com/v1?x=1", false, refused},
      {"https://api.example.com/v1#top", false, refused},
      {"https://me@api.example.com/", false, refused},
      {"https://me:pw@api.example.com/", false, refused},
      {"http://localhost:8080/api", false, ""},
      {"http://LOCALHOST:8080/api", false, ""},
      {"http://localhost:8080/api", true, refused},
      {"http://127.0.0.1/api", false, ""},
      {"http://[::1]:9000/", false, ""},
      {"http://192.168.1.10/api", false, refused},
      {"http://api.example.com/", false, refused},
      {"ws://localhost/", false, refused},
      {"wss://api.example.com/", false, refused},
      {"api.example.com", false, "Enter a valid API endpoint."},
      {"", false, "Enter a valid API endpoint."},
  };
  for (const auto& c : cases) {
    // The suffix tells apart the two rows that share the same localhost address.
    SCOPED_TRACE(c.address + (c.credentials ? " with credentials" : ""));
    auto checked = check_endpoint_url(c.address, c.credentials);
    // An empty expected error stands for acceptance, so a row cannot express a refusal with an
    // empty message.
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(ApiDocuments, CataloguesAndSelections) {
  auto workloads = OrderedJson::parse(graph_workload_catalogue());
  auto services = OrderedJson::parse(google_service_catalogue());
  // These sizes are fatal checks because the fixed indexes below, up to 26 and 13, rely on them.
  // Adding or removing a catalogue entry means updating the counts and perhaps the positions.
  ASSERT_EQ(workloads.size(), 27u);
  ASSERT_EQ(services.size(), 22u);
  EXPECT_EQ(workloads[0]["id"], "profile");
  EXPECT_EQ(workloads[26]["id"], "platform-services");
  EXPECT_EQ(services[13]["id"], "google-keep");
  EXPECT_EQ(services[13]["audience"], "delegation");

  // The check returns the size limit that applies to the document: the general one without a
  // workload selection, the Graph one with a valid selection.
  EXPECT_EQ(check_workload_selection(OrderedJson::parse(R"({"openapi":"3.0.0"})")).value(), kDocumentLimit);
  EXPECT_EQ(check_workload_selection(OrderedJson::parse(R"({"x-quonvelli-microsoft-workloads":["files"]})")).value(),
            kGraphDocumentLimit);
  // A single name given as a string is not taken as a list of one.
  auto invalid = check_workload_selection(OrderedJson::parse(R"({"x-quonvelli-microsoft-workloads":"mail"})"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message, "Invalid saved Graph workload selection.");
  // One entry more than the 27 workloads of the catalogue. Each entry is the known name mail, so
  // the refusal cannot come from an unknown workload.
  std::vector<std::string> all_workloads(28, "mail");
  EXPECT_FALSE(check_workload_selection(OrderedJson{{"x-quonvelli-microsoft-workloads", all_workloads}}).ok());

  // The ids are given with google-keep first, so the order checked below can come only from
  // sorting by catalogue position.
  auto selected = select_google_services({"google-keep", "google-calendar"});
  ASSERT_TRUE(selected.ok());
  ASSERT_EQ(selected->size(), 2u);
  EXPECT_EQ((*selected)[0].id, "google-calendar") << "catalogue order";
  EXPECT_EQ((*selected)[1].audience, "delegation");
  // An empty selection, a repeated service and an unknown one are all refused with the same
  // message. Unlike the workload list, a service list does not tolerate duplicates.
  for (const auto& ids : std::vector<std::vector<std::string>>{{}, {"google-drive", "google-drive"}, {"google-fax"}}) {
    auto refused = select_google_services(ids);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Select unique Google services from the bundled catalog.");
  }
  // A list entry that is not a string is reported as unreadable, apart from the message for a
  // string that names no service.
  auto unreadable = read_google_services(OrderedJson::parse(R"({"x-quonvelli-google-services":[1]})"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message, "The Google service selection is unreadable.");
}

TEST(GoogleBundles, EachServiceDocumentIsBoundToItsAddress) {
  // Both arguments are raw JSON. An empty documents text leaves the member out altogether, which
  // differs from passing an empty object or array.
  const auto bundle = [](std::string services, std::string documents) {
    return connection("google", fmt::format(R"({{"x-quonvelli-google-services":{}{}}})", services,
                                            documents.empty() ? "" : R"(,"documents":)" + documents));
  };
  const std::string calendar = discovery_member(R"("baseUrl":"https://www.googleapis.com/calendar/v3/")");
  // Calendar states its address whole, while Drive has it split into root and service path; both
  // forms must lead to a complete destination.
  const std::string drive = discovery_member(R"("rootUrl":"https://www.googleapis.com/","servicePath":"drive/v3/")");
  // The documents are listed in the opposite order to the selection, so the result shows that
  // their position in the object does not matter.
  auto read = read_api_operations(bundle(R"(["google-drive","google-calendar"])",
                                         R"({"google-calendar":)" + calendar + R"(,"google-drive":)" + drive + "}"));
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].id, "google-drive/svc.items.list") << "in the selection's order";
  // The destination is rootUrl and servicePath joined. Each operation carries its own because one
  // bundle spans several service addresses.
  EXPECT_EQ((*read)[0].destination, std::optional<std::string>("https://www.googleapis.com/drive/v3/"));
  EXPECT_EQ((*read)[1].id, "google-calendar/svc.items.list");
  EXPECT_EQ((*read)[1].destination, std::optional<std::string>("https://www.googleapis.com/calendar/v3/"));

  struct Case {
    std::string why;
    ApiConnection c;
    std::string outcome;
  };
  // A selection without documents is a valid state with no operations, but once documents are
  // present they must match the selected services exactly, with none extra and none absent.
  // Loopback HTTP, which the general endpoint rule allows without credentials, is refused here
  // with that rule's message. A host that merely begins with googleapis.com is another domain, so
  // the match has to be on the end of the host.
  const std::vector<Case> cases = {
      {"the selection alone", bundle(R"(["google-drive"])", ""), "[]"},
      {"a service twice", bundle(R"(["google-drive","google-drive"])", ""),
       "Select unique Google services from the bundled catalog."},
      {"no selection", connection("google", R"({"documents":{}})"), "The Google service selection is unreadable."},
      {"documents not an object", bundle(R"(["google-drive"])", "[]"),
       "Import the selected Google Discovery documents before saving."},
      {"one document too many", bundle(R"(["google-drive"])", R"({"google-drive":)" + drive + R"(,"google-docs":{}})"),
       "The imported Google documents do not match the selected services."},
      {"one document missing", bundle(R"(["google-drive","google-docs"])", R"({"google-drive":)" + drive + "}"),
       "The imported Google documents do not match the selected services."},
      {"loopback http", bundle(R"(["google-drive"])", R"({"google-drive":)" + discovery_member(R"("baseUrl":"http://127.0.0.1/")") + "}"),
       "Use an HTTPS endpoint without credentials, query parameters or a fragment. Unauthenticated loopback HTTP is "
       "allowed for local APIs."},
      {"another domain", bundle(R"(["google-drive"])", R"({"google-drive":)" + discovery_member(R"("baseUrl":"https://googleapis.com.evil.example/")") + "}"),
       "Google bundle credentials can reach only HTTPS Google API origins."},
      {"not Discovery", bundle(R"(["google-drive"])", R"({"google-drive":)" + discovery_member(R"("baseUrl":"https://www.googleapis.com/")", "a", "v2") + "}"),
       "A Google bundle member is not a Discovery document."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(read_api_operations(c.c)), c.outcome);
  }

  // One method id twice within a service is repeated; the same id in two services is not.
  const std::string twice = R"({"discoveryVersion":"v1","baseUrl":"https://www.googleapis.com/x/","resources":{
      "a":{"methods":{"l":{"id":"same"}}},"b":{"methods":{"l":{"id":"same"}}}}})";
  // The resources a and b both describe a method with the id same, and both would become
  // google-drive/same. The resource is not part of the name, so the read fails instead of keeping
  // one of them.
  EXPECT_EQ(outcome(read_api_operations(bundle(R"(["google-drive"])", R"({"google-drive":)" + twice + "}"))),
            "Google bundle operation name is repeated: google-drive/same (google-drive).");
  const std::string once = R"({"discoveryVersion":"v1","baseUrl":"https://www.googleapis.com/x/","methods":{"l":{"id":"same"}}})";
  // The service prefix keeps equal method ids apart, giving two distinct names from two identical
  // documents.
  EXPECT_EQ(outcome(read_api_operations(
                bundle(R"(["google-drive","google-docs"])", R"({"google-docs":)" + once + R"(,"google-drive":)" + once + "}"))),
            "[google-drive/same,google-docs/same]");
}

}  // namespace
}  // namespace qv::connectors
