// The real quonvelli binary with the fake docker first on its PATH: the workspace turns on
// the companion's computer, a turn whose loopback model calls `computer_vm` capture and click
// and `computer_terminal` is served by the real desktop bridge on this host's Xvfb, and the
// person takes control, acts by hand and releases it.
#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>
#include <thread>

#include "app/companions/companions.h"
#include "app/computers/containers.h"
#include "app/core/json.h"
#include "app/platform/program_search.h"
#include "app/settings/settings.h"
#include "tests/computers/bot_desktop.h"
#include "tests/computers/fake_engine.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/tool_messages.h"
#include "tests/computer_use/x_clients.h"
#include "tests/support/xvfb.h"

namespace qv::computers {
namespace {

using namespace std::chrono_literals;

using qv::test::tool_content;

using test::DesktopProcesses;
using test::running_record;

// One program serves the whole test, and each part builds on the state before it: the turn has to
// use the computer before the resource list can show it, and the hold is released before the
// container is put to sleep. Moving a part changes what the later ones see.
TEST(ComputersEndToEnd, ATurnDrivesTheBotsDesktopAndThePersonTakesControl) {
  START_XVFB(x);
  test::FakeEngine engine;
  DesktopProcesses desktop(engine.folder());
  // The container is reported as running from the start, so the turn needs no rule for creating or
  // starting one. Commands sent with `exec` go on to the real bridge.
  engine.rules(Json::array({
      {{"args", {"container", "inspect"}}, {"stdout", running_record("quon").dump()}},
      {{"args", {"exec"}}, {"bridge", true}},
  }));

  qv::test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> bodies;
  // The handler keeps no step counter. It reads the progress from the tool results in the request,
  // testing the latest call first, because the history grows: the request after the click holds
  // the results of both `call_capture` and `call_click`, and testing the capture first would ask
  // for the click again.
  peer.set_handler([&](const qv::test::RecordedRequest& request) {
    // These side requests are answered before anything is recorded, so they can't end up as the
    // first or last entry of `bodies`, which the checks below rely on.
    if (qv::test::is_quick_line_request(request)) return qv::test::FakeProvider::chat_completion("-");
    if (qv::test::is_step_line_request(request)) return qv::test::FakeProvider::chat_completion("-");
    // Parsing without exceptions turns a broken body into a discarded value instead of throwing
    // inside the peer's handler.
    const Json body = Json::parse(request.body, nullptr, false);
    // The handler runs while the test's own thread is busy elsewhere, so both sides take `mu`
    // around `bodies`.
    std::lock_guard lock(mu);
    bodies.push_back(body);
    if (!tool_content(body, "call_terminal").empty()) return qv::test::FakeProvider::chat_completion("Done on my computer.");
    if (!tool_content(body, "call_click").empty())
      return qv::test::FakeProvider::chat_tool_calls(
          {{"call_terminal", "computer_terminal", R"({"command":"echo from-the-bot; pwd"})"}});
    if (!tool_content(body, "call_capture").empty())
      return qv::test::FakeProvider::chat_tool_calls(
          {{"call_click", "computer_vm", R"({"action":"click","coordinate":[400,300]})"}});
    // A request without the person's sentence gets a plain answer, so no other conversation can
    // set off the tool calls.
    if (request.body.find("use your computer") == std::string::npos)
      return qv::test::FakeProvider::chat_completion("Hello.");
    return qv::test::FakeProvider::chat_tool_calls({{"call_capture", "computer_vm", R"({"action":"capture"})"}});
  });
  qv::test::ProgramHome home;
  qv::test::point_quon_at_gateway(home, peer.base_url());
  {
    // The two variables hold just for this block: `load_settings` and `write_settings` run in the
    // test's process and must reach the folders of the program's home. The write comes before the
    // program starts, so the program finds the setting when it launches.
    qv::test::ScopedEnv appdata("APPDATA", home.data().string());
    qv::test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings settings = settings::load_settings();
    settings.approval_policy = settings::ApprovalPolicy::always;
    ASSERT_TRUE(settings::write_settings(settings).ok());
  }
  // The child gets the same display that `xdotool` is asked about below, which is how the test
  // sees where the bot's click landed.
  auto keyed = qv::test::start_with_gateway_key(
      home, "sk-loopback", true,
      {"DISPLAY=" + x.name(), "PATH=" + engine.path_value(), "FAKE_ENGINE_DIR=" + engine.folder().string()});
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& workspace = *keyed.workspace;

  // The same command is refused to the island and answered to the workspace further down, so the
  // refusal depends on who calls.
  const Json refused = keyed.island->call("bot_computer_status", {{"companionId", "quon"}});
  EXPECT_EQ(refused["error"], "Only the workspace can manage a bot's computer.");
  const Json on = workspace.call("bot_computer_configure", {{"companionId", "quon"}, {"enabled", true}, {"runtime", "docker"}});
  // Compared as text, so the answer is read with its key order kept; this pins the order of the
  // fields as well as their values.
  EXPECT_EQ(workspace.call_ordered("bot_computer_status", {{"companionId", "quon"}})["ok"].dump(),
            R"({"companionId":"quon","enabled":true,"runtime":"docker","state":"running","problem":null,"humanControl":false,"size":null})")
      << on.dump();

  // The call returns when the whole turn is over, four model requests with three tool calls
  // between them, hence the long limit.
  const Json answer =
      keyed.island->call("chat_send", qv::test::quon_chat_send_args("Please use your computer and click."), 90s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Done on my computer.");
  {
    std::lock_guard lock(mu);
    // Four is the least the turn can take: the opening request, then one after each of capture,
    // click and terminal. `back()` is then the request that holds all three results.
    ASSERT_GE(bodies.size(), 4u);
    const std::string offered = bodies[0]["tools"].dump();
    EXPECT_NE(offered.find(R"("name":"computer_vm")"), std::string::npos);
    EXPECT_NE(offered.find(R"("name":"computer_terminal")"), std::string::npos);
    const Json& last = bodies.back();
    // The backslashes are part of the searched text: the tool's JSON is still escaped in what
    // `tool_content` gives.
    EXPECT_NE(tool_content(last, "call_capture").find(R"(\"width\":1920)"), std::string::npos)
        << tool_content(last, "call_capture");
    // Searched in the whole request, because the picture need not be part of the tool's text.
    EXPECT_NE(last.dump().find("iVBORw0KGgo"), std::string::npos) << "the capture's PNG reaches the model: "
                                                                   << tool_content(last, "call_capture");
    EXPECT_NE(tool_content(last, "call_click").find(R"(\"ok\":true)"), std::string::npos) << tool_content(last, "call_click");
    // The command printed its folder with `pwd`, so the second check shows that it ran in the
    // bot's workspace.
    const std::string terminal = tool_content(last, "call_terminal");
    EXPECT_NE(terminal.find("from-the-bot"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("/home/workspace"), std::string::npos) << terminal;
  }
  // The first two lines of the output are X and Y, and `tr` turns both line ends into blanks,
  // hence the one at the end. The capture is as wide as the screen, so the model's [400,300]
  // arrives unscaled.
  EXPECT_EQ(computer_use::x_command(x.name(), "xdotool getmouselocation --shell | head -2 | tr '\\n' ' '").second, "X=400 Y=300 ");

  // The person's hold: a click needs it, a capture does not, and release resets the input.
  const Json click = {{"action", "click"}, {"coordinate", {700, 500}}};
  // Sent without a token and before anyone holds control. A capture doesn't need the hold, so this
  // has to be an action that changes the desktop.
  EXPECT_EQ(workspace.call("bot_computer_action", {{"companionId", "quon"}, {"input", click}})["error"],
            "Take control before interacting with this computer.");
  const Json taken = workspace.call("bot_computer_control", {{"companionId", "quon"}, {"action", "take"}, {"token", "w1"}});
  // `contains` has to come first: reading a missing key of a const `Json` with `[]` is undefined
  // behaviour. The other checks joined with `&&` follow the same order.
  EXPECT_TRUE(taken.contains("ok") && taken["ok"].is_null()) << taken.dump();
  EXPECT_EQ(workspace.call("bot_computer_status", {{"companionId", "quon"}})["ok"]["humanControl"], true);
  const Json renewed = workspace.call("bot_computer_control", {{"companionId", "quon"}, {"action", "renew"}, {"token", "w1"}});
  EXPECT_TRUE(renewed.contains("ok")) << renewed.dump();
  // The hold belongs to the token that took it. `w2` gets the sentence for an expired hold
  // although `w1` has just renewed its own.
  EXPECT_EQ(workspace.call("bot_computer_control", {{"companionId", "quon"}, {"action", "renew"}, {"token", "w2"}})["error"],
            "Desktop control expired. Take control again.");
  // The very click refused above, now with the holder's token. Its target differs from the bot's
  // [400,300], so the pointer check can't pass on the old position.
  const Json acted = workspace.call("bot_computer_action", {{"companionId", "quon"}, {"input", click}, {"token", "w1"}});
  // `Json` sorts its keys, so `height` comes before `ok` and `width`, whatever order the program
  // wrote them in.
  EXPECT_EQ(acted["ok"].dump(), R"({"height":1080,"ok":true,"width":1920})") << acted.dump();
  EXPECT_EQ(computer_use::x_command(x.name(), "xdotool getmouselocation --shell | head -2 | tr '\\n' ' '").second, "X=700 Y=500 ");
  const Json releasen = workspace.call("bot_computer_control", {{"companionId", "quon"}, {"action", "release"}, {"token", "w1"}});
  EXPECT_TRUE(releasen.contains("ok") && releasen["ok"].is_null()) << releasen.dump();
  EXPECT_EQ(workspace.call("bot_computer_status", {{"companionId", "quon"}})["ok"]["humanControl"], false);
  const auto calls = engine.calls();
  // Calls without input have no `stdin` entry, so the lookup falls back to a blank text instead of
  // throwing.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Json& c) {
    return c.value("stdin", "") == R"({"action":"reset_input"})";
  })) << "the release resets the desktop's input";

