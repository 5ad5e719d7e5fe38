// The real quonvelli binary: the workspace drives a companion's bot browser on a loopback
// page, sets its connection, hears the phone's missing SDK, and the exit closes the browser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/json.h"
#include "app/platform/program_search.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Whether a running process (not a zombie) names `needle` on its command line.
bool process_names(const std::string& needle) {
  // Entries of /proc that are not processes have no readable stat line and are skipped, as is a
  // process that ends during the walk.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is taken. In "42 (a) b) S 1" it is the one after "b", and the state letter S follows two
    // characters later.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(BotBrowserEndToEnd, TheWorkspaceDrivesTheBrowserAndTheExitClosesIt) {
  if (!platform::find_trusted_program("chromium")) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  test::RawHttpServer server([](const test::RawRequest&) {
    return test::RawReply::text(200, "<html><head><title>Menu</title></head><body><p>Soup of the day</p></body></html>",
                                {{"Content-Type", "text/html"}});
  });
  test::ProgramHome home;
  // Nothing creates this folder. With both SDK variables and HOME pointing at it, an Android SDK
  // installed on the test machine is not found, and the phone commands below give the same error
  // everywhere.
  const std::string no_sdk = (home.root.path() / "no-sdk").string();
  test::RunningProgram program(home, {"ANDROID_HOME=" + no_sdk, "ANDROID_SDK_ROOT=" + no_sdk, "HOME=" + no_sdk});
  ASSERT_TRUE(program.started());
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(workspace);

  // No browser runs yet, so this first action also has to start one, which the 60 seconds allow
  // for.
  auto opened = workspace->call(
      "bot_browser_action", {{"companionId", "quon"}, {"action", "navigate"}, {"input", {{"url", server.url("/")}}}}, 60s);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  EXPECT_EQ(opened["ok"]["url"], server.url("/"));
  EXPECT_EQ(opened["ok"]["title"], "Menu");

  auto view = workspace->call("bot_browser_view", {{"companionId", "quon"}}, 60s);
  ASSERT_TRUE(view.contains("ok")) << view.dump();
  EXPECT_EQ(view["ok"]["text"], "Soup of the day");
  EXPECT_TRUE(view["ok"]["png"].get<std::string>().starts_with("iVBORw0KGgo"));

  // The folder is named after the companion. Its path also serves below to recognise this
  // browser's processes by their command lines.
  const auto profile = home.local() / "Quonvelli" / "browsers" / "quon";
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may do everything, the
  // group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(process_names(profile.string()));
  // Its connections, loopback ones too, go through the program's own address check.
  EXPECT_TRUE(process_names("--proxy-server=http://127.0.0.1:"));
  EXPECT_TRUE(process_names("--proxy-bypass-list=<-loopback>"));
  // A page's WebSocket to another of this computer's servers never arrives.
  test::RawHttpServer other([](const test::RawRequest&) { return test::RawReply::text(400, ""); });
  // The promise settles on either event, so the evaluation ends whether or not the socket opens.
  const std::string socket_script = "new Promise(r => { const s = new WebSocket('ws://127.0.0.1:" +
                                    std::to_string(other.port()) +
                                    "/ws'); s.onopen = () => r('open'); s.onerror = () => r('error'); })";
  auto socket = workspace->call(
      "bot_browser_action",
      {{"companionId", "quon"}, {"action", "evaluate"}, {"input", {{"expression", socket_script}}}}, 60s);
  ASSERT_TRUE(socket.contains("ok")) << socket.dump();
  // The value is the script's result as JSON text, so a string comes with its own quotes.
  EXPECT_EQ(socket["ok"]["value"], R"("error")");
  // This is the check that counts: `other` answers 400, so the page would see an error even if its
  // handshake had arrived. Only the empty list shows that it did not.
  EXPECT_TRUE(other.requests().empty());

  // The settings window's resources list the running browser with its idle limit.
  auto snapshot = workspace->call("resources_snapshot", Json::object(), 30s);
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
  // A reference into `snapshot`, which has to stay unchanged while the entries are read.
  const Json& browsers = snapshot["ok"]["engines"]["browsers"];
  ASSERT_EQ(browsers.size(), 1u) << snapshot.dump();
  EXPECT_EQ(browsers[0]["id"], "quon");
  EXPECT_EQ(browsers[0]["state"], "running");
  // The idle time depends on how fast the test runs, so just its type is checked.
  EXPECT_TRUE(browsers[0]["idleSeconds"].is_number_unsigned());
  EXPECT_EQ(browsers[0]["quitAfterSeconds"], 120);
  EXPECT_EQ(snapshot["ok"]["engines"]["diarization"], false);

  // The person's resource release closes this browser; the next view starts it again.
  auto released = workspace->call("resources_release", {{"kind", "browser"}, {"id", "quon"}});
  ASSERT_TRUE(released.contains("ok")) << released.dump();
  // The processes may need a moment to end after the release is answered, so they are polled for
  // up to 500 waits of 10 ms, about five seconds.
  bool open_after_release = process_names(profile.string());
  for (int i = 0; i < 500 && open_after_release; ++i) {
    std::this_thread::sleep_for(10ms);
    open_after_release = process_names(profile.string());
  }
  EXPECT_FALSE(open_after_release) << "the released browser is still running";

  auto island = program.connect("island");
  ASSERT_TRUE(island);
  // The same request succeeded for the workspace above, so the refusal comes from who is asking
  // and not from the arguments.
  auto refused = island->call("bot_browser_view", {{"companionId", "quon"}});
  EXPECT_EQ(refused.value("error", ""), "Only the workspace can drive a bot's browser or phone.");

  struct PhoneCase {
    const char* command;
    Json args;
  } phone[] = {
      {"bot_phone_status", {{"companionId", "quon"}}},
      {"bot_phone_lifecycle", {{"companionId", "quon"}, {"action", "start"}}},
      {"bot_phone_install", {{"companionId", "quon"}, {"path", "/tmp/app.apk"}}},
  };
  // The three commands must give the same message. The install names a file this test does not
  // create, so the missing SDK has to be reported ahead of a missing file.
  for (const auto& c : phone) {
    SCOPED_TRACE(c.command);
    auto answer = workspace->call(c.command, c.args);
    EXPECT_EQ(answer.value("error", ""),
              "The bot phone needs the Android SDK with its emulator. Install it and set ANDROID_HOME (or "
              "ANDROID_SDK_ROOT), or put it in ~/Android/Sdk.");
  }

  auto bad = workspace->call("bot_browser_connection_set",
                             {{"companionId", "quon"}, {"address", "ftp://proxy:21"}, {"password", nullptr}});
  EXPECT_EQ(bad.value("error", ""), "Give the proxy as http://host:port, https://host:port or socks5://host:port.");
  // The scheme and the port are fine here, so the password inside the address is the one reason
  // left for refusing it.
  auto inline_password = workspace->call("bot_browser_connection_set",
                                         {{"companionId", "quon"}, {"address", "http://ann:pw@proxy:8080"}, {"password", nullptr}});
  EXPECT_EQ(inline_password.value("error", ""), "Give the proxy's password in its own field, not in the address.");
  // This server plays the connection's proxy. It answers any target with the same page, so a
  // public address can be opened without the request leaving this computer.
  test::RawHttpServer upstream([](const test::RawRequest&) {
    return test::RawReply::text(200, "<html><head><title>Far away</title></head><body>through</body></html>",
                                {{"Content-Type", "text/html"}});
  });
  const std::string upstream_address = "http://127.0.0.1:" + std::to_string(upstream.port());
  auto set = workspace->call("bot_browser_connection_set",
                             {{"companionId", "quon"}, {"address", upstream_address}, {"password", "hunter2"}});
  ASSERT_TRUE(set.contains("ok")) << set.dump();
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  // The settings connection may read what the workspace has set, but it learns just that a
  // password exists.
  auto read = settings->call("bot_browser_connection", {{"companionId", "quon"}});
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  // The whole answer is compared, so an additional member, such as the password itself, would fail
  // here.
  EXPECT_EQ(read["ok"].dump(), R"({"address":")" + upstream_address + R"(","hasPassword":true})");
  std::ifstream file(home.data() / "Quonvelli" / "browser-connections" / "quon.json");
  std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The connection's file must not contain the password as plain text.
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << stored;

  // The connection change closed the browser; the view starts it again through the proxy,
  // and the exit ends it.
  auto fresh = workspace->call("bot_browser_view", {{"companionId", "quon"}}, 60s);
  ASSERT_TRUE(fresh.contains("ok")) << fresh.dump();
  // The new browser starts on an empty page and does not return to the one that was open before.
  EXPECT_EQ(fresh["ok"]["url"], "about:blank");
  // Public addresses are reached through the connection's proxy, behind the address check.
  auto far = workspace->call("bot_browser_action",
                             {{"companionId", "quon"}, {"action", "navigate"}, {"input", {{"url", "http://93.184.215.14/"}}}},
                             60s);
  ASSERT_TRUE(far.contains("ok")) << far.dump();
  // The title comes from `upstream`, which shows that the request went through the connection's
  // proxy.
  EXPECT_EQ(far["ok"]["title"], "Far away");
  const auto asked = upstream.requests();  // Chromium's own background requests come too
  // A proxy gets the full address in the request line of a plain HTTP request, so the target is
  // the whole URL and not "/".
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& r) { return r.target == "http://93.184.215.14/"; }));
  // Signed in with the saved password (no user name in the address).
  for (const auto& r : asked) {
    if (r.target == "http://93.184.215.14/") {
      // Basic sign-in encodes the user name, a colon and the password, so with an empty user name
      // the colon still stands in front.
      EXPECT_EQ(r.header("Proxy-Authorization").value_or(""), "Basic Omh1bnRlcjI=");
    }
  }
  // The browser's command line must not name the connection's proxy: the browser talks to the
  // program's own loopback proxy, and the program passes the request on.
  EXPECT_FALSE(process_names("--proxy-server=" + upstream_address));
  EXPECT_TRUE(process_names("--proxy-bypass-list=<-loopback>"));
  ASSERT_TRUE(program.stop().has_value());
  // The restarted browser uses the same profile folder, so the path taken at the start still finds
  // its processes. They get the same five seconds to end as after the release.
  bool left = process_names(profile.string());
  for (int i = 0; i < 500 && left; ++i) {
    std::this_thread::sleep_for(10ms);
    left = process_names(profile.string());
  }
  EXPECT_FALSE(left) << "a browser process outlived the program";
}

}  // namespace
}  // namespace qv
