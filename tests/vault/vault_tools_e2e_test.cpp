// The real quonvelli binary with a chat turn whose scripted provider calls `secrets` and a
// credentialed `web_fetch`: the turn offers both, the lookup lists credential metadata without
// a secret once the island unlocked the vault (and the locked sentence before), and the
// origin check refuses plain HTTP, another port and a user name, once the person allowed the
// addresses the model picked, before anything is sent.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"
#include "tests/vault/account_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Maps each tool call id to the text the program sent back to the model for it. A body without
// messages gives an empty map, and looking up an id that is not there gives an empty string, so a
// missing result shows up as a failed comparison.
std::map<std::string, std::string> tool_results(const Json& body) {
  std::map<std::string, std::string> out;
  for (const auto& m : body.value("messages", Json::array()))
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
  return out;
}

TEST(VaultToolsEndToEnd, SecretsListsMetadataAndCredentialsKeepToTheirOrigin) {
  test::AccountPeers peers;
  test::FakeProvider peer;
  // Guards `bodies` and `issued`, which the provider's handler and the test body both use.
  std::mutex mu;
  std::vector<Json> bodies;
  std::size_t issued = 0;  // requests of the current question so far
  peer.set_handler([&](const test::RecordedRequest& request) {
    // Quick-line and step-line requests are answered before the counter, as are requests without
    // the question's text below. If they were counted, one of them could take round 0 and the tool
    // calls would go to the wrong request.
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    // Parsing without exceptions: a malformed body becomes a discarded value instead of throwing
    // inside the handler.
    const Json body = Json::parse(request.body, nullptr, false);
    if (request.body.find("Which credentials") == std::string::npos) return test::FakeProvider::chat_completion("-");
    std::size_t round = 0;
    {
      std::lock_guard lock(mu);
      bodies.push_back(body);
      // Takes the old value and then advances: the question's first request is round 0 and gets
      // the tool calls, and the next one, which brings their results, is round 1 and gets the
      // closing text.
      round = issued++;
    }
    // Nothing is saved yet, so `ID` names no item. Of these results only `call_all` is checked
    // while the vault is locked.
    if (round == 0)
      return test::FakeProvider::chat_tool_calls({
          {"call_all", "secrets", R"({"action":"list"})"},
          {"call_token", "secrets", R"({"action":"list","query":"TOKEN"})"},
          {"call_none", "secrets", R"({"action":"list","query":"nothing-matches"})"},
          {"call_http", "web_fetch", R"({"url":"http://api.example.com/v1","credential_id":"ID"})"},
          {"call_port", "web_fetch", R"({"url":"https://api.example.com:8443/v1","credential_id":"ID"})"},
          {"call_user", "web_fetch", R"({"url":"https://ana@api.example.com/v1","credential_id":"ID"})"},
      });
    return test::FakeProvider::chat_completion("Done.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = test::start_with_gateway_key(home, "sk-loopback", false, peers.env());
  ASSERT_TRUE(started.island);
  auto& island = started.island;

  // Locked: the lookup answers with the gate's sentence.
  // The addresses the model picks itself ask the person first, who allows them.
  auto locked = test::chat_send_answering_cards(*island, "Which credentials are saved?", "allow");
  ASSERT_TRUE(locked.contains("ok")) << locked.dump();
  {
    std::lock_guard lock(mu);
    // The first body shows which tools were offered and the second carries the results of the
    // calls, so both are needed before indexing.
    ASSERT_GE(bodies.size(), 2u);
    std::set<std::string> offered;
    for (const auto& tool : bodies[0]["tools"]) offered.insert(tool["function"]["name"].get<std::string>());
    EXPECT_TRUE(offered.contains("secrets"));
    auto results = tool_results(bodies[1]);
    EXPECT_EQ(results["call_all"], R"({"error":"The vault is locked. Unlock it to continue."})");
    bodies.clear();
    // Starts the count again, so the next question's first request is round 0 and gets tool calls.
    // Clearing the bodies also limits the later checks to requests made after the unlock.
    issued = 0;
  }

  // The answer is set up before the unlock call that uses it.
  peers.answer({"right-pass"});
  ASSERT_EQ(island->call("vault_unlock", Json::object(), 60s)["ok"]["unlocked"], true);
  // Both items are saved with an empty id; the id in the save's answer is the one the scripted
  // calls and expected entries use. The token and the notes hold strings that occur nowhere else,
  // so a search for them finds any leak.
  Json token = {{"id", ""}, {"kind", "apiToken"}, {"title", "Weather API"}, {"notes", "private note"},
                {"fields", {{"token", "tok-secret-9"}, {"service", "Weather"}, {"endpoint", "https://api.example.com/v1"}}},
                {"revision", ""}};
  Json card = {{"id", ""}, {"kind", "card"}, {"title", "Visa card"}, {"notes", ""},
               {"fields", {{"brand", "Visa"}, {"number", "4111"}}}, {"revision", ""}};
  const std::string token_id = island->call("vault_save", {{"item", token}})["ok"]["id"];
  const std::string card_id = island->call("vault_save", {{"item", card}})["ok"]["id"];
  ASSERT_EQ(token_id.size(), 32u);

  // The scripted calls name the credential by the id just saved.
  peer.set_handler([&, token_id](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    if (request.body.find("Which credentials") == std::string::npos) return test::FakeProvider::chat_completion("-");
    std::size_t round = 0;
    {
      std::lock_guard lock(mu);
      bodies.push_back(body);
      round = issued++;
    }
    auto fetch = [&](std::string url) {
      // The arguments travel as JSON text inside the tool call, so they are built as an object and
      // dumped rather than joined by hand.
      return Json{{"url", url}, {"credential_id", token_id}}.dump();
    };
    if (round == 0)
      return test::FakeProvider::chat_tool_calls({
          {"open_all", "secrets", R"({"action":"list"})"},
          {"open_token", "secrets", R"({"action":"list","query":"TOKEN"})"},
          {"open_none", "secrets", R"({"action":"list","query":"nothing-matches"})"},
          {"open_http", "web_fetch", fetch("http://api.example.com/v1")},
          {"open_port", "web_fetch", fetch("https://api.example.com:8443/v1")},
          {"open_user", "web_fetch", fetch("https://ana@api.example.com/v1")},
      });
    return test::FakeProvider::chat_completion("Done.");
  });
  auto answer = test::chat_send_answering_cards(*island, "Which credentials are saved now?", "allow");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::lock_guard lock(mu);
  ASSERT_GE(bodies.size(), 2u);
  // The last recorded request comes after the tool calls, so it holds their results.
  auto results = tool_results(bodies.back());
  // An entry has id, kind, title and site and nothing more. The token's site is its saved
  // endpoint; the card has none, so its site is null. Notes and the other field values stay out.
  const std::string token_entry =
      R"({"id":")" + token_id + R"(","kind":"apiToken","title":"Weather API","site":"https://api.example.com/v1"})";
  const std::string card_entry = R"({"id":")" + card_id + R"(","kind":"card","title":"Visa card","site":null})";
  EXPECT_EQ(results["open_all"], R"({"items":[)" + token_entry + "," + card_entry + "]}");
  // The query ignores case: `TOKEN` finds the item of kind `apiToken`, though neither its title
  // nor its site contains the word.
  EXPECT_EQ(results["open_token"], R"({"items":[)" + token_entry + "]}");
  EXPECT_EQ(results["open_none"], R"({"items":[]})");
  const std::string other_origin = R"({"error":"Credentials can only be used on the exact HTTPS origin saved in Vault."})";
  EXPECT_EQ(results["open_http"], other_origin);
  EXPECT_EQ(results["open_port"], other_origin);
  // The credential's origin check reads the address before the public check does, and a user
  // name in it is no origin the vault saved.
  EXPECT_EQ(results["open_user"], other_origin);
  // The whole request is searched, not just the tool results, so a secret in the prompt or in the
  // tool descriptions would be found as well.
  for (const auto& body : bodies) {
    EXPECT_EQ(body.dump().find("tok-secret-9"), std::string::npos) << "the model saw the token";
    EXPECT_EQ(body.dump().find("private note"), std::string::npos) << "the model saw the notes";
  }
}

TEST(VaultToolsEndToEnd, AnItemSharedWithOneTurnIsReadOnceWithoutItsSecrets) {
  test::AccountPeers peers;
  test::FakeProvider peer;
  std::mutex mu;
  std::vector<std::string> bodies;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    std::lock_guard lock(mu);
    // Every request that is not a quick line or a step line is kept as raw text, whatever message
    // it answers, because the checks below only search for strings.
    bodies.push_back(request.body);
    return test::FakeProvider::chat_completion("Noted.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = test::start_with_gateway_key(home, "sk-loopback", false, peers.env());
  ASSERT_TRUE(started.island);
  auto& island = started.island;
  peers.answer({"right-pass"});
  ASSERT_EQ(island->call("vault_unlock", Json::object(), 60s)["ok"]["unlocked"], true);
  // The user name may reach the model; the password and the notes may not. Each has its own marker
  // string, so the checks can tell them apart.
  Json login = {{"id", ""}, {"kind", "login"}, {"title", "Library card"}, {"notes", "note-secret-3"},
                {"fields", {{"username", "reader-ana"}, {"password", "pw-secret-3"}}}, {"revision", ""}};
  const std::string id = island->call("vault_save", {{"item", login}})["ok"]["id"];

  // The settings window makes the same call as the island does next, so the refusal depends on who
  // asks and not on the arguments.
  EXPECT_EQ(started.settings->call("vault_prepare_chat", {{"itemId", id}, {"companionId", "quon"}, {"includeSecrets", false}})
                .value("error", ""),
            "Only the island or Workspace can read the vault.");
  Json grant = island->call("vault_prepare_chat", {{"itemId", id}, {"companionId", "quon"}, {"includeSecrets", false}});
  ASSERT_TRUE(grant.contains("ok")) << grant.dump();
  Json args = test::quon_chat_send_args("What is my library user name?");
  // The grant goes back exactly as it was returned. `args` is kept to send the same grant a second
  // time below.
  args["vaultGrant"] = grant["ok"];
  auto answer = island->call("chat_send", args, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& b : bodies) all += b;
    // This has to hold for the two checks after it to mean anything: if the item had not been
    // shared at all, its secrets would be absent too.
    EXPECT_NE(all.find("reader-ana"), std::string::npos) << "the shared item did not reach the turn";
    EXPECT_EQ(all.find("pw-secret-3"), std::string::npos);
    EXPECT_EQ(all.find("note-secret-3"), std::string::npos);
  }
  // The same message with the same grant: the first turn used it up.
  auto again = island->call("chat_send", args, 60s);
  EXPECT_EQ(again.value("error", ""), "Vault sharing expired. Choose the item again.");

  // A message names its item by title or id, and only a shared item, alone in its message.
  auto send = [&](const std::string& text, const Json& token) {
    Json args = test::quon_chat_send_args(text);
    // A null token leaves the member out altogether, which is how a message without a grant looks.
    if (!token.is_null()) args["vaultGrant"] = token;
    return island->call("chat_send", args, 60s);
  };
  // Each call makes a fresh grant, here with secrets included. The check inside is an EXPECT
  // because an ASSERT returns without a value and cannot stand in a lambda that returns one; on
  // failure the result is null.
  auto share = [&](const std::string& item) {
    Json made = island->call("vault_prepare_chat", {{"itemId", item}, {"companionId", "quon"}, {"includeSecrets", true}});
    EXPECT_TRUE(made.contains("ok")) << made.dump();
    return made.value("ok", Json());
  };
  // Naming an item in the text does not share it; without a grant the message is refused.
  EXPECT_EQ(send("What is my user name in @vault:\"Library card\"?", nullptr).value("error", ""),
            "Choose the Vault reference and confirm sharing before sending this message.");
  // This one grant goes through the three refusals in the loop and the unknown reference after it,
  // and is still accepted at the end, so none of those refusals may use it up.
  const Json token = share(id);
  const std::string alone = "Use one Vault item in a separate private message without app references.";
  // A second vault item, an app and the meetings each count as another reference, whether they
  // stand before or after the vault item.
  for (const std::string text : {"Compare @vault:\"Library card\" with @vault:other", "Use @vault:\"Library card\" in @app:Notes",
                                 "@meetings what did we say about @vault:\"Library card\"?"})
    EXPECT_EQ(send(text, token).value("error", ""), alone) << text;
  // A name that fits no item is refused before the grant is redeemed: it still works after.
  EXPECT_EQ(send("Compare with @vault:0123456789abcdef0123456789abcdef please", token).value("error", ""),
            "This Vault reference is missing or ambiguous. Give items distinct titles and choose it again.");
  // The quotes let a title with a space be named as one reference.
  auto by_title = send("What is my user name in @vault:\"Library card\"?", token);
  EXPECT_TRUE(by_title.contains("ok")) << by_title.dump();

  // Naming another saved item than the shared one uses the grant up.
  Json bank = {{"id", ""}, {"kind", "note"}, {"title", "Bank"}, {"notes", ""}, {"fields", Json::object()}, {"revision", ""}};
  const std::string bank_id = island->call("vault_save", {{"item", bank}})["ok"]["id"];
  // The grant is for the library card while the message names the bank note. Both items exist, so
  // the reference itself is found and the mismatch with the grant is what refuses it.
  const Json other = share(id);
  EXPECT_EQ(send("Compare with @vault:" + bank_id + " please", other).value("error", ""),
            "The companion or provider changed. Choose the vault item again.");
  // This message names no item, so the refusal can only come from the grant, which the mismatch
  // above used up.
  EXPECT_EQ(send("What is my user name?", other).value("error", ""), "Vault sharing expired. Choose the item again.");
  // Two items of one title make the title ambiguous.
  bank["title"] = "Library card";
  // `bank` still has an empty id, because the saved one went into `bank_id`. This therefore adds a
  // third item instead of renaming the note, and two items now share the title.
  ASSERT_TRUE(island->call("vault_save", {{"item", bank}}).contains("ok"));
  // A fresh grant for one of the two does not settle which item the title means.
  EXPECT_EQ(send("What is my user name in @vault:\"Library card\"?", share(id)).value("error", ""),
            "This Vault reference is missing or ambiguous. Give items distinct titles and choose it again.");
}

}  // namespace
}  // namespace qv