  // The person's resource release lists the computer the turn used and puts it to sleep.
  const Json snapshot = workspace.call("resources_snapshot", Json::object(), 30s);
  // On an error answer this stays null, whose size is 0, so the next assertion fails and prints
  // the snapshot.
  const Json listed = snapshot.contains("ok") ? snapshot["ok"]["engines"]["computers"] : Json();
  ASSERT_EQ(listed.size(), 1u) << snapshot.dump();
  EXPECT_EQ(listed[0]["id"], "quon");
  EXPECT_EQ(listed[0]["sleepAfterSeconds"], 120);
  // Replaces the earlier rules: the release needs an answer to `stop`, and nothing below runs
  // `exec` on the desktop.
  engine.rules(Json::array({
      {{"args", {"container", "inspect"}}, {"stdout", running_record("quon").dump()}},
      {{"args", {"stop"}}},
  }));
  // Marks where the earlier runs end, so a stop from before the release could not satisfy the
  // search.
  const std::size_t before_release = engine.argvs().size();
  const Json released = workspace.call("resources_release", {{"kind", "computer"}, {"id", "quon"}});
  EXPECT_TRUE(released.contains("ok")) << released.dump();
  const auto released_runs = engine.argvs();
  EXPECT_TRUE(std::find(released_runs.begin() + before_release, released_runs.end(),
                        std::vector<std::string>{"stop", "--time", "10", bot_container_name("quon")}) != released_runs.end())
      << "the release stops the container";
  EXPECT_EQ(workspace.call("resources_snapshot", Json::object(), 30s)["ok"]["engines"]["computers"].size(), 0u);

