// The README's "First chat", followed on the real quonvelli binary from an empty home: the
// provider key and the web chat connection go in through scripts/call, Quon keeps the provider
// it was first stored with when Settings chooses another, the README's companion_save moves it,
// headless Chromium opens the page the listing gives, the new visitor's pairing code is
// approved with scripts/call, and Quon's answer from the loopback provider appears on the page.
// Also scripts/call's own answers for errors and faults.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/platform/process.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Called {
  int code = -1;
  std::string out, err;
};

// scripts/call with the home's local folder, as a person's shell would have it.
Called call(const test::ProgramHome& home, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.argv = {test::source_path("scripts/call").string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env["LOCALAPPDATA"] = home.local().string();
  auto ran = platform::run_process(std::move(options), "", 60s);
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
  if (!ran) return {};
  return {ran->status.code, ran->out, ran->err};
}

// The answer scripts/call printed, failing the test unless it exited 0.
Json ok(const Called& called) {
  EXPECT_EQ(called.code, 0) << called.err;
  return Json::parse(called.out, nullptr, false);
}

std::string readme_first_chat() {
  std::ifstream in(test::source_path("README.md"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto from = all.find("## First chat");
  if (from == std::string::npos) return "";
  const auto to = all.find("\n## ", from + 3);
  return all.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Stands in for the default inbound port, which parallel tests cannot share.
void seed_ingress_port(const test::ProgramHome& home, int port) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto db = channels::ChannelsStore().open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE(db->run("INSERT OR REPLACE INTO channel_prefs (key, value) VALUES ('ingress_port', ?1)",
                      std::to_string(port))
                  .ok());
}

// The README's `scripts/call companion_save ...` line, whole, or "".
std::string readme_companion_save(const std::string& section) {
  const auto at = section.find("scripts/call companion_save ");
  if (at == std::string::npos) return "";
  return section.substr(at, section.find('\n', at) - at);
}

// Runs a line of the README in a shell from the tree's root, as a person pastes it.
Called paste(const test::ProgramHome& home, const std::string& line) {
  platform::SpawnOptions options;
  options.argv = {"/bin/bash", "-c", line};
  options.cwd = test::source_path("");
  options.env["LOCALAPPDATA"] = home.local().string();
  auto ran = platform::run_process(std::move(options), "", 60s);
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
  if (!ran) return {};
  return {ran->status.code, ran->out, ran->err};
}

Json quon_in(const Json& listing) {
  for (const auto& c : listing.is_array() ? listing : Json::array())
    if (c.value("id", "") == "quon") return c;
  return nullptr;
}

constexpr std::string_view kSaveDraft =
    R"({"draft":{"provider":"webchat","name":"My page","companionId":"quon","enabled":true}})";
constexpr std::string_view kAnswer = "Hello! I am Quon. How can I help?";

TEST(FirstChat, TheReadmeStepsReachQuonFromTheWebChatPage) {
  // The steps run here are the README's own.
  const std::string section = readme_first_chat();
  for (const std::string& line : {std::string("scripts/run"),
                                 std::string(R"(scripts/call secret_set '{"key":"provider-anthropic","value":"sk-ant-..."}')"),
                                 "scripts/call channel_save '" + std::string(kSaveDraft) + "'",
                                 std::string("scripts/call channel_list"),
                                 std::string(R"(scripts/call channel_pairing_decide '{"code":"{code}","approve":true}')"),
                                 std::string("scripts/call channel_pairings")})
    EXPECT_NE(section.find(line), std::string::npos) << "the README's First chat no longer says: " << line;

  const std::string save_quon = readme_companion_save(section);
  ASSERT_NE(save_quon, "") << "the README's First chat no longer saves Quon with companion_save";

  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion(std::string(kAnswer)); });
  test::ProgramHome home;
  const int port = test::free_loopback_port();
  seed_ingress_port(home, port);

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());

  // The loopback gateway's key, where the README's machine stores Anthropic's.
  EXPECT_EQ(ok(call(home, {"secret_set", R"({"key":"provider-custom","value":"sk-loopback"})"})), Json(nullptr));
  const Json saved = ok(call(home, {"channel_save", std::string(kSaveDraft)}));
  ASSERT_TRUE(saved.is_object() && saved["id"].is_string()) << saved.dump();
  const std::string id = saved["id"];
  EXPECT_EQ(quon_in(ok(call(home, {"companion_list"})))["provider"], "anthropic");

  // Settings chooses the loopback gateway as the chat provider once Quon is stored: Quon keeps
  // its own provider, as the README says.
  Json settings = ok(call(home, {"boot"}))["settings"];
  ASSERT_TRUE(settings.is_object()) << settings.dump();
  settings["customBaseUrl"] = peer.base_url() + "/v1";
  settings["customModel"] = "scripted-model";
  settings["customDialect"] = "openAI";
  settings["chatProvider"] = "custom";
  ok(call(home, {"save_settings", Json{{"settings", settings}, {"settingsPage", true}}.dump()}));
  EXPECT_EQ(quon_in(ok(call(home, {"companion_list"})))["provider"], "anthropic");

  // The README's companion_save, with the loopback gateway for OpenAI, after the person
  // changed other fields of Quon: it moves the provider and keeps every other field.
  Json changed = quon_in(ok(call(home, {"companion_list"})));
  changed["instructions"] = "Answer in one line.";
  changed["tags"] = Json::array({"home"});
  changed["effort"] = "high";
  ok(call(home, {"companion_save", Json{{"companion", changed}}.dump()}));
  const Json before = quon_in(ok(call(home, {"companion_list"})));
  std::string line = save_quon;
  bool moved = false;
  for (const auto& [openai, custom] : {std::pair{R"(provider="openai")", R"(provider="custom")"},
                                       std::pair{R"("provider":"openai")", R"("provider":"custom")"}})
    if (const auto at = line.find(openai); !moved && at != std::string::npos) {
      line.replace(at, std::string_view(openai).size(), custom);
      moved = true;
    }
  ASSERT_TRUE(moved) << "the README's companion_save no longer names OpenAI: " << line;
  const Called pasted = paste(home, line);
  ASSERT_EQ(pasted.code, 0) << pasted.err;
  EXPECT_EQ(Json::parse(pasted.out, nullptr, false)["provider"], "custom") << pasted.out;
  Json expected = before;
  expected["provider"] = "custom";
  expected["model"] = "";
  EXPECT_EQ(quon_in(ok(call(home, {"companion_list"}))), expected);

  std::string endpoint;
  Json listing;
  ASSERT_TRUE(test::eventually([&] {
    listing = ok(call(home, {"channel_list"}));
    for (const auto& c : listing.is_array() ? listing : Json::array())
      if (c["id"] == id && c["status"].is_string() && c["status"].get<std::string>().starts_with("Listening") && c["endpoint"].is_string()) endpoint = c["endpoint"];
    return !endpoint.empty();
  }, 30s)) << listing.dump();
  EXPECT_TRUE(endpoint.starts_with("http://127.0.0.1:" + std::to_string(port) + "/")) << endpoint;

  const auto clients = test::source_path("tests/support/clients");
  ASSERT_TRUE(std::filesystem::exists(clients / "node_modules")) << "the test clients are installed by scripts/install-deps --tests";
  platform::SpawnOptions browser;
  browser.argv = {"node", (clients / "first_chat_page.mjs").string(), endpoint, test::source_path("scripts/call").string()};
  browser.cwd = clients;
  browser.env["LOCALAPPDATA"] = home.local().string();
  auto ran = platform::run_process(std::move(browser), "", 100s);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  ASSERT_TRUE(ran->status.success()) << ran->err;
  const Json page = Json::parse(ran->out, nullptr, false);
  ASSERT_TRUE(page.is_object()) << ran->out << ran->err;
  ASSERT_FALSE(page.contains("error")) << page.dump() << ran->err;

  EXPECT_EQ(page["title"], "Quon");
  const std::string code = page["code"];
  EXPECT_EQ(page["pairing"], "Quonvelli needs your approval before this chat can reach the desktop companion. Open "
                             "Settings → Channels and approve code " + code + ". It expires in one hour.");
  ASSERT_TRUE(page["waiting"].is_array() && page["waiting"].size() == 1) << page.dump();
  EXPECT_EQ(page["waiting"][0]["code"], code);
  EXPECT_EQ(page["decided"], Json(nullptr));
  EXPECT_EQ(page["mine"], Json::array({"Hello Quon", "Hello Quon"}));
  EXPECT_EQ(page["theirs"], Json::array({page["pairing"], kAnswer}));
  EXPECT_EQ(page["notes"], Json::array());

  // Only the approved message reached the provider, with the key scripts/call stored.
  bool asked = false;
  for (const auto& request : peer.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer sk-loopback");
    asked = asked || request.body.find("Hello Quon") != std::string::npos;
  }
  EXPECT_TRUE(asked) << peer.request_count() << " provider requests";
  EXPECT_EQ(program.stop(), 0);
}

