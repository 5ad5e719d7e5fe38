// What stands around the approval of a connector operation: the companion's permission
// snapshots before and after the wait, and the check that the 1Password adapter is the
// built-in one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/approvals/external.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connectors/connectors.h"
#include "app/settings/settings.h"
#include "tests/support/temp_dir.h"

namespace qv::approvals {
namespace {

using connectors::ApiConnection;
using connectors::PermissionSnapshot;

// These tests build connections and permission snapshots as plain values, alter one property per
// case and compare the verdict; the last test reads a companions store instead. The adapter built
// here is the starting point of the 1Password cases: endpoint and document come from the
// connectors constants, so a case departs from the built-in adapter by its own change alone. A
// refused case is also checked for its exact message, since that text tells the person what to do
// next.
ApiConnection onepassword_adapter() {
  ApiConnection c;
  c.id = "op-1";
  c.name = "1Password";
  c.kind = "openapi";
  c.endpoint = std::string(connectors::kOnePasswordEndpoint);
  c.document = Json(connectors::onepassword_api_document());
  c.auth = "bearer";
  return c;
}

// The check compares exactly: one added slash, a capital in "Bearer" or a reworded description is
// enough to refuse. A document dumped and parsed again still passes, so what counts is the content
// of the JSON and not where it came from.
TEST(ConnectorChecks, OnlyTheUnalteredOnePasswordAdapterPasses) {
  struct Case {
    std::string why;
    std::function<void(ApiConnection&)> change;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"as built", [](ApiConnection&) {}, true},
      {"the same document read back from its text", [](ApiConnection& c) { c.document = Json::parse(c.document.dump()); },
       true},
      {"a member added to a parameter",
       [](ApiConnection& c) { c.document["paths"]["/items"]["get"]["parameters"][0]["schema"]["minLength"] = 1; },
       false},
      {"endpoint moved to another host", [](ApiConnection& c) { c.endpoint = "https://my.1password.com.evil.example"; },
       false},
      {"endpoint with a trailing slash", [](ApiConnection& c) { c.endpoint += "/"; }, false},
      {"an operation added",
       [](ApiConnection& c) { c.document["paths"]["/secrets"] = Json{{"get", {{"operationId", "readSecret"}}}}; },
       false},
      {"a description edited",
       [](ApiConnection& c) { c.document["paths"]["/vaults"]["get"]["description"] = "List everything."; }, false},
      {"the marker as a text", [](ApiConnection& c) { c.document["x-quonvelli-1password"] = "true"; }, false},
      {"kind graphql", [](ApiConnection& c) { c.kind = "graphql"; }, false},
      {"auth oauth", [](ApiConnection& c) { c.auth = "oauth"; }, false},
      {"auth in capitals", [](ApiConnection& c) { c.auth = "Bearer"; }, false},
      {"no document", [](ApiConnection& c) { c.document = Json(nullptr); }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since the changes write into the document and would otherwise pile
    // up from one case to the next.
    ApiConnection connection = onepassword_adapter();
    c.change(connection);
    auto checked = check_onepassword_adapter(connection);
    EXPECT_EQ(checked.ok(), c.passes) << c.why;
    if (!checked) {
      // The same text for every refused case, so the error doesn't tell which property differed;
      // the case's `why` does that in a failing run.
      EXPECT_EQ(checked.error().message, "The 1Password adapter configuration cannot be changed. Reconnect the app.");
    }
  }
  // Numbers compare by value: an integer and the same float are one value.
  ApiConnection integer = onepassword_adapter();
  // Indexing a mutable Json creates a missing member, so both documents carry minLength with the
  // value 1 and differ only in how that number is stored.
  integer.document["paths"]["/items"]["get"]["parameters"][0]["schema"]["minLength"] = 1;
  ApiConnection floating = onepassword_adapter();
  floating.document["paths"]["/items"]["get"]["parameters"][0]["schema"]["minLength"] = 1.0;
  EXPECT_EQ(integer.document, floating.document);
}

// Binding, revision and the review flag decide the verdict. The policies map isn't compared:
// "search" going from allow to ask at revision 3 still passes, so code that changes a policy has
// to raise the revision for this check to notice.
TEST(ConnectorChecks, APermissionChangeDuringTheWaitStopsTheOperation) {
  PermissionSnapshot before;
  before.binding = "acct-7";
  before.revision = 3;
  before.policies = {{"search", "allow"}};
  struct Case {
    std::string why;
    std::function<void(PermissionSnapshot&)> change;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](PermissionSnapshot&) {}, true},
      {"the policies alone (their change raises the revision)",
       [](PermissionSnapshot& s) { s.policies["search"] = "ask"; }, true},
      {"a new revision", [](PermissionSnapshot& s) { s.revision = 4; }, false},
      {"another binding by one byte", [](PermissionSnapshot& s) { s.binding += " "; }, false},
      {"a decision now needed", [](PermissionSnapshot& s) { s.needs_review = true; }, false},
  };
  for (const auto& c : cases) {
    // A copy of the first snapshot, so whatever the case leaves alone is equal on both sides.
    PermissionSnapshot after = before;
    c.change(after);
    auto checked = check_permissions_unchanged(before, after);
    EXPECT_EQ(checked.ok(), c.unchanged) << c.why;
    if (!checked) {
      EXPECT_EQ(checked.error().message,
                "This companion's tool permissions changed while the operation was pending. Start a new turn.");
    }
  }
}

// The two apps are recognised in different ways. Notion needs the kind "mcp" and its endpoint
// together, so the same endpoint as "openapi" or a longer path fails; 1Password is known by the
// marker inside its document.
TEST(ConnectorChecks, IntegrationAppsAreTheNotionEndpointAndTheOnePasswordMarker) {
  ApiConnection notion;
  notion.kind = "mcp";
  notion.endpoint = std::string(connectors::kNotionMcpEndpoint);
  ApiConnection notion_as_api = notion;
  notion_as_api.kind = "openapi";
  ApiConnection other_mcp = notion;
  other_mcp.endpoint = "https://mcp.notion.com/mcp/extra";
  EXPECT_TRUE(connectors::is_integration_app_connector(notion));
  EXPECT_TRUE(connectors::is_integration_app_connector(onepassword_adapter()));
  EXPECT_FALSE(connectors::is_integration_app_connector(notion_as_api));
  EXPECT_FALSE(connectors::is_integration_app_connector(other_mcp));
  // The marker has to be true, not merely present; all else in this adapter stays as built.
  ApiConnection marked_false = onepassword_adapter();
  marked_false.document["x-quonvelli-1password"] = false;
  EXPECT_FALSE(connectors::is_integration_app_connector(marked_false));
}

TEST(ConnectorChecks, PermissionsNeedTheCompanionAndASavedConnection) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  const std::string unsaved = "0123456789abcdef0123456789abcdef";
  // Neither the companion nor the connection exists here, and the error names the companion, so
  // the companion is looked up first.
  auto missing = load_connector_permissions(store, settings::load_settings(), unsaved, "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Companion no longer exists.");

  auto db = store.lend();
  ASSERT_TRUE(db.ok()) << db.error().message;
  // After seeding, the companion "quon" exists, and the second load gets as far as the missing
  // connection. The lent handle `db` is still in scope during that load, so loading has to work
  // beside it.
  ASSERT_TRUE(companions::seed_initial_companion(*db, companions::companion_settings(settings::load_settings())).ok());
  auto gone = load_connector_permissions(store, settings::load_settings(), unsaved, "quon");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "This connection no longer exists.");
}

}  // namespace
}  // namespace qv::approvals