  // Sleep by hand, and a size stored that shows only for Daytona.
  engine.rules(Json::array({
      {{"args", {"container", "inspect"}}, {"stdout", running_record("quon").dump()}},
      {{"args", {"stop"}}},
  }));
  // The computer has already left the resource list, yet sleeping it by hand still has to send a
  // stop.
  const Json slept = workspace.call("bot_computer_lifecycle", {{"companionId", "quon"}, {"action", "sleep"}});
  EXPECT_TRUE(slept.contains("ok")) << slept.dump();
  const auto runs = engine.argvs();
  // Guards the index below, which would wrap around with fewer than two runs.
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[runs.size() - 2], (std::vector<std::string>{"stop", "--time", "10", bot_container_name("quon")}))
      << "the stop, then the status's inspection";
  EXPECT_EQ(workspace.call("bot_computer_lifecycle", {{"companionId", "quon"}, {"action", "nap"}})["error"],
            "Choose wake or sleep.");
  const Json sized = workspace.call("bot_computer_size", {{"companionId", "quon"}, {"size", "large"}});
  // The size is accepted while the runtime is docker, and the answer still shows null.
  EXPECT_TRUE(sized.contains("ok") && sized["ok"]["size"].is_null()) << sized.dump();

  // Turned off: the container is stopped and the computer refuses.
  engine.rules(Json::array({
      {{"args", {"container", "inspect"}}, {"stdout", running_record("quon").dump()}},
      {{"args", {"stop"}}},
  }));
  const Json off = workspace.call("bot_computer_configure", {{"companionId", "quon"}, {"enabled", false}, {"runtime", "docker"}});
  EXPECT_EQ(off["ok"]["state"], "off") << off.dump();
  // Here the stop is the very last run: once turned off, the state is reported without the
  // inspection that follows a sleep.
  EXPECT_EQ(engine.argvs().back(), (std::vector<std::string>{"stop", "--time", "10", bot_container_name("quon")}));
  // A capture needs no hold, so this refusal comes from the computer being off and not from
  // missing control.
  EXPECT_EQ(workspace.call("bot_computer_action", {{"companionId", "quon"}, {"input", {{"action", "capture"}}}})["error"],
            "This bot's computer is turned off. The user's computer was not used.");
  EXPECT_EQ(keyed.program->stop(), 0);
}

