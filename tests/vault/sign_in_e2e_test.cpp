// The real quonvelli binary signing a companion in on its own computer: the fake docker on
// its PATH runs the real desktop bridge on this host's Xvfb (openbox managing an xev window
// that takes the keys), the account is checked by PAM under libpam-wrapper, and an IPC
// client plays the sign-in window. A turn's `computer_vm` sign_in opens the request, the
// window unlocks the vault and submits typed values with save, the bridge types them into
// the focused window, the outcome reaches the model, and the later terminal and desktop
// results show the password only as "[hidden]".
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/core/json.h"
#include "app/platform/program_search.h"
#include "app/settings/settings.h"
#include "tests/computer_use/x_clients.h"
#include "tests/computers/bot_desktop.h"
#include "tests/computers/fake_engine.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/tool_messages.h"
#include "tests/support/xvfb.h"
#include "tests/vault/account_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Mixes lower case, a digit, a hyphen and a capital, so the typing has to handle Shift too. It has
// no character that a shell or JSON would change, so a plain search finds it.
constexpr std::string_view kPassword = "s3cret-Word";

using qv::test::tool_text;

std::string error_of(const Json& answer) { return answer.contains("error") ? answer["error"].get<std::string>() : ""; }

TEST(SignInEndToEnd, ATypedLoginReachesTheBotsDesktopAndStaysHidden) {
  if (!std::filesystem::exists(test::kPamMatrix)) GTEST_FAIL() << "libpam-wrapper is missing: run scripts/install-deps --tests";
  if (!platform::find_trusted_program("openbox")) GTEST_SKIP() << "openbox is not installed";
  START_XVFB(x);
  // The window opens once openbox takes new windows, or it would never be mapped.
  auto wm = computer_use::start_openbox(x.name());
  ASSERT_TRUE(wm) << "openbox never started";
  // This window receives the typed keys and keeps a record of them for the comparison below.
  computer_use::Xev keys(x.name());
  bool focused = false;
  // Up to 200 tries with 50 ms between them, about 10 s besides the time of the commands. The
  // bridge types into whichever window has the focus, so the test cannot go on without it.
  for (int i = 0; i < 200 && !focused; ++i) {
    focused = computer_use::x_command(x.name(), "xdotool search --name 'Event Tester' windowactivate --sync").first == 0;
    if (!focused) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(focused) << "the xev window never took the focus";

  test::AccountPeers peers;
  computers::test::FakeEngine engine;
  computers::test::DesktopProcesses desktop(engine.folder());
  // The inspect rule reports the computer of "quon" as already running; each exec is handed to the
  // real bridge.
  engine.rules(Json::array({
      {{"args", {"container", "inspect"}}, {"stdout", computers::test::running_record("quon").dump()}},
      {{"args", {"exec"}}, {"bridge", true}},
  }));

  // Puts the password in two places the model will read: the terminal's output and, by renaming
  // the xev window, the title that list_windows returns. The doubled braces are fmt's escapes for
  // the JSON object.
  const std::string echo = fmt::format(
      R"({{"command":"echo typed:{0}; xdotool search --name 'Event Tester' set_window --name 'page {0}'"}})", kPassword);
  qv::test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> bodies;
  // Plays the model by looking at which tool results a request already holds. Each request repeats
  // the earlier steps, so the newest is checked first: sign_in, then the echo, then list_windows,
  // then "Signed in.". The second turn's checks stand above them all, so nothing kept from the
  // first turn can decide it.
  peer.set_handler([&](const qv::test::RecordedRequest& request) {
    // Answered before the lock and not recorded, so these side requests stay out of `bodies`.
    if (qv::test::is_step_line_request(request)) return qv::test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu);
    bodies.push_back(body);
    if (!tool_text(body, "call_again").empty()) return qv::test::FakeProvider::chat_completion("Cancelled.");
    if (request.body.find("sign in again") != std::string::npos)
      return qv::test::FakeProvider::chat_tool_calls(
          {{"call_again", "computer_vm", R"({"action":"sign_in","site":"other.example"})"}});
    if (!tool_text(body, "call_list").empty()) return qv::test::FakeProvider::chat_completion("Signed in.");
    if (!tool_text(body, "call_echo").empty())
      return qv::test::FakeProvider::chat_tool_calls({{"call_list", "computer_vm", R"({"action":"list_windows"})"}});
    if (!tool_text(body, "call_signin").empty())
      return qv::test::FakeProvider::chat_tool_calls({{"call_echo", "computer_terminal", echo}});
    if (request.body.find("sign in to example") == std::string::npos)
      return qv::test::FakeProvider::chat_completion("Hello.");
    return qv::test::FakeProvider::chat_tool_calls(
        {{"call_signin", "computer_vm", R"({"action":"sign_in","site":"example.com"})"}});
  });
  qv::test::ProgramHome home;
  qv::test::point_quon_at_gateway(home, peer.base_url());
  {
    // The settings functions run in the test's own process, so its environment has to point at the
    // program's home while they do. The block ends the override, and it comes before the start so
    // that the program finds the file. No approval is answered anywhere in this test, so the tool
    // calls must not wait for one.
    qv::test::ScopedEnv appdata("APPDATA", home.data().string());
    qv::test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings settings = settings::load_settings();
    settings.approval_policy = settings::ApprovalPolicy::always;
    ASSERT_TRUE(settings::write_settings(settings).ok());
  }
  std::vector<std::string> env;
  // The peers' PATH and DISPLAY are dropped, not just followed by new ones, because with duplicate
  // names the first would normally win. The new PATH joins the peers' programs with the fake
  // docker, and DISPLAY names the test's own Xvfb.
  for (const auto& e : peers.env())
    if (!e.starts_with("PATH=") && !e.starts_with("DISPLAY=")) env.push_back(e);
  env.push_back("PATH=" + (peers.dir.path() / "bin").string() + ":" + engine.path_value());
  env.push_back("DISPLAY=" + x.name());
  env.push_back("FAKE_ENGINE_DIR=" + engine.folder().string());
  auto keyed = qv::test::start_with_gateway_key(home, "sk-loopback", true, env);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  const Json on =
      keyed.workspace->call("bot_computer_configure", {{"companionId", "quon"}, {"enabled", true}, {"runtime", "docker"}});
  ASSERT_TRUE(on.contains("ok")) << on.dump();
  auto window = keyed.program->connect("secure-login");
  ASSERT_TRUE(window);
  // Nothing is pending before the turn, so the request found below belongs to it.
  EXPECT_EQ(window->call("secure_login_current")["ok"], nullptr);

  Json answer;
  // `chat_send` returns when the turn ends, and the turn waits for the sign-in window, so it needs
  // a thread of its own. `answer` may be read only after the join.
  std::thread turn([&] {
    answer = keyed.island->call("chat_send", qv::test::quon_chat_send_args("Please sign in to example.com."), 120s);
  });
  Json request;
  // Polls for about 60 s: 1,200 rounds with 50 ms between them, besides the time of the calls.
  for (int i = 0; i < 1200 && (request.is_null() || !request.is_object()); ++i) {
    request = window->call("secure_login_current")["ok"];
    if (!request.is_object()) std::this_thread::sleep_for(50ms);
  }
  // FAIL returns from the test, and destroying a thread that was not joined would end the whole
  // process, so the join comes first.
  if (!request.is_object()) {
    turn.join();
    FAIL() << "no sign-in request opened: " << answer.dump();
  }
  EXPECT_EQ(request["surface"], "desktop");
  // The model gave a bare "example.com"; the request turns it into an https origin.
  EXPECT_EQ(request["origin"], "https://example.com");
  EXPECT_EQ(request["site"], "example.com");
  EXPECT_EQ(request["locked"], true);
  // The vault is still locked, so no saved logins can be offered yet.
  EXPECT_EQ(request["saved"], Json::array());
  EXPECT_EQ(request["provider"], nullptr);
  EXPECT_EQ(request["cloud"], false);
  EXPECT_TRUE(request["preview"].is_string() && request["preview"].get<std::string>().starts_with("iVBORw0KGgo"));

  const std::string id = request["id"];

  const Json submission = {{"id", id}, {"username", "alice"}, {"password", kPassword}, {"save", true}};
  // The same submission is refused from the island and accepted from the window below, so the
  // refusal depends on the caller and leaves the request open.
  EXPECT_EQ(error_of(keyed.island->call("secure_login_submit", {{"submission", submission}})),
            "Only the sign-in window can do this.");
  peers.answer({"right-pass"});
  const Json unlocked = window->call("secure_login_unlock", Json::object(), 60s);
  ASSERT_EQ(error_of(unlocked), "") << unlocked.dump();
  EXPECT_EQ(unlocked["ok"]["locked"], false);
  // Unlocking returns the same request with its new state, so the id read earlier stays valid.
  EXPECT_EQ(unlocked["ok"]["id"], id);
  // An incomplete submission names the missing field and does not use the request up; the full one
  // that follows still succeeds.
  const std::string incomplete = error_of(window->call("secure_login_submit", {{"submission", {{"id", id}}}}));
  EXPECT_NE(incomplete.find("missing field `save`"), std::string::npos) << incomplete;
  // The ordered call keeps the keys as they were sent, so the answer can be compared as exact
  // text.
  const OrderedJson submitted = window->call_ordered("secure_login_submit", {{"submission", submission}}, 60s);
  EXPECT_EQ(submitted["ok"].dump(), R"({"state":"done","reason":"closed"})") << submitted.dump();
  turn.join();

  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Signed in.");
  EXPECT_EQ(window->call("secure_login_current")["ok"], nullptr);
  // a l i c e Tab s 3 c r e t - W o r d Return
  const std::vector<std::string> typed = {"0x61", "0x6c", "0x69", "0x63", "0x65", "0xff09", "0x73", "0x33", "0x63",
                                          "0x72", "0x65", "0x74", "0x2d", "0x57", "0x6f", "0x72", "0x64", "0xff0d"};
  // Printable keys carry their ASCII code, such as 0x61 for "a"; Tab is 0xff09 and Return 0xff0d.
  // Five letters, Tab, eleven password characters and Return make 18 presses, and the order shows
  // that Tab moved from the name to the password.
  EXPECT_EQ(keys.pressed(typed.size()), typed);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(bodies.empty());
    const Json& last = bodies.back();
    // The state is "typed" and not "done": on a desktop the keys were sent, but whether the login
    // worked has to be seen from a capture.
    EXPECT_EQ(tool_text(last, "call_signin"),
              R"({"fill":true,"state":"typed","saved":true,"note":"The values were typed into the focused window and Return was pressed. They were never shown to you. Capture the desktop to see the result."})");
    const std::string terminal = tool_text(last, "call_echo");
    EXPECT_NE(terminal.find("typed:[hidden]"), std::string::npos) << terminal;
    const std::string windows = tool_text(last, "call_list");
    EXPECT_NE(windows.find("page [hidden]"), std::string::npos) << windows;
    // Looks at tool messages only. The model's own echo call contains the password because the
    // handler above wrote it there, so a search of the whole body would always find it.
    for (const auto& body : bodies)
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool") {
          EXPECT_EQ(m.dump().find(kPassword), std::string::npos) << m.dump();
        }
  }
  // The unlock made from the sign-in window also serves the island. The submission had no title,
  // and the saved login is listed under the site's name.
  const Json listed = keyed.island->call("vault_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["kind"], "login");
  EXPECT_EQ(listed["ok"][0]["title"], "example.com");
  const Json revealed = keyed.island->call("vault_reveal", {{"id", listed["ok"][0]["id"]}, {"field", "password"}});
  EXPECT_EQ(revealed["ok"], kPassword) << "the typed values were saved";

  // A second sign-in: the person lists the logins of the site they type, then closes the form.
  Json again;
  std::thread second([&] {
    again = keyed.island->call("chat_send", qv::test::quon_chat_send_args("Please sign in again."), 120s);
  });
  Json next;
  for (int i = 0; i < 1200 && !next.is_object(); ++i) {
    next = window->call("secure_login_current")["ok"];
    if (!next.is_object()) std::this_thread::sleep_for(50ms);
  }
  if (!next.is_object()) {
    second.join();
    FAIL() << "no second sign-in request opened: " << again.dump();
  }
  EXPECT_EQ(next["origin"], "https://other.example");
  // The vault is still unlocked from the first turn, yet the list is empty because its one login
  // belongs to example.com.
  EXPECT_EQ(next["locked"], false);
  EXPECT_EQ(next["saved"], Json::array());
  // As typed, and as pasted with Unicode white space around it.
  for (const char* site : {"example.com", "\u00A0example.com\u3000"}) {
    SCOPED_TRACE(site);
    // No password is queued, since the vault is already open. Here the call just looks up logins
    // for the typed site, and both spellings have to find the same one.
    const Json listed_for_site = window->call("secure_login_unlock", {{"site", site}}, 60s);
    // Expectations only: the second chat turn must still be cancelled and joined below.
    EXPECT_EQ(listed_for_site["ok"]["origin"], "https://other.example") << "the request's origin stays";
    const Json saved = listed_for_site["ok"].value("saved", Json::array());
    EXPECT_EQ(saved.size(), 1u) << listed_for_site.dump();
    // A failed EXPECT does not stop the test, so the size is checked again before the first row is
    // read.
    if (saved.size() == 1) {
      EXPECT_EQ(saved[0]["username"], "alice");
    }
  }
  // Cancelling by id releases the tool call that the second turn is waiting on, so the join below
  // can finish.
  EXPECT_EQ(window->call("secure_login_cancel", {{"id", next["id"]}})["ok"], nullptr);
  second.join();
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["text"], "Cancelled.");
  {
    std::lock_guard lock(mu);
    // A cancelled sign-in reports `filled` and `status`, where a typed one reports `fill` and
    // `state`.
    EXPECT_EQ(tool_text(bodies.back(), "call_again"),
              R"({"filled":false,"status":"cancelled","note":"The user closed the sign-in form. Nothing was typed. Do not ask for the password in the chat."})");
  }
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
