// The real quonvelli binary on the fake Android SDK: the workspace switches the companion's
// phone on and starts its emulator, turns whose loopback model calls `computer_phone` meet
// each refusal and then drive the running phone, the person acts and installs an app, and
// the stop and the resource release end the emulator through its console.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/core/json.h"
#include "tests/bots/fake_sdk.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_messages.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

using qv::test::tool_content;

// The case the person's last message names: "Use your phone, phone case NAME.".
std::string case_of(const Json& body) {
  // The loop overwrites the name at each matching message, so the last one wins; a turn's body
  // also carries the earlier turns. "Use your phone, phone case tap." gives "tap", the text
  // between the mark and the next period. Without a match the name is empty.
  const std::string mark = "Use your phone, phone case ";
  std::string name;
  if (!body.contains("messages")) return name;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != "user" || !m["content"].is_string()) continue;
    const std::string text = m["content"];
    if (text.starts_with(mark)) name = text.substr(mark.size(), text.find('.', mark.size()) - mark.size());
  }
  return name;
}

// Compares whole argument lists, so a run with an extra or differently split argument does not
// count.
bool contains(const std::vector<Argv>& runs, const Argv& run) {
  return std::find(runs.begin(), runs.end(), run) != runs.end();
}

TEST(PhoneEndToEnd, TheWorkspaceRunsThePhoneAndATurnDrivesIt) {
  test::FakeSdk fake;
  // The model's scripted call for each case. The name also forms the call's id, "call_tap" for
  // example, by which its result is found again in later requests.
  const std::map<std::string, std::string> calls = {
      {"asleep", R"({"action":"capture"})"},   {"starting", R"({"action":"capture"})"},
      {"capture", R"({"action":"capture"})"},  {"tap", R"({"action":"tap","coordinate":[5,6]})"},
      {"held", R"({"action":"capture"})"},     {"nosdk", R"({"action":"capture"})"},
      {"switched-off", R"({"action":"capture"})"},
  };
  // While set, the person switches the phone off before the model's call comes in.
  std::function<void()> before_call;
  qv::test::FakeProvider peer;
  // Guards bodies and before_call inside the handler, which runs while the test thread waits for
  // its turn.
  std::mutex mu;
  std::vector<Json> bodies;
  peer.set_handler([&](const qv::test::RecordedRequest& request) {
    // Answered apart and not recorded, so these requests cannot be mistaken for a turn of the
    // model.
    if (qv::test::is_step_line_request(request)) return qv::test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu);
    bodies.push_back(body);
    const std::string name = case_of(body);
    if (name.empty() || !calls.contains(name)) return qv::test::FakeProvider::chat_completion("Hello.");
    // The model is asked again once the tool has run. The result in the body marks that second
    // request, and plain text ends the turn; calling the tool again would keep it going.
    if (!tool_content(body, "call_" + name).empty()) return qv::test::FakeProvider::chat_completion("Done " + name);
    // Cleared before it runs, so it fires once. The lock on mu is held meanwhile, so the hook must
    // not use tool_answer or last_body_with, which take the same lock.
    if (before_call) std::exchange(before_call, nullptr)();
    return qv::test::FakeProvider::chat_tool_calls({{"call_" + name, "computer_phone", calls.at(name)}});
  });
  // The tool's answer to the case's call, and whether the model was offered the phone.
  auto tool_answer = [&](const std::string& name, bool* offered = nullptr) {
    std::lock_guard lock(mu);
    for (const Json& b : bodies) {
      // Each recorded request of the case that lists tools updates the flag. If none does, the
      // caller's value stays, so callers start it at the opposite of what they expect.
      if (offered != nullptr && case_of(b) == name && b.contains("tools"))
        *offered = b["tools"].dump().find(R"("name":"computer_phone")") != std::string::npos;
      if (auto c = tool_content(b, "call_" + name); !c.empty()) return c;
    }
    return std::string();
  };
  auto last_body_with = [&](const std::string& name) {
    // Searches from the newest request back and returns the whole body, because the picture need
    // not be inside the tool's own text.
    std::lock_guard lock(mu);
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it)
      if (!tool_content(*it, "call_" + name).empty()) return it->dump();
    return std::string();
  };

  qv::test::ProgramHome home;
  qv::test::point_quon_at_gateway(home, peer.base_url());
  // ANDROID_SDK_ROOT is emptied so that an SDK set up on the machine is not picked up, and HOME
  // leads to the fake console token.
  auto keyed = qv::test::start_with_gateway_key(
      home, "sk-loopback", true,
      {"ANDROID_HOME=" + fake.sdk().string(), "ANDROID_SDK_ROOT=", "HOME=" + fake.home().string()});
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& workspace = *keyed.workspace;
  // Returns when the chat call has been answered, so the requests of the turn are recorded by then
  // and tool_answer can be asked right away.
  auto turn = [&](const std::string& name) {
    const Json answer = keyed.island->call("chat_send", qv::test::quon_chat_send_args("Use your phone, phone case " + name + "."), 90s);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
  };
  // The ordered call keeps the keys as they were sent, which lets the dumps be compared as exact
  // text.
  auto status = [&] { return workspace.call_ordered("bot_phone_status", {{"companionId", "quon"}})["ok"].dump(); };
  auto lifecycle = [&](const std::string& action) {
    return workspace.call_ordered("bot_phone_lifecycle", {{"companionId", "quon"}, {"action", action}});
  };

  // The same request that works on the workspace's connection is refused on the island's.
  EXPECT_EQ(keyed.island->call("bot_phone_status", {{"companionId", "quon"}})["error"],
            "Only the workspace can drive a bot's browser or phone.");
  EXPECT_EQ(status(), R"({"companionId":"quon","enabled":false,"state":"asleep"})");
  EXPECT_EQ(lifecycle("start")["error"], "Turn this bot's phone on first.");
  EXPECT_EQ(workspace.call_ordered("bot_phone_configure", {{"companionId", "quon"}, {"enabled", true}})["ok"].dump(),
            R"({"companionId":"quon","enabled":true,"state":"asleep"})");

  bool offered = false;
  turn("asleep");
  EXPECT_EQ(tool_answer("asleep", &offered),
            R"("{\"error\":\"This bot's phone is asleep. The user wakes it in the workspace's Computer pane.\"}")");
  EXPECT_TRUE(offered) << "a companion whose phone is on is offered computer_phone";

  // While this file exists the fake phone stays in its boot, so "starting" lasts for the whole
  // turn below instead of depending on timing.
  fake.put("booting");
  EXPECT_EQ(lifecycle("start")["ok"]["state"], "starting");
  turn("starting");
  EXPECT_EQ(tool_answer("starting"),
            R"("{\"error\":\"This bot's phone is still starting. Wait a few seconds and try again.\"}")");
  fake.remove("booting");
  // Asks up to 1000 times with 10 ms between, about ten seconds plus the calls. The last status is
  // returned even when the phone never got there, so the caller has to check it.
  auto wait_running = [&] {
    std::string state = status();
    for (int i = 0; i < 1000 && state.find("running") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      state = status();
    }
    return state;
  };
  ASSERT_EQ(wait_running(), R"({"companionId":"quon","enabled":true,"state":"running"})");

  turn("capture");
  // The tool's JSON is a string inside the message, hence the backslashes before the quotes.
  EXPECT_NE(tool_answer("capture").find(R"(\"width\":36)"), std::string::npos) << tool_answer("capture");

  EXPECT_NE(last_body_with("capture").find("iVBORw0KGgo"), std::string::npos) << "the screen's PNG reaches the model";
  turn("tap");
  EXPECT_EQ(tool_answer("tap"), R"("{\"ok\":true,\"action\":\"tap\"}")");
  EXPECT_TRUE(contains(fake.adb_runs(), {"shell", "input", "tap", "5", "6"}));

  ASSERT_TRUE(workspace.call("bot_computer_control", {{"companionId", "quon"}, {"action", "take"}, {"token", "w1"}})
                  .contains("ok"));
  // The phone is running at this point, so the refusal comes from the person's hold on it.
  turn("held");
  EXPECT_EQ(tool_answer("held"),
            R"("{\"error\":\"The user has control of this bot's phone. Wait for them to release it.\"}")");
  workspace.call("bot_computer_control", {{"companionId", "quon"}, {"action", "release"}, {"token", "w1"}});

  const auto away = fake.sdk().parent_path() / "sdk-away";
  // Moves the SDK aside with its log, while the phone counts as running. It has to be back before
  // the fake's log is read again, since FakeSdk keeps using the old path.
  std::filesystem::rename(fake.sdk(), away);
  turn("nosdk");
  std::filesystem::rename(away, fake.sdk());
  EXPECT_EQ(tool_answer("nosdk"),
            R"("{\"error\":\"The bot phone needs the Android SDK with its emulator. Install it and set ANDROID_HOME )"
            R"((or ANDROID_SDK_ROOT), or put it in ~/Android/Sdk.\"}")");

  // The person's own steps, no approval asked.
  const OrderedJson typed = workspace.call_ordered(
      "bot_phone_action", {{"companionId", "quon"}, {"input", {{"action", "type"}, {"text", "hi there"}}}});
  EXPECT_EQ(typed["ok"].dump(), R"({"ok":true,"action":"type"})") << typed.dump();
  // On its way to the device shell the space becomes %s and the text is put in single quotes: "hi
  // there" turns into 'hi%sthere'.
  EXPECT_TRUE(contains(fake.adb_runs(), {"shell", "input", "text", "'hi%sthere'"}));
  const Json seen = workspace.call("bot_phone_action", {{"companionId", "quon"}, {"input", {{"action", "capture"}}}});
  EXPECT_TRUE(seen["ok"]["png"].get<std::string>().starts_with("iVBORw0KGgo")) << seen.dump();
  const std::string apk = (fake.home() / "notes.apk").string();
  // Two bytes are enough, because the fake adb only has to log the install.
  std::ofstream(apk) << "PK";
  const OrderedJson installed = workspace.call_ordered("bot_phone_install", {{"companionId", "quon"}, {"path", apk}});
  EXPECT_EQ(installed["ok"].dump(), R"({"ok":true,"installed":")" + apk + R"("})") << installed.dump();
  EXPECT_TRUE(contains(fake.adb_runs(), {"install", "-r", apk}));

  const Json snapshot = workspace.call("resources_snapshot", Json::object(), 30s);
  const Json phones = snapshot.contains("ok") ? snapshot["ok"]["engines"]["phones"] : Json();
  ASSERT_EQ(phones.size(), 1u) << snapshot.dump();
  EXPECT_EQ(phones[0]["id"], "quon");
  EXPECT_EQ(phones[0]["ready"], true);
  EXPECT_EQ(phones[0]["sleepAfterSeconds"], 120);

  // The console log of one stop, in order: the token from the home folder, the kill, and the
  // emulator's end.
  const std::vector<std::string> one_kill = {std::string("auth ") + test::FakeSdk::kToken, "kill", "killed"};
  EXPECT_EQ(lifecycle("stop")["ok"]["state"], "asleep");
  EXPECT_EQ(fake.console_lines(), one_kill);
  EXPECT_EQ(lifecycle("nap")["error"], "Choose start or stop.");
  EXPECT_EQ(workspace.call("bot_phone_action", {{"companionId", "quon"}, {"input", {{"action", "capture"}}}})["error"],
            "This bot's phone is asleep. Start it first.");

  // The person's resource release stops a started phone the same way.
  EXPECT_TRUE(lifecycle("start").contains("ok"));
  // The release has to meet a phone that is really up, not one still starting.
  wait_running();
  const Json released = workspace.call("resources_release", {{"kind", "phone"}, {"id", "quon"}});
  EXPECT_TRUE(released.contains("ok")) << released.dump();
  EXPECT_EQ(status(), R"({"companionId":"quon","enabled":true,"state":"asleep"})");
  // The log keeps growing, so after the second stop the same three entries must stand there twice.
  std::vector<std::string> two_kills = one_kill;
  two_kills.insert(two_kills.end(), one_kill.begin(), one_kill.end());
  EXPECT_EQ(fake.console_lines(), two_kills);

  // Switched off within a turn that was offered the phone: the running phone stops, the
  // call is refused, and the next turn is not offered it.
  EXPECT_TRUE(lifecycle("start").contains("ok"));
  wait_running();
  // The hook runs in the provider's handler while this thread waits in turn(), so it gets a
  // connection of its own.
  auto second = keyed.program->connect("workspace");
  ASSERT_TRUE(second);
  OrderedJson switched;
  before_call = [&] {
    switched = second->call_ordered("bot_phone_configure", {{"companionId", "quon"}, {"enabled", false}});
  };
  turn("switched-off");
  EXPECT_EQ(switched["ok"].dump(), R"({"companionId":"quon","enabled":false,"state":"asleep"})") << switched.dump();
  EXPECT_EQ(tool_answer("switched-off"),
            R"("{\"error\":\"This bot's phone is turned off. The user's own devices were not used.\"}")");
  // Three stops with three entries each: switching the phone off ended the emulator through the
  // console as well.
  EXPECT_EQ(fake.console_lines().size(), 9u);
  // This name has no scripted call, so the model just says hello; the request is still recorded
  // with the tools it offered.
  turn("off");
  // Starts as true, so only a recorded request without the phone tool can turn it false.
  offered = true;
  tool_answer("off", &offered);
  EXPECT_FALSE(offered);
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
