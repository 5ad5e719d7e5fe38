// A companion's call of the built-in 1Password adapter: approved through the gate, then
// listed by a fake `op` (a real child process) with the stored service-account token; the
// adapter must be unaltered, and a credential change while the card waits ends the call.
#include <gtest/gtest.h>

#include <string>

#include "app/connectors/mcp_settings.h"
#include "app/connectors/onepassword.h"
#include "tests/connectors/fake_op.h"
#include "tests/connectors/local_api_rig.h"

namespace qv::connectors {
namespace {

// A saved 1Password connection with the built-in endpoint and document, which the adapter requires
// unaltered. The constructor writes the row again after switching it to bearer, and stores the
// token under "connector-" plus the id, the same name that the removal case deletes.
struct AdapterRig {
  test::LocalApiRig api{"openapi", std::string(kOnePasswordEndpoint), onepassword_api_document(), {}};
  test::FakeOp op;
  AdapterRig() {
    api.connection.auth = "bearer";
    EXPECT_TRUE(write_connection_row(api.connection).ok());
    api.store->put("connector-" + api.connection.id, std::string(test::kToken));
  }
};

// Compared as whole text, so the order of members and the empty third entry count too. Vaults and
// items expect the same listing, and the arguments given to `op` tell the two apart.
constexpr std::string_view kListing =
    R"([{"id":"i1","title":"Mail","category":"LOGIN"},{"id":"v2","title":"has [redacted] inside"},{}])";

TEST(OnePasswordCalls, AnApprovedCallListsWithTheStoredToken) {
  struct Case {
    std::string why;
    std::string operation;
    std::string arguments;
    std::string answer;  // the card's answer
    std::function<void(AdapterRig&)> while_waiting;
    std::string result;  // the output, or the refusal
    bool listed;
  };
  const auto nothing = [](AdapterRig&) {};
  const std::vector<Case> cases = {
      {"vaults", "listVaults", "{}", "allow", nothing, std::string(kListing), true},
      {"items of a vault", "listItems", R"({"query_vault":"abc"})", "allow", nothing, std::string(kListing), true},
      {"denied", "listVaults", "{}", "deny", nothing, "The 1Password request was denied.", false},
      {"arguments outside the schema", "listVaults", R"({"query_vault":"abc"})", "allow", nothing,
       "Use only the arguments in this 1Password tool's schema.", false},
      {"the token saved again while the card waits", "listVaults", "{}", "allow",
       [](AdapterRig& r) { auto change = begin_credential_change(r.api.connection.id); },
       "1Password credentials changed during approval. Start a new turn.", false},
      {"the token removed while the card waits", "listVaults", "{}", "allow",
       [](AdapterRig& r) { ASSERT_TRUE(r.api.store->remove("connector-" + r.api.connection.id).ok()); },
       "Reconnect 1Password in Apps.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new rig for each case, so a removed token or changed credential does not reach the next
    // one.
    AdapterRig rig;
    // Starts the call without waiting for it, because it cannot finish until the card is answered
    // further down.
    auto call = rig.api.start(rig.api.tool(c.operation), OrderedJson::parse(c.arguments));
    const std::string id = rig.api.wait_for_card();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(rig.api.cards.list().back().dump().find("Read 1Password vault metadata · " + c.operation),
              std::string::npos)
        << rig.api.cards.list().back().dump();
    // Has to run after the card is shown and before it is answered: the call must notice a change
    // made during the wait even though the answer is "allow".
    c.while_waiting(rig);
    ASSERT_TRUE(rig.api.answer(id, c.answer));
    auto answer = call.get();
    if (c.listed) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, c.result);
      // The first argument shows which listing the child process was asked for: "vault" for
      // listVaults, "item" for listItems.
      EXPECT_EQ(rig.op.argv().front(), c.operation == "listVaults" ? "vault" : "item");
    } else {
      ASSERT_FALSE(answer) << *answer;
      EXPECT_EQ(answer.error().message, c.result);
    }
  }
}

TEST(OnePasswordCalls, AnAlteredAdapterIsRefusedBeforeAnyCard) {
  AdapterRig rig;
  // The changed endpoint is saved as well, so the row and the connection in use agree, and the
  // refusal comes from the difference to the built-in adapter.
  rig.api.connection.endpoint = "https://my.1password.eu";
  ASSERT_TRUE(write_connection_row(rig.api.connection).ok());
  auto answer = rig.api.call("listVaults", OrderedJson::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "The 1Password adapter configuration cannot be changed. Reconnect the app.");
  // An empty list proves that the user was not asked to approve a call that would be refused
  // anyway.
  EXPECT_TRUE(rig.api.cards.list().empty());
}

}  // namespace
}  // namespace qv::connectors
