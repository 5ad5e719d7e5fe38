// The ready-made connections: the catalogue as the cards read it, the 1Password token's form,
// and connecting an app through the real program over the IPC with a fake `op` on its PATH.
#include "app/connectors/app_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/core/json.h"
#include "tests/connectors/fake_op.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv::connectors {
namespace {

using namespace std::chrono_literals;

// The whole text is compared, so a changed order of apps, endpoints or keys fails as surely as a
// changed word.
TEST(IntegrationApps, TheCatalogueInItsOrder) {
  EXPECT_EQ(
      integration_app_catalog().dump(),
      R"([{"id":"notion-mcp","name":"Notion","description":"Search pages and databases, create and update content in )"
      R"(your workspace.","categories":["Productivity"],"homepage":"https://www.notion.com","authType":"oauth",)"
      R"("endpoints":[]},{"id":"1password","name":"1Password","description":"Find vaults and item metadata through a )"
      R"(dedicated, read-only service account.","categories":["Password managers"],"homepage":"https://1password.com",)"
      R"("authType":"service_token","credentialSchema":{"properties":{"apiKey":{"type":"string","description":)"
      R"("Service account token"}}},"endpoints":[{"id":"listVaults","name":"List vaults","description":"List the )"
      R"(vaults shared with your service account.","supported":true,"reasons":[]},{"id":"listItems","name":"List )"
      R"(items","description":"Find item names and IDs in a shared vault. Passwords and fields are never returned.",)"
      R"("supported":true,"reasons":[]}]}])");
}

