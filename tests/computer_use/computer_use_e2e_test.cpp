// The real quonvelli binary on an Xvfb with openbox and an xmessage window: the companion,
// with its computer-use switch on and every action allowed, is offered `computer_use`; the
// scripted model captures the screen, then clicks a point of the capture. The tool results
// reach the model, and xdotool says where the pointer went.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/utf8.h"
#include "app/platform/fd.h"
#include "app/platform/x11_test_input.h"
#include "app/settings/settings.h"
#include "tests/computer_use/element_peer.h"
#include "tests/computer_use/x_clients.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_messages.h"
#include "tests/support/xvfb.h"

namespace qv::computer_use {
namespace {

using qv::test::tool_content;

// Quon may use the computer, and every action asks the person first.
void allow_quon_computer_use(const test::ProgramHome& home) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  companions::CompanionSettings view;
  view.chat_provider = "custom";
  auto quon = companions::load_companion(companions::CompanionsStore(), "quon", view);
  ASSERT_TRUE(quon.ok());
  quon->computer_use = true;
  ASSERT_TRUE(companions::save_companion(companions::CompanionsStore(), *quon, view).ok());
  settings::Settings settings = settings::load_settings();
  settings.approval_policy = settings::ApprovalPolicy::always;
  ASSERT_TRUE(settings::write_settings(settings).ok());
}

// A model that, asked something with `trigger` in it, calls `computer_use` twice in turn (the
// second once the first's result is back) and then answers `done`; it keeps every request it
// answered but the step lines and the quick lines.
class TwoCallModel {
 public:
  struct Call {
    std::string id, arguments;
  };
  TwoCallModel(std::string trigger, Call first, Call second, std::string done) {
    peer_.set_handler([this, trigger = std::move(trigger), first = std::move(first), second = std::move(second),
                      done = std::move(done)](const test::RecordedRequest& request) {
      if (test::is_step_line_request(request) || test::is_quick_line_request(request))
        return test::FakeProvider::chat_completion("-");
      const Json body = Json::parse(request.body, nullptr, false);
      std::lock_guard lock(mu_);
      bodies_.push_back(body);
      if (!tool_content(body, second.id).empty()) return test::FakeProvider::chat_completion(done);
      if (!tool_content(body, first.id).empty())
        return test::FakeProvider::chat_tool_calls({{second.id, "computer_use", second.arguments}});
      if (request.body.find(trigger) == std::string::npos) return test::FakeProvider::chat_completion("Hello.");
      return test::FakeProvider::chat_tool_calls({{first.id, "computer_use", first.arguments}});
    });
  }
  std::vector<Json> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  std::string base_url() const { return peer_.base_url(); }