TEST(FirstChat, ScriptsCallReportsRefusalsAndFaults) {
  test::ProgramHome home;
  // Before the program runs there is no shell.json to read.
  const Called early = call(home, {"about_info"});
  EXPECT_EQ(early.code, 2);
  EXPECT_NE(early.err.find("shell.json does not exist; is quonvelli running?"), std::string::npos) << early.err;

  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a part of standard error
  } cases[] = {
      {{"--window", "island", "channel_list"}, 1, "Only Settings can manage channels."},
      {{"no_such_command"}, 1, R"(Command "no_such_command" was not found.)"},
      {{"secret_set", R"({"key":"provider-custom"})"}, 1, R"(Command "secret_set" is missing the argument "value".)"},
      {{"about_info", "{not json"}, 2, "the arguments are not JSON"},
      {{"about_info", "[1]"}, 2, "the arguments must be one JSON object."},
      {{"--window", "nowhere", "about_info"}, 2, "names no window 'nowhere'"},
  };
  for (const auto& c : cases) {
    const Called called = call(home, c.args);
    EXPECT_EQ(called.code, c.code) << c.args.back() << ": " << called.err;
    EXPECT_NE(called.err.find(c.err), std::string::npos) << c.args.back() << ": " << called.err;
    EXPECT_EQ(called.out, "") << c.args.back();
  }

  // The answer is printed as JSON, through the window named.
  const Json about = ok(call(home, {"--window", "island", "about_info"}));
  EXPECT_TRUE(about.is_object()) << about.dump();
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
