// The bot phone against the fake SDK: the tool's actions become adb runs with one argument
// each, the emulator starts for a companion and boots, and the console stops it with the
// profile's token.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/bots/phone.h"
#include "app/bots/phone_sessions.h"
#include "app/core/base64.h"
#include "app/core/sqlite.h"
#include "tests/bots/fake_sdk.h"
#include "tests/support/acl.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// Handed to run_phone_tool in the tool tests, which talk to no real device; the value matters only
// because it has to come back right after -s in the recorded adb calls.
constexpr const char* kSerial = "emulator-5570";

// One fake serves all cases, so each iteration looks only at the runs added since it began. The
// type case shows the two layers of quoting: a space becomes %s, the whole text is wrapped in
// single quotes, and a quote inside it closes the word, adds an escaped quote and opens it again,
// so "it's a" turns into 'it'\''s%sa'. Install gets its path without quotes, because that argument
// is not read by the phone's shell.
TEST(PhoneTool, EachActionRunsAdbWithItsArgumentsApart) {
  test::FakeSdk fake;
  test::TempDir dir;
  // The space in the name is deliberate input: the path must still reach adb as one argument.
  const std::string apk = (dir.path() / "notes app.apk").string();
  // Install refuses a path with no file behind it, so one has to exist. The temporary stream
  // closes at the end of this statement, which puts the bytes on disk before the tool looks.
  std::ofstream(apk) << "PK";
  struct Case {
    const char* what;
    OrderedJson arguments;
    // The full list of runs for the case, compared for equality: an extra or missing run fails.
    // The ui action is the one with two, a dump to a file on the phone and then a read of that
    // file.
    std::vector<Argv> runs;  // the adb runs after "-s SERIAL"
    // Compared as text, so the order of the keys counts as well as their values.
    std::string answer;      // compact JSON
  } cases[] = {
      {"tap", {{"action", "tap"}, {"coordinate", {10, 20.4}}}, {{"shell", "input", "tap", "10", "20"}},
       R"({"ok":true,"action":"tap"})"},
      {"swipe", {{"action", "swipe"}, {"coordinate", {1, 2}}, {"to", {3, 4}}, {"duration", 500}},
       {{"shell", "input", "swipe", "1", "2", "3", "4", "500"}}, R"({"ok":true,"action":"swipe"})"},
      {"swipe, default duration", {{"action", "swipe"}, {"coordinate", {1, 2}}, {"to", {3, 4}}},
       {{"shell", "input", "swipe", "1", "2", "3", "4", "300"}}, R"({"ok":true,"action":"swipe"})"},
      // The phone's shell reads the joined words: the text stays one quoted word.
      {"type", {{"action", "type"}, {"text", "it's a b&c; $(reboot)"}},
       {{"shell", "input", "text", R"('it'\''s%sa%sb&c;%s$(reboot)')"}}, R"({"ok":true,"action":"type"})"},
      {"key by name", {{"action", "key"}, {"key", "back"}}, {{"shell", "input", "keyevent", "KEYCODE_BACK"}},
       R"({"ok":true,"action":"key"})"},
      {"key by number", {{"action", "key"}, {"key", "66"}}, {{"shell", "input", "keyevent", "66"}},
       R"({"ok":true,"action":"key"})"},
      {"open_url", {{"action", "open_url"}, {"url", "https://example.com/a?b=1&c='2'"}},
       {{"shell", "am", "start", "-a", "android.intent.action.VIEW", "-d", R"('https://example.com/a?b=1&c='\''2'\''')"}},
       R"({"ok":true,"opened":"https://example.com/a?b=1&c='2'"})"},
      {"install", {{"action", "install"}, {"path", apk}}, {{"install", "-r", apk}},
       R"({"ok":true,"installed":")" + apk + R"("})"},
      {"shell", {{"action", "shell"}, {"command", "ls /sdcard"}}, {{"shell", "ls /sdcard"}},
       R"({"exitCode":0,"output":"ran: ls /sdcard\n"})"},
      {"ui", {{"action", "ui"}},
       {{"shell", "uiautomator", "dump", "/sdcard/quonvelli-ui.xml"}, {"exec-out", "cat", "/sdcard/quonvelli-ui.xml"}},
       R"({"ui":"<?xml version=\"1.0\" encoding=\"UTF-8\"?><hierarchy rotation=\"0\"><node text=\"Clock\" )"
       R"(bounds=\"[0,0][36,64]\" /></hierarchy>"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake's log keeps growing over the cases; this marks where the current one starts.
    const std::size_t before = fake.adb_runs().size();
    auto answer = bots::run_phone_tool(kSerial, fake.sdk(), c.arguments);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->dump(), c.answer);
    const auto runs = fake.adb_runs();
    // Cuts off the runs of earlier cases, so a case's expectation doesn't depend on its place in
    // the table.
    EXPECT_EQ(std::vector<Argv>(runs.begin() + static_cast<std::ptrdiff_t>(before), runs.end()), c.runs);
  }
  // Looks at the raw calls, where element 0 is the program's name, to check the -s SERIAL part
  // that the per-case comparison leaves out. The size is asserted first because the next two lines
  // index up to 2.
  for (const Json& call : fake.calls()) {
    ASSERT_GE(call.size(), 3u);
    EXPECT_EQ(call[1], "-s");
    EXPECT_EQ(call[2], kSerial);
  }
}

// Covers missing arguments as well as present but unusable ones: a negative coordinate,
// coordinates given as strings, a swipe without its end point, text with a line break or a letter
// outside ASCII, a key name that carries a second shell command, and a URL with the file scheme.
// The messages are compared word for word, so changing one in the tool means changing it here.
TEST(PhoneTool, RefusesWhatAdbCannotDoSafelyBeforeRunningIt) {
  test::FakeSdk fake;
  struct Case {
    OrderedJson arguments;
    std::string refusal;
  } cases[] = {
      {OrderedJson::object(), "Choose a phone action."},
      {{{"action", "dance"}}, "The phone has no action \"dance\"."},
      {{{"action", "tap"}}, "Give the coordinate to tap as [x, y] in the screen's pixels."},
      {{{"action", "tap"}, {"coordinate", {-1, 5}}}, "Give the coordinate to tap as [x, y] in the screen's pixels."},
      {{{"action", "tap"}, {"coordinate", {"1", "5"}}}, "Give the coordinate to tap as [x, y] in the screen's pixels."},
      {{{"action", "swipe"}, {"coordinate", {1, 5}}}, "Give the swipe's coordinate and to as [x, y] in the screen's pixels."},
      {{{"action", "type"}}, "Give the text to type."},
      {{{"action", "type"}, {"text", "caf\u00e9"}}, "The phone can type only printable ASCII text."},
      {{{"action", "type"}, {"text", "two\nlines"}}, "The phone can type only printable ASCII text."},
      {{{"action", "key"}}, "Give the key to press, such as HOME, BACK or ENTER."},
      {{{"action", "key"}, {"key", "HOME; reboot"}}, "The phone has no key \"HOME; reboot\"."},
      {{{"action", "open_url"}, {"url", "file:///etc/passwd"}}, "The phone can open only http and https addresses."},
      {{{"action", "install"}, {"path", "/no/such/app.apk"}}, "There is no app file at /no/such/app.apk."},
      {{{"action", "shell"}}, "Give the command for the phone's shell."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto answer = bots::run_phone_tool(kSerial, fake.sdk(), c.arguments);
    ASSERT_FALSE(answer.ok()) << answer->dump();
    EXPECT_EQ(answer.error().message, c.refusal);
  }
  // Checked once after the loop: the log is shared by all cases, so a single adb run from any of
  // them would show up here.
  EXPECT_TRUE(fake.adb_runs().empty());
}

TEST(PhoneTool, CaptureAnswersThePngOfTheScreenOrRefusesAnythingElse) {
  test::FakeSdk fake;
  auto shot = bots::run_phone_tool(kSerial, fake.sdk(), {{"action", "capture"}});
  ASSERT_TRUE(shot.ok()) << shot.error().message;
  // The size answered is that of the fake's screen picture, 36 by 64, the same as the node bounds
  // in its ui dump.
  EXPECT_EQ((*shot)["width"], 36);
  EXPECT_EQ((*shot)["height"], 64);
  auto png = base64_decode((*shot)["png"].get<std::string>());
  ASSERT_TRUE(png);
  // The eight signature bytes every PNG starts with. They are checked after decoding, so this also
  // shows that the answer holds the picture's bytes as base64.
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  // The picture comes through exec-out, which passes the program's output on as raw bytes, as
  // binary data needs.
  EXPECT_EQ(fake.adb_runs(), (std::vector<Argv>{{"exec-out", "screencap", "-p"}}));

  // Replaces what the fake gives for the screen, so the same command now yields text. At 47
  // characters it is longer than a PNG's signature and header chunk together (33 bytes), so a
  // check of the length alone would let it through.
  fake.put("screen.bin", "error: device offline, and then some more words");
  auto garbage = bots::run_phone_tool(kSerial, fake.sdk(), {{"action", "capture"}});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message, "The phone did not give a picture of its screen.");
}

// A loopback console that speaks the emulator's greeting and checks the token.
class FakeConsole {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns: the kernel queues the connection until serve() accepts it.
  explicit FakeConsole(std::string token) : token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname then reads
    // back which one it was. Tests that run side by side therefore don't collide on a port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  // The join waits for serve(), which waits for one client. Each console therefore needs a client
  // that connects and then either hangs up or has its kill accepted; without one, the destructor
  // blocks.
  ~FakeConsole() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // What the client sent, line by line; valid after the conversation ended.
  std::vector<std::string> heard() {
    // serve() fills heard_ on its own thread without a lock. Joining first makes the list complete
    // and the read free of a race.
    thread_.join();
    // A thread that has been joined can't be joined again. This empty one gives the destructor, or
    // a second call of heard(), something to join.
    thread_ = std::thread([] {});
    return heard_;
  }

 private:
  // Handles a single connection from greeting to close. Replies depend on authed, which starts out
  // true when the console has no token.
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    // MSG_NOSIGNAL keeps a reply to a client that has already hung up from ending the whole test
    // program with SIGPIPE.
    auto say = [c](const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    say(token_.empty() ? "Android Console: type 'help' for a list of commands\r\nOK\r\n"
                       : "Android Console: Authentication required\r\nOK\r\n");
    bool authed = token_.empty();
    // TCP doesn't keep lines together, so bytes are collected here until a newline arrives. If a
    // read brings "auth tok-1\r\nki", one line is handled and "ki" waits for the next read.
    std::string pending;
    char buf[256];
    // Ends when the client closes the connection (0) or on a read error (negative).
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // The cut at the newline leaves a carriage return behind when the client ends lines with
        // \r\n; without this the token comparison would fail on it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Recorded before the line is judged, so refused commands appear in heard() too.
        heard_.push_back(line);
        if (line.starts_with("auth ")) {
          // Skips the five characters of "auth ". The result replaces the earlier state, so a
          // wrong token after a right one would lock the console again.
          authed = line.substr(5) == token_;
          say(authed ? "OK\r\n" : "KO: authentication token does not match ~/.emulator_console_auth_token\r\n");
        } else if (line == "kill" && authed) {
          say("OK: killing emulator, bye bye\r\n");
          ::close(c);
          // Returns at once because the connection is already closed; reaching the close after the
          // loop would close the same descriptor number twice.
          return;
        } else {
          // A kill before authentication also lands here, since the branch above needs both the
          // word and authed.
          say("KO: unknown command, try 'help'\r\n");
        }
      }
    }
    ::close(c);
  }

  // Empty means the console asks for no authentication and says so in its greeting.
  std::string token_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::string> heard_;
  std::thread thread_;
};