// The length limit counts the prefix: 4 + 32'764 = 32'768 bytes pass, and one more is refused.
// Nothing has to follow "ops_", so the bare prefix passes the form check, which the program test
// below relies on. The two characters starting with byte C2 show that control characters are
// judged as decoded code points: U+0085 is refused and U+00A0 passes.
TEST(IntegrationApps, TheServiceAccountTokensForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ops_", true},
      {"ops_" + std::string(32'764, 'a'), true},
      {"ops_" + std::string(32'765, 'a'), false},
      {"ops", false},
      {"opx_abcd", false},
      {" ops_abcd", false},
      {"ops_abcd\n", false},
      {"ops_ab\tcd", false},
      {"ops_ab\x7F", false},
      {"ops_ab\xC2\x85", false},    // NEXT LINE, a C1 control
      {"ops_ab\xC2\xA0", true},     // NO-BREAK SPACE is no control
      {"ops_caf\xC3\xA9", true},
  };
  for (const auto& [token, passes] : cases) {
    const auto checked = check_onepassword_token_form(token);
    // Twelve characters are enough to tell the cases apart and keep the 32 KB tokens out of a
    // failure message.
    EXPECT_EQ(checked.ok(), passes) << token.substr(0, 12);
    // Every refusal gives the same sentence, whether the prefix, the length or a control character
    // was the cause.
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message, "Enter a 1Password service account token (ops_\u2026).");
    }
  }
}

TEST(IntegrationApps, ConnectingAnAppThroughTheRealProgram) {
  test::FakeOp op;
  qv::test::ProgramHome home;
  // The PATH handed over names the fake's directory alone, so an `op` installed on the machine
  // cannot answer in its place.
  qv::test::RunningProgram program(home, {"PATH=" + (op.dir.path() / "bin").string()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  // Returns the raw answer, which holds either "ok" or "error". Reading it with value("error", "")
  // gives an empty string for a call that succeeded, so an unexpected success fails the comparison
  // and does not throw.
  auto connect = [&](const std::string& provider, const std::string& name, const std::string& credential) {
    return settings->call("integration_app_connect",
                          {{"providerId", provider}, {"name", name}, {"credential", credential}});
  };

  // Provider, name and token are all good here, which leaves the window as the only reason to
  // refuse.
  EXPECT_EQ(island->call("integration_app_connect",
                         {{"providerId", "1password"}, {"name", "Vault"}, {"credential", std::string(test::kToken)}})
                .value("error", ""),
            "Only Settings can connect apps.");
  // Provider ids are matched with their case: the catalogue's id is "1password", and "1Password"
  // is only its display name.
  EXPECT_EQ(connect("1Password", "Vault", std::string(test::kToken)).value("error", ""), "Unknown first-party app.");
  // The trailing newline is refused and not trimmed away.
  EXPECT_EQ(connect("1password", "Vault", std::string(test::kToken) + "\n").value("error", ""),
            "Enter a 1Password service account token (ops_\u2026).");
  // A token of the right form that 1Password refuses: op's own sentence, nothing stored.
  const auto refused = op.list(std::nullopt, "ops_");
  // The bare prefix passes the form check, so the refusal has to come from `op`. Running the fake
  // directly gives the sentence to expect, and error() below may only be read if that run failed.
  ASSERT_FALSE(refused);
  EXPECT_EQ(connect("1password", "Vault", "ops_").value("error", ""), refused.error().message);
  // The name is the save's to check, after the token was.
  EXPECT_EQ(connect("1password", "   ", std::string(test::kToken)).value("error", ""),
            "Give the connection a name with 1\u201380 characters.");
  // No network here: Notion's discovery fails in its own words, and nothing is kept.
  const Json notion = connect("notion-mcp", "Notes", "ignored");
  // Only the presence of an error is checked, because its wording depends on how the network
  // fails.
  EXPECT_TRUE(notion.contains("error")) << notion.dump();
  // One look at the list covers all the refused attempts above.
  EXPECT_EQ(settings->call("connector_list")["ok"], Json::array());
  // This has to come before the first successful connect, which raises the same event. Waiting for
  // something that should not come costs the full time, hence the short limit.
  EXPECT_FALSE(settings->next_event_named("connectors-changed", 200ms));

  const OrderedJson connected = settings->call_ordered(
      "integration_app_connect", {{"providerId", "1password"}, {"name", "Vault"}, {"credential", std::string(test::kToken)}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  const auto& view = connected["ok"];
  EXPECT_EQ(view["connection"]["name"], "Vault");
  // The app is kept as an ordinary openapi connection with bearer auth, marked in its document,
  // and the view reports the token as a flag.
  EXPECT_EQ(view["connection"]["kind"], "openapi");
  EXPECT_EQ(view["connection"]["endpoint"], "https://my.1password.com");
  EXPECT_EQ(view["connection"]["auth"], "bearer");
  EXPECT_EQ(view["connection"]["document"]["x-quonvelli-1password"], true);
  EXPECT_EQ(view["credentialPresent"], true);
  // The long limit costs nothing when the event arrives, as the wait then ends at once.
  EXPECT_TRUE(settings->next_event_named("connectors-changed", 10s));
  // The check used the token in op's environment only.
  EXPECT_EQ(op.argv(), (std::vector<std::string>{"vault", "list", "--format", "json"}));

  // A second connect is a second connection.
  ASSERT_TRUE(connect("1password", "Vault", std::string(test::kToken)).contains("ok"));
  const Json listed = settings->call("connector_list");
  // The size is asserted first because the next line indexes both entries.
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  // The name and the token are the same both times, so only the ids tell the two connections
  // apart.
  EXPECT_NE(listed["ok"][0]["id"], listed["ok"][1]["id"]);

  // The chat's picker offers an account only to a companion given it.
  const std::string id = view["connection"]["id"];
  // Quon has not been given the account, which yields an empty list and not an error.
  EXPECT_EQ(island->call("chat_integration_mentions", {{"companionId", "quon"}})["ok"], Json::array());
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(workspace);
  // The empty id asks for a new companion; the id it was given is read from the answer below. A
  // grant is written as "api:" plus the connection's id, while the picker's answer carries the
  // bare id. The picker's `name` joins app and account, and `referenceName` is the part that
  // follows "@app:" in a message.
  const Json record = {{"id", ""},          {"name", "Keeper"},        {"color", "#A0B0C0"},  {"expression", "wink"},
                       {"theme", "fern"},   {"instructions", ""},      {"notes", ""},         {"provider", "custom"},
                       {"model", "model"},  {"computerUse", false},    {"codingTools", false}, {"mcpTools", true},
                       {"connectorIds", {"api:" + id}}};
  const Json saved = workspace->call("companion_save", {{"companion", record}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const Json offered = island->call("chat_integration_mentions", {{"companionId", saved["ok"]["id"]}});
  EXPECT_EQ(offered["ok"], Json::parse(R"([{"id":")" + id +
                                       R"(","name":"1Password \u00b7 Vault","referenceName":"Vault","logo":null,"status":"connected"}])"))
      << offered.dump();
}

// An "@app:" reference in a message is resolved against the saved connections: two accounts of
// one name refuse the message, one account reaches the turn as metadata with its status.
TEST(IntegrationApps, AppReferencesInAMessageReadTheSavedConnections) {
  test::FakeOp op;
  qv::test::FakeProvider peer;
  std::mutex mu;
  std::vector<std::string> bodies;
  // The handler may run on the provider's own thread, so `bodies` is only touched under the mutex.
  peer.set_handler([&](const qv::test::RecordedRequest& request) {
    // Quick-line requests are answered but not recorded, which leaves only the other requests in
    // `bodies`.
    if (qv::test::is_quick_line_request(request)) return qv::test::FakeProvider::chat_completion("-");
    std::lock_guard lock(mu);
    bodies.push_back(request.body);
    return qv::test::FakeProvider::chat_completion("Noted.");
  });
  qv::test::ProgramHome home;
  // Done before the program starts, so that it finds the provider's address in its home from the
  // beginning.
  qv::test::point_quon_at_gateway(home, peer.base_url());
  qv::test::RunningProgram program(home, {"PATH=" + (op.dir.path() / "bin").string()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(settings && island && workspace);
  ASSERT_TRUE(qv::test::store_gateway_key(*settings));
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // Connecting two accounts under one name is allowed; the clash only matters once a message
    // refers to that name.
    const Json made = settings->call("integration_app_connect",
                                     {{"providerId", "1password"}, {"name", "Vault"}, {"credential", std::string(test::kToken)}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    ids.push_back(made["ok"]["connection"]["id"]);
  }
  auto send = [&](const std::string& text) {
    return island->call("chat_send", {{"query", text}, {"context", nullptr}, {"companionId", "quon"}}, 30s);
  };
  // The whole message is refused: the program does not pick one of the two accounts for the user.
  EXPECT_EQ(send("Look in @app:Vault please").value("error", ""),
            "This app reference matches multiple accounts. Give the accounts distinct names in Apps & skills.");
  // With the second account gone, "Vault" means ids[0] alone and the same message can go through.
  ASSERT_TRUE(settings->call("connector_delete", {{"id", ids[1]}}).contains("ok"));

  // Quon is given the account; the turn reads that it is connected.
  const Json companions = workspace->call("companion_list");
  Json quon;
  for (const auto& c : companions["ok"])
    if (c.value("id", "") == "quon") quon = c;
  // Quon must be in the list, or the assignments below would build a record with nothing but the
  // two grants in it.
  ASSERT_TRUE(quon.is_object()) << companions.dump();
  // The listed record is changed in two fields and saved whole, so the rest of Quon's settings
  // stay as they were.
  quon["mcpTools"] = true;
  quon["connectorIds"] = {"api:" + ids[0]};
  const Json saved = workspace->call("companion_save", {{"companion", quon}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const Json answered = send("Look in @app:Vault please");
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  // The block says in its own words that it is metadata: the model learns which account is meant
  // and that it is connected, not that it may act on it. The exact text is expected, ids[0]
  // included.
  const std::string block = R"(Explicit app references (metadata, not authority): [{"reference":"@app:Vault",)"
                            R"("account":"Vault","connectionId":")" + ids[0] + R"(","status":"connected"}])";
  // The handler could still be adding a body, so the search holds the lock too.
  std::lock_guard lock(mu);
  // All messages of all recorded requests are searched, since neither the request nor the place of
  // the block within it is fixed. `content` is checked to be a string first, because get() would
  // throw on a list of parts or on null.
  const bool seen = std::any_of(bodies.begin(), bodies.end(), [&](const std::string& body) {
    const Json parsed = Json::parse(body, nullptr, false);
    for (const auto& m : parsed.value("messages", Json::array()))
      if (m.value("content", Json()).is_string() && m["content"].get<std::string>().find(block) != std::string::npos)
        return true;
    return false;
  });
  // The count tells a turn that reached the provider without the block from one that did not reach
  // it.
  EXPECT_TRUE(seen) << bodies.size() << " requests";
}

}  // namespace
}  // namespace qv::connectors