 private:
  mutable std::mutex mu_;
  std::vector<Json> bodies_;
  test::FakeProvider peer_;  // last, so it stops before what its handler writes goes
};

// The program on `home`, Quon's model at `model_url`, allowed to use the computer of `display`
// (`env` adds to what it is started with); none when Quon could not be allowed.
test::GatewayProgram start_computer_user(const test::ProgramHome& home, const std::string& model_url,
                                         const std::string& display, bool workspace = false,
                                         std::vector<std::string> env = {}) {
  test::point_quon_at_gateway(home, model_url);
  allow_quon_computer_use(home);
  if (::testing::Test::HasFatalFailure()) return {};
  env.insert(env.begin(), "DISPLAY=" + display);
  return test::start_with_gateway_key(home, "sk-loopback", workspace, std::move(env));
}

// Ready once a window titled `title` shows and openbox lists a client of the display.
auto listed(const std::string& display, const std::string& title) {
  return [display, title](Xev&) {
    return !x_command(display, "xdotool search --name '^" + title + "$'").second.empty() &&
           x_command(display, "xprop -root _NET_CLIENT_LIST").second.find("# 0x") != std::string::npos;
  };
}

TEST(ComputerUseEndToEnd, ACompanionCapturesTheScreenAndClicksAPointOfIt) {
  START_XVFB(x);
  if (system("command -v xmessage >/dev/null && command -v openbox >/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "xmessage, openbox or xdotool is not installed";
  auto wm = start_openbox(x.name());
  ASSERT_TRUE(wm) << "openbox did not start";
  // Managed: openbox lists it among its clients.
  auto app = start_client(x.name(), "xmessage -geometry 1200x800+100+100 \"a message\"", [&](Xev&) {
    return x_command(x.name(), "xprop -root _NET_CLIENT_LIST").second.find("# 0x") != std::string::npos;
  });
  ASSERT_TRUE(app) << "openbox never managed xmessage";

  TwoCallModel model("look at my screen", {"call_capture", R"({"action":"capture"})"},
                     {"call_click", R"({"action":"click","coordinate":[400,300],"observe":"none"})"}, "Clicked it.");
  test::ProgramHome home;
  auto keyed = start_computer_user(home, model.base_url(), x.name());
  ASSERT_TRUE(keyed.island);
  const Json answer =
      keyed.island->call("chat_send", test::quon_chat_send_args("Please look at my screen and click the message."), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Clicked it.");

  const std::vector<Json> bodies = model.bodies();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_NE(bodies[0]["tools"].dump().find(R"("name":"computer_use")"), std::string::npos) << "computer_use is offered";
  // The tool says what this desktop gives: its element list comes through AT-SPI here.
  std::string tool;
  for (const auto& offered : bodies[0]["tools"])
    if (offered.dump().find(R"("name":"computer_use")") != std::string::npos) tool = offered.dump();
  EXPECT_NE(tool.find("returns a screenshot and, on Linux, the front windows as text"), std::string::npos) << tool;
  EXPECT_NE(tool.find("both (auto on Linux), or nothing."), std::string::npos) << tool;
  EXPECT_EQ(tool.find("Windows"), std::string::npos) << tool;
  const std::string captured = tool_content(bodies.back(), "call_capture");
  EXPECT_NE(captured.find("Image 1280x720 of the screen: coordinates are pixels of this image"), std::string::npos)
      << captured;
  EXPECT_NE(captured.find("Front window:"), std::string::npos) << captured;
  // The capture's PNG goes to the model with the result.
  EXPECT_NE(bodies.back().dump().find("iVBORw0KGgo"), std::string::npos) << "no PNG reached the model";
  const std::string clicked = tool_content(bodies.back(), "call_click");
  EXPECT_NE(clicked.find("Done: click at 400, 300."), std::string::npos) << clicked;
  // The capture's scale is 1.5, so the image point (400, 300) is the screen point (600, 450).
  EXPECT_EQ(x_command(x.name(), "xdotool getmouselocation --shell | head -2 | tr '\\n' ' '").second, "X=600 Y=450 ");
  EXPECT_EQ(keyed.program->stop(), 0);
}

// What the screen showed is outside content: after a capture, a new memory the companion
// keeps waits for the person's review, as after a web search; listing the apps reads nothing.
TEST(ComputerUseEndToEnd, AfterACaptureANewMemoryWaitsForReview) {
  START_XVFB(x);
  struct Case {
    const char* action;
    bool pending;
  } cases[] = {{"capture", true}, {"list_apps", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    test::FakeProvider peer;
    peer.set_handler([&c](const test::RecordedRequest& request) {
      if (test::is_step_line_request(request) || test::is_quick_line_request(request))
        return test::FakeProvider::chat_completion("-");
      const Json body = Json::parse(request.body, nullptr, false);
      if (!tool_content(body, "call_remember").empty()) return test::FakeProvider::chat_completion("Kept.");
      if (!tool_content(body, "call_look").empty())
        return test::FakeProvider::chat_tool_calls(
            {{"call_remember", "remember",
              R"({"action":"add","kind":"fact","text":"Works with two monitors","quote":"I work with two monitors"})"}});
      if (request.body.find("I work with two monitors") == std::string::npos)
        return test::FakeProvider::chat_completion("Hello.");
      return test::FakeProvider::chat_tool_calls(
          {{"call_look", "computer_use", std::string(R"({"action":")") + c.action + R"("})"}});
    });
    test::ProgramHome home;
    auto keyed = start_computer_user(home, peer.base_url(), x.name());
    ASSERT_TRUE(keyed.island);
    const Json answer = keyed.island->call(
        "chat_send", test::quon_chat_send_args("I work with two monitors, look at my screen."), 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["text"], "Kept.");
    std::string remembered;
    for (const auto& r : peer.requests()) {
      const Json body = Json::parse(r.body, nullptr, false);
      if (auto found = tool_content(body, "call_remember"); !found.empty()) remembered = found;
    }
    // The result as the model reads it, its quotes escaped.
    EXPECT_NE(remembered.find(R"(\"saved\":)"), std::string::npos) << remembered;
    EXPECT_EQ(remembered.find(R"(\"pending_review\":true)") != std::string::npos, c.pending) << remembered;
    EXPECT_EQ(keyed.program->stop(), 0);
  }
}

// A drag names what it lacks before it tries what it was given: a start that would not
// resolve, with no end at all, is answered with the missing end.
TEST(ComputerUseEndToEnd, ADragWithoutAnEndSaysSoWhateverItsStart) {
  START_XVFB(x);
  TwoCallModel model("drag the file", {"call_bad_start", R"({"action":"drag","coordinate":[]})"},
                     {"call_gone_start", R"({"action":"drag","ref":"e99"})"}, "Could not drag it.");
  test::ProgramHome home;
  auto keyed = start_computer_user(home, model.base_url(), x.name());
  ASSERT_TRUE(keyed.island);
  const Json answer = keyed.island->call("chat_send", test::quon_chat_send_args("Please drag the file away."), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const std::vector<Json> bodies = model.bodies();
  ASSERT_FALSE(bodies.empty());
  for (const char* id : {"call_bad_start", "call_gone_start"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(test::tool_text(bodies.back(), id), R"({"error":"drag needs where to drop: to_ref or to"})");
  }
  EXPECT_EQ(keyed.program->stop(), 0);
}

// The address of the accessibility bus of the session bus this process joined. The program
// is given it alone: the session bus here has no keyring for the key.
std::string accessibility_bus(const std::string& display) {
  std::string address = x_command(display,
                                  "dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
                                  "org.a11y.Bus.GetAddress")
                            .second;
  address.erase(0, address.find_first_not_of(" \n"));
  address.erase(address.find_last_not_of(" \n") + 1);
  return address;
}

// The companion waits for words on screen in any letter case, accented letters included:
// the front window's title, which the element list shows, is found by its capitals.
TEST(ComputerUseEndToEnd, AWaitFindsWordsWhateverTheCaseOfTheirAccentedLetters) {
  START_XVFB(x);
  if (auto missing = test::missing_widget_peers()) GTEST_SKIP() << *missing;
  if (system("command -v xmessage >/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "xmessage or xdotool is not installed";
  test::WidgetsDesktop peers(x.name(), "");
  ASSERT_TRUE(peers.ok()) << "the session bus or openbox did not start";
  auto managed = [&](Xev&) {
    return x_command(x.name(), "xprop -root _NET_CLIENT_LIST").second.find("# 0x") != std::string::npos;
  };
  // In the C locale Xt puts the title's UTF-8 bytes as they are.
  auto summer =
      start_client(x.name(), "env LC_ALL=C xmessage -title \"\u00c9t\u00e9\" -geometry 500x300+50+50 summer", managed);
  ASSERT_TRUE(summer) << "openbox never managed xmessage";

  TwoCallModel model("look at my screen", {"call_capture", R"({"action":"capture","observe":"tree"})"},
                     {"call_wait", R"({"action":"wait","text":"\u00c9T\u00c9","duration":0,"observe":"none"})"},
                     "Looked.");
  test::ProgramHome home;
  const std::string a11y = accessibility_bus(x.name());
  ASSERT_TRUE(a11y.starts_with("unix:")) << a11y;
  auto keyed = start_computer_user(home, model.base_url(), x.name(), false, {"AT_SPI_BUS_ADDRESS=" + a11y});
  ASSERT_TRUE(keyed.island);
  const Json answer = keyed.island->call("chat_send", test::quon_chat_send_args("Please look at my screen."), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const std::vector<Json> bodies = model.bodies();
  ASSERT_FALSE(bodies.empty());
  const std::string captured = test::tool_text(bodies.back(), "call_capture");
  EXPECT_NE(captured.find("- window \"\u00c9t\u00e9\" (xmessage) [front] [e"), std::string::npos) << captured;
  const std::string waited = test::tool_text(bodies.back(), "call_wait");
  EXPECT_TRUE(waited.starts_with("Done: \"\u00c9T\u00c9\" appeared after ")) << waited;
  EXPECT_EQ(keyed.program->stop(), 0);
}

// Two plain X clients that name no process (xmessage sets no _NET_WM_PID), the focused one
// below the other: a capture lists the one above as a window of its own, not as a part of the
// front window, and its Latin-1 title (as Xt writes it in a UTF-8 session) reads as written.
TEST(ComputerUseEndToEnd, WindowsThatNameNoProcessAreNotOneAppAndTheirTitlesRead) {
  START_XVFB(x);
  if (auto missing = test::missing_widget_peers()) GTEST_SKIP() << *missing;
  if (system("command -v xmessage >/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "xmessage or xdotool is not installed";
  test::WidgetsDesktop peers(x.name(), "");
  ASSERT_TRUE(peers.ok()) << "the session bus or openbox did not start";
  auto managed = [&](std::size_t count) {
    return [&x, count](Xev&) {
      const std::string list = x_command(x.name(), "xprop -root _NET_CLIENT_LIST").second;
      std::size_t windows = 0;
      for (std::size_t at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 1)) ++windows;
      return windows == count;
    };
  };
  auto below = start_client(x.name(), "env LC_ALL=C xmessage -title below -geometry 500x300+50+50 below", managed(1));
  ASSERT_TRUE(below) << "openbox never managed the first xmessage";
  auto above = start_client(
      x.name(), "env LC_ALL=C.UTF-8 xmessage -title \"No\u00ebl\" -geometry 500x300+300+150 above", managed(2));
  ASSERT_TRUE(above) << "openbox never managed the second xmessage";
  std::string id = x_command(x.name(), "xdotool search --name '^below$' | head -1").second;
  id.erase(id.find_last_not_of('\n') + 1);
  ASSERT_FALSE(id.empty());
  // Focused without being raised: the other stays above it.
  ASSERT_EQ(x_command(x.name(), "xdotool windowfocus --sync " + id).first, 0);

  TwoCallModel model("look at my screen", {"call_capture", R"({"action":"capture","observe":"tree"})"},
                     {"call_apps", R"({"action":"list_windows"})"}, "Looked.");
  test::ProgramHome home;
  const std::string a11y = accessibility_bus(x.name());
  ASSERT_TRUE(a11y.starts_with("unix:")) << a11y;
  auto keyed = start_computer_user(home, model.base_url(), x.name(), false, {"AT_SPI_BUS_ADDRESS=" + a11y});
  ASSERT_TRUE(keyed.island);
  const Json answer = keyed.island->call("chat_send", test::quon_chat_send_args("Please look at my screen."), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const std::vector<Json> bodies = model.bodies();
  ASSERT_FALSE(bodies.empty());
  const std::string captured = test::tool_text(bodies.back(), "call_capture");
  EXPECT_NE(captured.find("Front window: \"below\" (xmessage)."), std::string::npos) << captured;
  EXPECT_NE(captured.find("- window \"below\" (xmessage) [front] [e"), std::string::npos) << captured;
  EXPECT_NE(captured.find("- window \"No\u00ebl\" (xmessage) [e"), std::string::npos) << captured;
  EXPECT_EQ(captured.find("[on top]"), std::string::npos) << captured;
  EXPECT_EQ(test::tool_text(bodies.back(), "call_apps"),
            "{\"windows\":[{\"app\":\"xmessage\",\"title\":\"No\u00ebl\",\"focused\":false,\"minimized\":false},"
            "{\"app\":\"xmessage\",\"title\":\"below\",\"focused\":true,\"minimized\":false}]}");
  EXPECT_EQ(keyed.program->stop(), 0);
}

// A window on another workspace is not on screen: the window list leaves it out, and a
// capture of it answers that nothing on screen matches.
TEST(ComputerUseEndToEnd, AWindowOnAnotherWorkspaceIsNotListedNorCaptured) {
  START_XVFB(x);
  if (system("command -v xmessage >/dev/null && command -v openbox >/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "xmessage, openbox or xdotool is not installed";
  auto wm = start_openbox(x.name());
  ASSERT_TRUE(wm) << "openbox did not start";
  auto here = start_client(x.name(), "xmessage -title here -geometry 500x300+50+50 here", listed(x.name(), "here"));
  ASSERT_TRUE(here) << "openbox never managed xmessage";
  auto away = start_client(x.name(), "xmessage -title away -geometry 500x300+300+150 away", listed(x.name(), "away"));
  ASSERT_TRUE(away) << "openbox never managed xmessage";
  ASSERT_EQ(x_command(x.name(), "xdotool set_desktop_for_window $(xdotool search --name '^away$' | head -1) 1").first, 0);

  TwoCallModel model("my windows", {"call_windows", R"({"action":"list_windows"})"},
                     {"call_capture", R"({"action":"capture","app":"away","observe":"image"})"}, "Listed.");
  test::ProgramHome home;
  auto keyed = start_computer_user(home, model.base_url(), x.name());
  ASSERT_TRUE(keyed.island);
  const Json answer = keyed.island->call("chat_send", test::quon_chat_send_args("Please list my windows."), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const std::vector<Json> bodies = model.bodies();
  ASSERT_FALSE(bodies.empty());
  const Json windows = Json::parse(test::tool_text(bodies.back(), "call_windows"), nullptr, false);
  ASSERT_TRUE(windows.contains("windows")) << windows.dump();
  ASSERT_EQ(windows["windows"].size(), 1u) << windows.dump();
  EXPECT_EQ(windows["windows"][0]["title"], "here");
  EXPECT_EQ(test::tool_text(bodies.back(), "call_capture"),
            R"({"error":"no window matches away. Open apps: xmessage"})");
  EXPECT_EQ(x_command(x.name(), "xprop -root _NET_CURRENT_DESKTOP").second, "_NET_CURRENT_DESKTOP(CARDINAL) = 0\n");
  EXPECT_EQ(keyed.program->stop(), 0);
}

// Window texts that are no UTF-8 (a title of stray bytes, a Latin-1 instance name) still
// give a window list, each text as near as it can be read.
TEST(ComputerUseEndToEnd, WindowsWithTextsThatAreNoUtf8AreStillListed) {
  START_XVFB(x);
  if (system("command -v xmessage >/dev/null && command -v openbox >/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "xmessage, openbox or xdotool is not installed";
  auto wm = start_openbox(x.name());
  ASSERT_TRUE(wm) << "openbox did not start";
  auto stray = start_client(x.name(), "xmessage -title stray -geometry 500x300+50+50 stray", listed(x.name(), "stray"));
  ASSERT_TRUE(stray) << "openbox never managed xmessage";
  ASSERT_EQ(x_command(x.name(), "xprop -id $(xdotool search --name '^stray$' | head -1) -f _NET_WM_NAME 8u -set "
                                "_NET_WM_NAME \"$(printf 'No\\353l')\"")
                .first,
            0);
  auto latin = start_client(x.name(), "xmessage -name \"$(printf \"\\351cho\")\" -title latin -geometry 500x300+300+150 x",
                            listed(x.name(), "latin"));
  ASSERT_TRUE(latin) << "openbox never managed xmessage";

  TwoCallModel model("my windows", {"call_windows", R"({"action":"list_windows"})"},
                     {"call_apps", R"({"action":"list_apps"})"}, "Listed.");
  test::ProgramHome home;
  auto keyed = start_computer_user(home, model.base_url(), x.name());
  ASSERT_TRUE(keyed.island);
  const Json answer = keyed.island->call("chat_send", test::quon_chat_send_args("Please list my windows."), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const std::vector<Json> bodies = model.bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(test::tool_text(bodies.back(), "call_windows"),
            "{\"windows\":[{\"app\":\"\u00e9cho\",\"title\":\"latin\",\"focused\":true,\"minimized\":false},"
            "{\"app\":\"xmessage\",\"title\":\"No\ufffdl\",\"focused\":false,\"minimized\":false}]}");
  EXPECT_EQ(test::tool_text(bodies.back(), "call_apps"), "{\"apps\":[\"xmessage\",\"\u00e9cho\"]}");
  EXPECT_EQ(keyed.program->stop(), 0);
}

// Window texts in each type X clients write them: Xt in a UTF-8 session puts a title Latin-1
// can hold as STRING and any other as COMPOUND_TEXT; a newer client names its window in
// UTF8_STRING (or, now and then, COMPOUND_TEXT) as _NET_WM_NAME, which wins over WM_NAME; a
// client may give its instance and class as COMPOUND_TEXT. Each reads as written.
TEST(ComputerUseEndToEnd, WindowTextsReadWhateverTheirTextType) {
  START_XVFB(x);
  if (system("command -v xmessage >/dev/null && command -v openbox >/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "xmessage, openbox or xdotool is not installed";
  auto wm = start_openbox(x.name());
  ASSERT_TRUE(wm) << "openbox did not start";
  struct Row {
    std::string title;               // what xmessage is started with, in a UTF-8 session
    std::string property, type, bytes;  // set on the window once it shows; none when empty
    std::string app, read;           // what the window list gives
  };
  const Row rows[] = {
      {"Gr\u00fc\u00dfe \u2014 \u6771\u4eac", "", "", "", "xmessage", "Gr\u00fc\u00dfe \u2014 \u6771\u4eac"},
      {"No\u00ebl", "", "", "", "xmessage", "No\u00ebl"},
      {"named", "_NET_WM_NAME", "UTF8_STRING", "\u00c7a va \u2014 \u5927\u962a", "xmessage",
       "\u00c7a va \u2014 \u5927\u962a"},
      // As Xlib writes "Straße — 京都": Latin-1, a UTF-8 segment, JIS X 0208.
      {"compound", "_NET_WM_NAME", "COMPOUND_TEXT",
       "Stra\xdf"
       "e \x1b%G\xe2\x80\x94\x1b%@ \x1b$(B5~ET",
       "xmessage", "Stra\u00dfe \u2014 \u4eac\u90fd"},
      // Instance 東京, class Tokyo.
      {"classy", "WM_CLASS", "COMPOUND_TEXT", std::string("\x1b$(BEl5~\x1b(B\0Tokyo\0", 18), "\u6771\u4eac", "classy"},
      // A title is read up to 512 UTF-16 units: the emoji after 511 letters would take two.
      {"long", "_NET_WM_NAME", "UTF8_STRING", std::string(511, 'a') + "\U0001F600 tail", "xmessage",
       std::string(511, 'a')},
  };
  std::vector<std::unique_ptr<Xev>> clients;
  platform::testing::X11TestInput setter(x.name());
  ASSERT_TRUE(setter.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.read);
    const std::size_t count = clients.size() + 1;
    auto client = start_client(
        x.name(),
        fmt::format("env LC_ALL=C.UTF-8 xmessage -title \"{}\" -geometry 300x200+{}+50 {}", row.title, 40 * count, count),
        [&](Xev&) {
          const std::string list = x_command(x.name(), "xprop -root _NET_CLIENT_LIST").second;
          std::size_t windows = 0;
          for (std::size_t at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 1)) ++windows;
          return windows == count;
        });
    ASSERT_TRUE(client) << "openbox never managed xmessage";
    clients.push_back(std::move(client));
    if (row.property.empty()) continue;
    std::string id = x_command(x.name(), "xdotool search --name '^" + row.title + "$' | head -1").second;
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(setter.set_text_property(std::stoul(id), row.property, row.type, row.bytes));
  }

  TwoCallModel model("my windows", {"call_windows", R"({"action":"list_windows"})"},
                     {"call_apps", R"({"action":"list_apps"})"}, "Listed.");
  test::ProgramHome home;
  auto keyed = start_computer_user(home, model.base_url(), x.name());
  ASSERT_TRUE(keyed.island);
  const Json answer = keyed.island->call("chat_send", test::quon_chat_send_args("Please list my windows."), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const std::vector<Json> bodies = model.bodies();
  ASSERT_FALSE(bodies.empty());
  const std::string listed_text = test::tool_text(bodies.back(), "call_windows");
  const Json windows = Json::parse(listed_text, nullptr, false);
  ASSERT_TRUE(windows.contains("windows")) << listed_text;
  std::vector<std::string> listed, expected;
  for (const auto& w : windows["windows"]) listed.push_back(w.value("app", "") + " | " + w.value("title", ""));
  for (const Row& row : rows) expected.push_back(row.app + " | " + row.read);
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected) << listed_text;
  EXPECT_EQ(keyed.program->stop(), 0);
}

// A bare X server, no window manager: xterm under the pointer has the keys, running a
// recorder that writes every byte its terminal sends it (raw mode). The companion's `type`
// puts exactly the text in, typed, and says so; the Enter after it arrives as a carriage
// return. Footerm is xterm by another class, a terminal that pastes on no key; Notes is xterm
// under a class and instance that name no terminal, known by its program.
TEST(ComputerUseEndToEnd, TextTypedIntoATerminalArrivesAndTheAnswerSaysHow) {
  START_XVFB(x);
  if (system("command -v xterm >/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "xterm or xdotool is not installed (scripts/install-deps --tests)";
  test::TempDir dir;
  for (const std::string window_class : {"XTerm", "Footerm", "Notes"}) {
    SCOPED_TRACE(window_class);
    const auto out = dir.path() / (window_class + ".bin");
    auto terminal = start_client(x.name(), recording_xterm(window_class, out, "-name notes"),
                                 [&](Xev&) { return std::filesystem::exists(out); });
    ASSERT_TRUE(terminal) << "xterm did not start";
    ASSERT_EQ(x_command(x.name(), "xdotool mousemove 200 200").first, 0);

    TwoCallModel model("into the terminal", {"call_type", R"({"action":"type","text":"hello w","observe":"none"})"},
                       {"call_enter", R"({"action":"key","keys":"enter","observe":"none"})"}, "Typed it.");
    test::ProgramHome home;
    auto keyed = start_computer_user(home, model.base_url(), x.name());
    ASSERT_TRUE(keyed.island);
    const Json answer =
        keyed.island->call("chat_send", test::quon_chat_send_args("Please type hello w into the terminal."), 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["text"], "Typed it.");
    const std::vector<Json> bodies = model.bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(test::tool_text(bodies.back(), "call_type"), "Done: typed 7 characters.");
    EXPECT_EQ(recorded_bytes(out, "hello w\r"), "hello w\r");
    EXPECT_EQ(keyed.program->stop(), 0);
  }
}

// The rows of `now` that differ from `before`.
std::vector<std::string> changed_rows(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < now.size(); ++i)
    if (i >= before.size() || now[i] != before[i]) out.push_back(now[i]);
  if (now.size() != before.size()) out.push_back(fmt::format("{} rows, {} before", now.size(), before.size()));
  return out;
}

bool have_terminal_tools() { return system("command -v xterm >/dev/null && command -v xdotool >/dev/null") == 0; }

// The keymap of an X server as a client of the test holds it: a desktop session never resets
// its keymap, so Xvfb must not reset it between the program's runs either.
class HeldKeymap {
 public:
  explicit HeldKeymap(const std::string& display) : holder_(display), fresh_(holder_.keymap()) {}
  bool ok() const { return !fresh_.empty(); }
  // The rows that differ from the keymap as it was at the start.
  std::vector<std::string> changed() { return changed_rows(fresh_, holder_.keymap()); }

 private:
  platform::testing::X11TestInput holder_;
  std::vector<std::string> fresh_;
};

// A UTF-8 xterm under the pointer of a bare X server, recording what reaches it into `out`;
// null when it never starts.
std::unique_ptr<Xev> recording_terminal(const std::string& display, const std::filesystem::path& out) {
  auto terminal = start_client(display, "env LC_ALL=C.UTF-8 " + recording_xterm("XTerm", out, "-u8"),
                               [&](Xev&) { return std::filesystem::exists(out); });
  if (terminal && x_command(display, "xdotool mousemove 200 200").first != 0) terminal.reset();
  return terminal;
}

// A model that, asked to type into the terminal, makes `type` its first `computer_use` call
// ("call_type"), then presses Enter and answers "Typed it.".
std::unique_ptr<TwoCallModel> typing_model(const OrderedJson& type) {
  return std::make_unique<TwoCallModel>("into the terminal", TwoCallModel::Call{"call_type", type.dump()},
                                        TwoCallModel::Call{"call_enter", R"({"action":"key","keys":"enter","observe":"none"})"},
                                        "Typed it.");
}

// What the turn asked to type into the terminal got back from its "call_type", once the turn
// has answered "Typed it.".
std::string typed_result(test::WsClient& island, const TwoCallModel& model) {
  const Json answer = island.call("chat_send", test::quon_chat_send_args("Please type into the terminal."), 60s);
  EXPECT_TRUE(answer.contains("ok") && answer["ok"]["text"] == "Typed it.") << answer.dump();
  const std::vector<Json> bodies = model.bodies();
  return bodies.empty() ? std::string() : test::tool_text(bodies.back(), "call_type");
}

// Characters no key of the X keymap gives unshifted (capitals, quotes, braces, accents, dashes,
// CJK) are typed through keycodes the program borrows. A desktop session never resets its
// keymap, so the X client the test holds keeps Xvfb from resetting it between the runs: the
// first run types more such characters than Xvfb has empty keycodes and leaves the keymap as it
// found it; the second, a program started afresh, types its own table exactly.
TEST(ComputerUseEndToEnd, BorrowedKeysAreGivenBackAndTheNextRunTypesWithThem) {
  START_XVFB(x);
  if (!have_terminal_tools()) GTEST_SKIP() << "xterm or xdotool is not installed (scripts/install-deps --tests)";
  HeldKeymap keymap(x.name());
  ASSERT_TRUE(keymap.ok());

  test::TempDir dir;
  const auto out = dir.path() / "typed.bin";
  auto terminal = recording_terminal(x.name(), out);
  ASSERT_TRUE(terminal) << "xterm did not start";

  const std::vector<std::vector<std::string>> runs = {
      {"THE QUICK BROWN FOX", "JUMPS OVER {LAZY} DOGS!", "\u00c9t\u00e9 \u2014 \u65e5\u672c\u8a9e"},
      {"He said \"hi\" \u2014 na\u00efve", "{Zo\u00eb} & <Ren\u00e9e>", "\u4e2d\u6587\u3068\u304b\u306a",
       "WXYZ: ~`|?"},
  };
  std::string expected;
  for (std::size_t run = 0; run < runs.size(); ++run) {
    SCOPED_TRACE(fmt::format("run {}", run + 1));
    OrderedJson steps = OrderedJson::array();
    std::vector<std::string> lines{fmt::format("Done: all {} steps.", runs[run].size())};
    for (const auto& text : runs[run]) {
      steps.push_back({{"action", "type"}, {"text", text}});
      lines.push_back(fmt::format("{}. typed {} characters", lines.size(), utf8_length(text)));
      expected += text;
    }
    expected += "\r";
    const auto model = typing_model({{"action", "batch"}, {"steps", steps}, {"observe", "none"}});
    test::ProgramHome home;
    auto keyed = start_computer_user(home, model->base_url(), x.name());
    ASSERT_TRUE(keyed.island);
    EXPECT_EQ(typed_result(*keyed.island, *model), fmt::format("{}", fmt::join(lines, "\n")));
    EXPECT_EQ(recorded_bytes(out, expected), expected);
    // Each text gave its keys back once typed, and the program leaves none behind.
    EXPECT_EQ(keymap.changed(), std::vector<std::string>{});
    EXPECT_EQ(keyed.program->stop(), 0);
    EXPECT_EQ(keymap.changed(), std::vector<std::string>{});
  }
}

// 400 CJK characters from 40 different ones: each needs a borrowed key, so typing them
// takes many seconds.
std::string long_cjk_text() {
  std::string text;
  for (int i = 0; i < 400; ++i) append_utf8(text, static_cast<char32_t>(0x4e00 + (i % 40) * 7));
  return text;
}

// The bytes `out` holds once they reach `at_least`, or what it holds after 30 s.
std::string bytes_once(const std::filesystem::path& out, std::size_t at_least) {
  std::string bytes;
  (void)test::eventually(
      [&] {
        std::ifstream in(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return bytes.size() >= at_least;
      },
      30s);
  return bytes;
}

// A long text typed into a terminal stops at the next character when the person stops the
// turn, and when the program is asked to end: the turn answers, or the program exits, with
// most of the text never typed, and the borrowed keys are given back either way.
TEST(ComputerUseEndToEnd, AStopOrTheProgramsEndCutsALongTypingShort) {
  START_XVFB(x);
  if (!have_terminal_tools()) GTEST_SKIP() << "xterm or xdotool is not installed (scripts/install-deps --tests)";
  HeldKeymap keymap(x.name());
  ASSERT_TRUE(keymap.ok());
  const std::string text = long_cjk_text();
  test::TempDir dir;
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "chat_stop" : "SIGTERM");
    const auto out = dir.path() / (by_stop ? "stopped.bin" : "ended.bin");
    auto terminal = recording_terminal(x.name(), out);
    ASSERT_TRUE(terminal) << "xterm did not start";
    const auto model = typing_model({{"action", "type"}, {"text", text}, {"observe", "none"}});
    test::ProgramHome home;
    auto keyed = start_computer_user(home, model->base_url(), x.name(), true);
    ASSERT_TRUE(keyed.island && keyed.workspace);
    const auto id = keyed.island->send("chat_send", test::quon_chat_send_args("Please type into the terminal."));
    // Twenty characters in, three bytes each.
    ASSERT_GE(bytes_once(out, 60).size(), 60u) << "the typing never began";
    if (by_stop) {
      const Json stopped = keyed.workspace->call("chat_stop", {{"reason", nullptr}});
      ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
      const Json answer = keyed.island->answer(id, 60s);
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      EXPECT_EQ(answer["ok"]["text"], "Stopped by the user.");
      const std::string at_answer = bytes_once(out, 0);
      EXPECT_LT(utf8_length(at_answer), text.size() / 3 / 2) << "the typing went on after the stop";
    }
    EXPECT_EQ(keyed.program->stop(60s), 0);
    const std::string typed = bytes_once(out, 0);
    EXPECT_TRUE(text.starts_with(typed)) << typed;
    EXPECT_LT(utf8_length(typed), text.size() / 3 / 2) << "the typing went on after the stop";
    EXPECT_EQ(keymap.changed(), std::vector<std::string>{});
  }
}

// A program killed while its typing holds borrowed keys cannot give them back; the next start
// does, and that run types characters that need such keys again.
TEST(ComputerUseEndToEnd, KeysLentWhenTheProgramWasKilledAreGivenBackAtTheNextStart) {
  START_XVFB(x);
  if (!have_terminal_tools()) GTEST_SKIP() << "xterm or xdotool is not installed (scripts/install-deps --tests)";
  HeldKeymap keymap(x.name());
  ASSERT_TRUE(keymap.ok());
  test::TempDir dir;
  test::ProgramHome home;
  {
    const auto out = dir.path() / "killed.bin";
    auto terminal = recording_terminal(x.name(), out);
    ASSERT_TRUE(terminal) << "xterm did not start";
    const auto model = typing_model({{"action", "type"}, {"text", long_cjk_text()}, {"observe", "none"}});
    auto keyed = start_computer_user(home, model->base_url(), x.name());
    ASSERT_TRUE(keyed.island);
    (void)keyed.island->send("chat_send", test::quon_chat_send_args("Please type into the terminal."));
    // Past the twentieth of the 40 different characters, every spare key of Xvfb is lent.
    ASSERT_GE(bytes_once(out, 3 * 25).size(), 3u * 25) << "the typing never began";
    keyed.program->signal(SIGKILL);
    ASSERT_EQ(keyed.program->wait(10s), -SIGKILL);
    ASSERT_NE(keymap.changed(), std::vector<std::string>{}) << "no key was left lent";
    std::filesystem::remove(home.shell_json());
  }

  const auto out = dir.path() / "next.bin";
  auto terminal = recording_terminal(x.name(), out);
  ASSERT_TRUE(terminal) << "xterm did not start";
  const std::string text = "\u4e2d\u6587\u3068\u304b\u306a \u00c9t\u00e9";
  const auto model = typing_model({{"action", "type"}, {"text", text}, {"observe", "none"}});
  auto keyed = start_computer_user(home, model->base_url(), x.name());
  ASSERT_TRUE(keyed.island);
  EXPECT_EQ(keymap.changed(), std::vector<std::string>{}) << "the start gave back no key";
  EXPECT_EQ(typed_result(*keyed.island, *model), fmt::format("Done: typed {} characters.", utf8_length(text)));
  EXPECT_EQ(recorded_bytes(out, text + "\r"), text + "\r");
  EXPECT_EQ(keyed.program->stop(), 0);
  EXPECT_EQ(keymap.changed(), std::vector<std::string>{});
}

// A display that takes connections and never answers, at ":{number}" (Xlib's abstract socket
// for it): the kernel completes each connection from the backlog, nothing more.
struct SilentDisplay {
  SilentDisplay() {
    for (int n = 4000 + ::getpid() % 1000; n < 6000 && number < 0; ++n) {
      platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(address.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd.get(), 64) == 0) {
        number = n;
        socket = std::move(fd);
      }
    }
  }
  std::string name() const { return ":" + std::to_string(number); }
  int number = -1;
  platform::UniqueFd socket;
};

// The record of keys an earlier run left lent names a display whose server never answers:
// the start goes on without it, keeping its rows for a later start, and SIGTERM ends the program.
TEST(ComputerUseEndToEnd, ALentKeysRecordNamingADisplayThatNeverAnswersHoldsNeitherTheStartNorTheExit) {
  SilentDisplay silent;
  ASSERT_GE(silent.number, 0);
  test::ProgramHome home;
  const auto record = home.local() / "Quonvelli" / "lent-keys";
  std::filesystem::create_directories(record.parent_path());
  const std::string row = silent.name() + "\t200\t4e2d\n";
  std::ofstream(record) << row;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started()) << "the start waited on the display";
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  EXPECT_TRUE(island->call("chat_providers").contains("ok"));
  EXPECT_EQ(program.stop(30s), 0) << "SIGTERM did not end the program";
  std::ifstream in(record);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, row) << "the rows of the display not reached are kept for a later start";
}

}  // namespace
}  // namespace qv::computer_use