// The lines the console heard matter as much as the result. After a wrong token the list ends with
// the auth line, so the client must give up without sending kill; a console that greets with plain
// OK must get kill without any auth line.
TEST(PhoneConsole, KillsOnlyAfterTheTokenIsAccepted) {
  struct Case {
    const char* what;
    std::string console_token, given;
    bool killed;
    std::vector<std::string> heard;
  } cases[] = {
      {"the right token", "tok-1", "tok-1", true, {"auth tok-1", "kill"}},
      {"a wrong token", "tok-1", "tok-2", false, {"auth tok-2"}},
      {"a console without a token", "", "", true, {"kill"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConsole console(c.console_token);
    EXPECT_EQ(bots::kill_through_console(console.port(), c.given, 2s), c.killed);
    // heard() joins the serving thread, so this also waits until the client has ended its side of
    // the conversation.
    EXPECT_EQ(console.heard(), c.heard);
  }
  // Nobody listening: nothing to report, nothing waits.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding and closing again yields a port number that was free a moment ago and has no listener,
  // so connecting to it should fail instead of hanging.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  EXPECT_FALSE(bots::kill_through_console(ntohs(a.sin_port), "tok", 2s));
}

// Runs the session functions against the fake with a real runtime. Those functions are given only
// a bot id, so their sessions live outside this fixture: each test uses its own id and leaves its
// phone asleep, which the count in phone_readings() relies on.
class PhoneSessions : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    // Blocks the test's thread until the coroutine finishes on the runtime; get() rethrows an
    // exception that left the coroutine.
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  // Polls up to 1000 times with 10 ms between, so it gives up after roughly ten seconds, with one
  // last look after the final sleep. Used for changes that happen in the background, with no call
  // to wait on.
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // The order of these members matters. HOME needs the fake's folder to exist, and since
  // destruction runs backwards, the runtime goes first, while HOME and the fake are still in place
  // for work that is running.
  test::FakeSdk fake_;
  test::ScopedEnv home_{"HOME", fake_.home().string()};
  AsyncRuntime runtime_{2, 2};
};

TEST_F(PhoneSessions, AnEmulatorStartsBootsAndStopsThroughItsConsole) {
  const std::string bot = "phone-bot-a";
  EXPECT_EQ(bots::phone_session_state(bot), bots::PhoneState::asleep);
  // Files put into the fake steer its behaviour. This one holds the boot back, which makes the
  // state between launch and ready observable.
  fake_.put("booting");
  auto started = run(bots::start_phone(runtime_, bot, fake_.sdk()));
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(bots::phone_session_state(bot), bots::PhoneState::starting);
  EXPECT_FALSE(bots::phone_registry_get(bot).has_value()) << "no handle before the boot completes";
  auto readings = bots::phone_readings();
  ASSERT_EQ(readings.size(), 1u);
  // A phone that is still booting is already listed, marked as not ready.
  EXPECT_FALSE(readings[0].ready);

  fake_.remove("booting");
  ASSERT_TRUE(eventually([&] { return bots::phone_session_state(bot) == bots::PhoneState::running; }));
  const auto serial = bots::phone_registry_get(bot);
  ASSERT_TRUE(serial.has_value());
  // The fake logs emulator launches and adb calls in one list, so the launch is found by its -avd
  // argument.
  const auto calls = fake_.calls();
  const auto launch = std::find_if(calls.begin(), calls.end(),
                                   [](const Json& c) { return c.is_array() && c.size() > 1 && c[1] == "-avd"; });
  ASSERT_NE(launch, calls.end());
  // The port is chosen by start_phone, so it is read from the launch, where it follows -port at
  // index 4. The serial is built from it: port 5570 would give emulator-5570.
  const std::string port = (*launch)[4];
  EXPECT_EQ(*serial, "emulator-" + port);
  EXPECT_EQ(launch->dump(), R"(["emulator","-avd","Pixel_Test","-port",")" + port +
                                R"(","-read-only","-no-window","-no-audio","-no-boot-anim"])");
  // A second start keeps the running phone.
  ASSERT_TRUE(run(bots::start_phone(runtime_, bot, fake_.sdk())).ok());
  EXPECT_EQ(bots::phone_registry_get(bot), serial);

  // Idle limits read against the session's last use.
  const auto now = std::chrono::steady_clock::now();
  // Sets the last use just after now was taken. With a limit of 120 seconds the phone isn't idle
  // at now; at now + 121 s it is, and the extra second covers the small gap between the two calls.
  bots::touch_phone_session(bot);
  const auto limit = [](std::string_view) -> std::uint32_t { return 120; };
  EXPECT_TRUE(bots::idle_phones(now, limit).empty());
  EXPECT_EQ(bots::idle_phones(now + 121s, limit), std::vector<std::string>{bot});

  run(bots::kill_emulator_via_console(&runtime_, bot));
  // Checked without polling: the stop may return only once the session is gone.
  EXPECT_EQ(bots::phone_session_state(bot), bots::PhoneState::asleep);
  // The right order on the console: first the token from the fake's profile, then kill.
  EXPECT_EQ(fake_.console_lines(), (std::vector<std::string>{std::string("auth ") + test::FakeSdk::kToken, "kill", "killed"}));
  EXPECT_TRUE(bots::phone_readings().empty());
  // Stopping an asleep phone does nothing and says nothing.
  run(bots::kill_emulator_via_console(&runtime_, bot));
}