// The person's take reaches the bot's browser: the step it is running stops, and the next
// browser call of the turn is refused while the person holds control.
TEST(ComputersEndToEnd, TakingControlStopsTheBotsBrowserStep) {
  if (!platform::find_trusted_program("chromium")) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  // `/slow` stalls without an answer, which keeps the bot's navigation open until the person steps
  // in. The other paths return a small page whose title shows that the browser really loaded it.
  qv::test::RawHttpServer server([](const qv::test::RawRequest& request) {
    if (request.target == "/slow") return qv::test::RawReply{}.stall();
    return qv::test::RawReply::text(200, "<title>Menu</title><p>Soup</p>", {{"Content-Type", "text/html"}});
  });
  qv::test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> bodies;
  // The server's address is known only at run time, so the tool arguments are put together here,
  // before the handler that sends them.
  const std::string slow = R"({"operation":"navigate","url":")" + server.url("/slow") + R"("})";
  const std::string again = R"({"operation":"navigate","url":")" + server.url("/") + R"("})";
  peer.set_handler([&](const qv::test::RecordedRequest& request) {
    if (qv::test::is_quick_line_request(request)) return qv::test::FakeProvider::chat_completion("-");
    if (qv::test::is_step_line_request(request)) return qv::test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu);
    bodies.push_back(body);
    // The same latest-first test as in the turn above: the third request carries both results, and
    // asking about `call_slow` first would repeat `call_again` without end.
    if (!tool_content(body, "call_again").empty()) return qv::test::FakeProvider::chat_completion("Stopped.");
    if (!tool_content(body, "call_slow").empty())
      return qv::test::FakeProvider::chat_tool_calls({{"call_again", "computer_browser", again}});
    if (request.body.find("slow page") == std::string::npos) return qv::test::FakeProvider::chat_completion("Hello.");
    return qv::test::FakeProvider::chat_tool_calls({{"call_slow", "computer_browser", slow}});
  });
  qv::test::ProgramHome home;
  qv::test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = qv::test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  auto& workspace = *keyed.workspace;

  // The person opens the page first, so its loopback origin is allowed in this browser.
  const Json opened = workspace.call(
      "bot_browser_action", {{"companionId", "quon"}, {"action", "navigate"}, {"input", {{"url", server.url("/")}}}}, 60s);
  ASSERT_EQ(opened["ok"]["title"], "Menu") << opened.dump();

  // Written by the turn's thread and read after `join`, so it needs no lock.
  Json answer;
  // `chat_send` blocks until the turn ends, and the take has to fall in the middle of it, so the
  // turn gets its own thread.
  std::thread turn([&] {
    answer = keyed.island->call("chat_send", qv::test::quon_chat_send_args("Open the slow page."), 90s);
  });
  auto slow_arrived = [&] {
    for (const auto& r : server.requests())
      if (r.target == "/slow") return true;
    return false;
  };
  // Waits up to 60 s (6000 times 10 ms) for the browser to reach the page. A take before that
  // would not meet a running step.
  for (int i = 0; i < 6000 && !slow_arrived(); ++i) std::this_thread::sleep_for(10ms);
  // Kept for later instead of asserted here: a failed assertion returns from the test, and
  // destroying a `std::thread` that was not joined ends the process.
  const bool arrived = slow_arrived();
  const Json taken = workspace.call("bot_computer_control", {{"companionId", "quon"}, {"action", "take"}, {"token", "w1"}});
  turn.join();
  ASSERT_TRUE(arrived) << "the bot's step never reached the slow page";
  EXPECT_TRUE(taken.contains("ok")) << taken.dump();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Stopped.");
  std::lock_guard lock(mu);
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies[0]["tools"].dump().find(R"("name":"computer_browser")"), std::string::npos)
      << "every companion is offered its browser once Chromium is found";
  // The last request holds both results: the step cut off by the take, and the call made after it,
  // refused because `w1` has not released its hold.
  const Json& last = bodies.back();
  EXPECT_NE(tool_content(last, "call_slow").find("The step was stopped."), std::string::npos)
      << tool_content(last, "call_slow");
  EXPECT_NE(tool_content(last, "call_again").find("The user has control of this browser. Wait for them to hand it back."),
            std::string::npos)
      << tool_content(last, "call_again");
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv::computers