TEST_F(PhoneSessions, AnEmulatorThatEndedIsForgottenAndNoDeviceIsRefused) {
  const std::string bot = "phone-bot-b";
  ASSERT_TRUE(run(bots::start_phone(runtime_, bot, fake_.sdk())).ok());
  ASSERT_TRUE(eventually([&] { return bots::phone_session_state(bot) == bots::PhoneState::running; }));
  // Ends the emulator from outside. Nobody calls stop here, so the session has to notice by itself
  // and drop both its state and its serial.
  fake_.put("crash");
  EXPECT_TRUE(eventually([&] { return bots::phone_session_state(bot) == bots::PhoneState::asleep; }));
  EXPECT_FALSE(bots::phone_registry_get(bot).has_value());
  // Taken away before the next start, so that the refusal below can come only from the missing
  // virtual device.
  fake_.remove("crash");

  fake_.put("no-avds");
  auto none = run(bots::start_phone(runtime_, bot, fake_.sdk()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "The Android SDK has no virtual device yet. Create one in Android Studio's Device Manager.");
  // A refused start must leave no half-made session behind.
  EXPECT_EQ(bots::phone_session_state(bot), bots::PhoneState::asleep);
}

// ~/Android/Sdk is the place looked at when no variable names one: its programs run only
// when no other account could have put them there. A folder the user names is theirs to choose.
TEST(AndroidSdk, TheHomeFolderCountsOnlyWhenNoOtherAccountMayChangeIt) {
  // acl and named vary separately, so the last two cases differ only in who chose the folder: the
  // same writable folder is refused as the default place and accepted when ANDROID_HOME names it.
  struct Case {
    std::string name;
    bool acl;     // another account may write to its platform-tools through an ACL
    bool named;   // ANDROID_HOME names it
    bool found;
  };
  const std::vector<Case> cases = {
      {"the user's own", false, false, true},
      {"another account may write to it", true, false, false},
      {"another account may write to it, and the user named it", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeSdk fake;
    const auto sdk = fake.home() / "Android" / "Sdk";
    // rename() doesn't create missing folders, so the parent has to be there before the fake SDK
    // moves to the default place.
    std::filesystem::create_directories(sdk.parent_path());
    std::filesystem::rename(fake.sdk(), sdk);
    if (c.acl) {
      // Asserted, because without the ACL in place the case would test an ordinary folder.
      ASSERT_TRUE(test::grant_acl(sdk / "platform-tools", "u:nobody:rwx"));
    }
    test::ScopedEnv home{"HOME", fake.home().string()};
    // Both variables are set or cleared in each round, so an SDK configured on the developer's
    // machine can't decide the result.
    test::ScopedEnv android_home{"ANDROID_HOME", c.named ? std::optional(sdk.string()) : std::nullopt};
    test::ScopedEnv sdk_root{"ANDROID_SDK_ROOT", std::nullopt};
    auto found = bots::find_android_sdk();
    if (c.found) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(*found, sdk);
    } else {
      ASSERT_FALSE(found);
      // The refusal reads the same as when there is no SDK at all.
      EXPECT_EQ(found.error().message, bots::kNoAndroidSdk);
    }
  }
}

// The switch is kept per companion and is off for one that was never stored, even before the file
// exists. Storing again replaces the earlier value.
TEST(PhoneStore, TheSwitchIsKeptInComputersDb) {
  test::TempAppDirs dirs;
  EXPECT_FALSE(bots::phone_enabled("ana"));
  ASSERT_TRUE(bots::store_phone_enabled("ana", true).ok());
  EXPECT_TRUE(bots::phone_enabled("ana"));
  EXPECT_FALSE(bots::phone_enabled("bo"));
  ASSERT_TRUE(bots::store_phone_enabled("ana", false).ok());
  EXPECT_FALSE(bots::phone_enabled("ana"));
  EXPECT_TRUE(std::filesystem::exists(dirs.data() / "computers.db"));
}

// computers.db is made by the computer settings before any phone is switched on.
TEST(PhoneStore, TheSwitchIsReadOnceItsTableIsMadeInAStoreThatHadNone) {
  test::TempAppDirs dirs;
  std::filesystem::create_directories(dirs.data());
  {
    // The inner scope closes this connection before the phone code opens the file. It leaves a
    // valid database that lacks the table for the switch.
    auto db = Db::open(dirs.data() / "computers.db", kEngineDefaults);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE computers (companion_id TEXT PRIMARY KEY);").ok());
  }
  EXPECT_FALSE(bots::phone_enabled("ana"));
  // The second question matters: finding no table must not be remembered in a way that hides the
  // one store_phone_enabled makes next.
  EXPECT_FALSE(bots::phone_enabled("ana")) << "asked again before the table exists";
  ASSERT_TRUE(bots::store_phone_enabled("ana", true).ok());
  EXPECT_TRUE(bots::phone_enabled("ana"));
  EXPECT_FALSE(bots::phone_enabled("bo"));
}

// Each step first makes the answer true and then changes the store behind the reader's back, so an
// answer kept from an earlier read would show up as a stale true.
TEST(PhoneStore, TheSwitchFollowsOtherWritersAndAReplacedStore) {
  test::TempAppDirs dirs;
  const auto file = dirs.data() / "computers.db";
  ASSERT_TRUE(bots::store_phone_enabled("ana", true).ok());
  ASSERT_TRUE(bots::phone_enabled("ana"));
  {
    auto db = Db::open(file, kEngineDefaults);
    ASSERT_TRUE(db.ok());
    // Written through a separate connection, past store_phone_enabled, so the reader gets no
    // notice from its own code.
    ASSERT_TRUE(db->exec("UPDATE phones SET enabled=0;").ok());
  }
  EXPECT_FALSE(bots::phone_enabled("ana")) << "another connection's write";
  ASSERT_TRUE(bots::store_phone_enabled("ana", true).ok());
  ASSERT_TRUE(bots::phone_enabled("ana"));
  // Removes the file after it has been read; a reader still holding the old one open would go on
  // seeing ana's row.
  std::filesystem::remove(file);
  EXPECT_FALSE(bots::phone_enabled("ana")) << "the store is gone";
  ASSERT_TRUE(bots::store_phone_enabled("bo", true).ok());
  // The path is the same but the file is new, so the path alone can't tell a reader that what it
  // knew still holds.
  EXPECT_FALSE(bots::phone_enabled("ana")) << "a new store without the old row";
  EXPECT_TRUE(bots::phone_enabled("bo"));
}

}  // namespace
}  // namespace qv
