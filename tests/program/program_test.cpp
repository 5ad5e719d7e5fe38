// The real quonvelli binary as a child process: shell.json, IPC, signals, single instance.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/core/files.h"
#include "app/core/sqlite.h"
#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unopenable_file.h"
#include "tests/support/ws_client.h"


namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Home = test::ProgramHome;
using Child = test::ProgramChild;
using test::eventually;
using test::wait_for_shell_json;

// One whole life of the program: it writes shell.json, answers over IPC with a window's token, and
// on SIGTERM exits with 0, removes the file and closes its connections.
TEST(ProgramTest, ServesIpcUntilSigtermThenCleansUp) {
  Home home;
  test::RunningProgram child(home);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.info()["pid"], child.pid());
  auto port = child.port();
  EXPECT_NE(port, 0);
  // Every window has a token of its own, and the pages are served under a separate one.
  ASSERT_EQ(child.info()["windows"].size(), 5u);
  for (std::string label : {"island", "settings", "workspace", "transcript", "secure-login"})
    EXPECT_EQ(child.info()["windows"][label].get<std::string>().size(), 64u) << label;
  EXPECT_EQ(child.info()["schemeToken"].get<std::string>().size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(home.shell_json().c_str(), &st), 0);
  // The file holds the tokens, so only its owner may read it. The mask drops the file type bits
  // that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = *read_file(home.shell_json());
  // Checked on the raw text, because a parsed object would not show that the port is written
  // first.
  EXPECT_TRUE(text.starts_with("{\"port\":")) << text;

  auto client = test::WsClient::connect(port, child.token("settings"));
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto about = (*client)->call("about_info");
  // The id is 1 because this is the first call on the connection.
  EXPECT_EQ(about, (Json{{"id", 1}, {"ok", {{"version", "0.1.1"}, {"build", "Release \u00b7 Linux x86_64"}}}}));
  // Every area of the list reaches the dispatcher, with the state its commands need.
  for (std::string cmd : {"companion_list", "backup_list"}) {
    auto answer = (*client)->call(cmd);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
  }
  auto missing = (*client)->call("no_such_command");
  EXPECT_EQ(missing["error"], "Command \"no_such_command\" was not found.");
  // The token for the pages does not open the IPC socket: its handshake is refused with 401.
  EXPECT_EQ(test::WsClient::handshake_status(port, child.info()["schemeToken"].get<std::string>()), 401);

  child.signal(SIGTERM);
  auto code = child.wait(10s);
  ASSERT_TRUE(code) << "quonvelli did not stop on SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(home.shell_json()));
  // The client notices the closed connection on its own time, so this is polled and not checked
  // once.
  EXPECT_TRUE(eventually([&] { return (*client)->closed(); }, 3s));
}

// A second start with the same home tells the running instance and ends with 0, without touching
// what the first one wrote.
TEST(ProgramTest, SecondStartHandsOverAndExits) {
  Home home;
  test::RunningProgram first(home);
  ASSERT_TRUE(first.started());

  auto island = test::WsClient::connect(first.port(), first.token("island"));
  ASSERT_TRUE(island.ok()) << island.error().message;
  // Answered once the setup step ran, so the running instance is ready for the hand-over.
  ASSERT_TRUE((*island)->call("about_info").contains("ok"));

  Child second(home);
  auto code = second.wait(10s);
  ASSERT_TRUE(code) << "the second start did not exit";
  EXPECT_EQ(*code, 0);
  // A wait of no length only asks: it is empty while the process still runs.
  EXPECT_FALSE(first.wait(0ms)) << "the first instance ended";
  // The running instance asks its island to open.
  auto event = (*island)->next_event(5s);
  ASSERT_TRUE(event) << "the first instance never heard of the second";
  EXPECT_EQ(*event, (Json{{"event", "tray"}, {"payload", "open"}}));
  // The running instance's shell.json is untouched.
  auto again = parse_json(*read_file(home.shell_json()));
  ASSERT_TRUE(again.ok());
  // info() was read when the first instance started, so equality shows that neither the port nor a
  // token was written anew.
  EXPECT_EQ(*again, first.info());

  // SIGINT has to end the program as cleanly as SIGTERM does in the test above: code 0 and no
  // shell.json left.
  first.signal(SIGINT);
  auto first_code = first.wait(10s);
  ASSERT_TRUE(first_code);
  EXPECT_EQ(*first_code, 0);
  EXPECT_FALSE(fs::exists(home.shell_json()));
}

TEST(ProgramTest, ListensOnTheNamedPortOrRefusesABadOne) {
  // A port found free can be taken by a parallel test before the program binds it: then the
  // program refuses to start, and the test asks again on another one.
  bool listened = false;
  // At most five attempts, each with a new port and a new home, so nothing of a refused start
  // reaches the next one.
  for (int attempt = 0; attempt < 5 && !listened; ++attempt) {
    const auto free_port = static_cast<std::uint16_t>(test::free_loopback_port());
    Home home;
    Child child(home, {"QUONVELLI_SHELL_PORT=" + std::to_string(free_port)});
    std::optional<int> ended;
    // Ends at whichever comes first, the file or the exit. The optional is true as soon as it
    // holds a code, even 0, so an unexpected clean exit is noticed as well.
    ASSERT_TRUE(eventually([&] { return fs::exists(home.shell_json()) || (ended = child.wait(0ms)); }, 45s));
    if (ended) {
      // Only 101 leads to another attempt; any other code is a real failure and ends the test.
      ASSERT_EQ(*ended, 101) << "the program stopped, but not for a port taken";
      continue;
    }
    EXPECT_EQ(wait_for_shell_json(home)["port"], free_port);
    child.signal(SIGTERM);
    ASSERT_EQ(child.wait(10s), std::optional<int>(0));
    listened = true;
  }
  EXPECT_TRUE(listened);

  Home other;
  // A value that is not a number is refused with 1, unlike the 101 of a port already in use, and
  // before shell.json is written.
  Child bad(other, {"QUONVELLI_SHELL_PORT=http"});
  auto code = bad.wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(fs::exists(other.shell_json()));
}


std::uint16_t port_of(const Json& info) { return info["port"].get<std::uint16_t>(); }
std::string token_of(const Json& info, const char* label) { return info["windows"][label].get<std::string>(); }

// What a window may ask of the shell depends on the token it connected with. An operation outside
// its list is "not allowed", and one on its list that the shell does not offer is "not available".
TEST(ProgramTest, ShellOperationsFollowTheWindowAccessTable) {
  Home home;
  // Points the configuration folder into the test's home, so an autostart entry would show up
  // there at the end and not in the user's own folder.
  test::RunningProgram child(home, {"XDG_CONFIG_HOME=" + (home.root.path() / "config").string()});
  auto settings = test::WsClient::connect(child.port(), child.token("settings"));
  auto island = test::WsClient::connect(child.port(), child.token("island"));
  auto login = test::WsClient::connect(child.port(), child.token("secure-login"));
  ASSERT_TRUE(settings.ok() && island.ok() && login.ok());

  EXPECT_EQ((*settings)->call("plugin:app|version")["ok"], "0.1.1");
  EXPECT_EQ((*login)->call("plugin:app|name")["ok"], "Quonvelli");
  EXPECT_TRUE((*island)->call("plugin:event|listen", {{"event", "tray"}})["ok"].is_number());
  auto emitted = (*settings)->call("plugin:event|emit_to",
                                   {{"target", "island"}, {"event", "settings-note"}, {"payload", {{"n", 1}}}});
  EXPECT_TRUE(emitted.contains("ok")) << emitted;
  auto event = (*island)->next_event(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (Json{{"event", "settings-note"}, {"payload", {{"n", 1}}}}));

  EXPECT_EQ((*settings)->call("plugin:autostart|is_enabled")["ok"], false);
  EXPECT_EQ((*login)->call("plugin:autostart|enable")["error"],
            "The shell operation \"plugin:autostart|enable\" is not allowed in the window \"secure-login\".");
  EXPECT_EQ((*island)->call("plugin:window|start_dragging")["error"],
            "The shell operation \"plugin:window|start_dragging\" is not allowed in the window \"island\".");
  EXPECT_EQ((*settings)->call("plugin:window|hide", {{"label", "island"}})["error"],
            "The shell operation \"plugin:window|hide\" is not allowed in the window \"settings\".");
  // The login window gets a different answer from the island for the same operation: it passes the
  // access check and fails only because the operation is not offered.
  EXPECT_EQ((*login)->call("plugin:window|start_dragging")["error"],
            "The shell operation \"plugin:window|start_dragging\" is not available in this version.");
  // A label the page claims changes nothing: the token decides the window.
  EXPECT_EQ((*login)->call("plugin:autostart|enable", {{"window", "settings"}, {"label", "settings"}})["error"],
            "The shell operation \"plugin:autostart|enable\" is not allowed in the window \"secure-login\".");
  // The refused enable calls must have no effect either; even the folder for the entry was not
  // made.
  EXPECT_FALSE(fs::exists(home.root.path() / "config" / "autostart"));

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), std::optional<int>(0));
}

std::string status_of(const fs::path& file, const std::string& sql) {
  auto db = Db::open(file);
  EXPECT_TRUE(db.ok());
  auto st = db->prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  auto row = st->step();
  return row.ok() && *row ? st->text(0) : std::string("<none>");
}

// Work still marked as running at a start was cut off, so that start marks it as interrupted. Only
// the instance that stays may do this: a launch that hands over must leave the rows alone, since
// they may belong to work in progress.
TEST(ProgramTest, StartRepairsCutOffWorkOnceAndASecondLaunchTouchesNothing) {
  Home home;
  const fs::path store = home.data() / "Quonvelli" / "companions.db";
  {
    // Opened through the store's own class, so the tables exist before the program has ever run.
    // The block closes the connection before the first start.
    auto db = companions::CompanionsStore().open_at(store);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->exec("INSERT INTO exchanges (id, origin_id, target_id, origin_provider, prompt, status, created_at) "
                         "VALUES ('x1','quon','nova','quon','hi','running',1);"
                         "INSERT INTO companion_group_runs (id, group_id, prompt, status, created_at, updated_at) "
                         "VALUES ('r1','g1','plan','running',1,1);")
                    .ok());
  }
  // The repair writes one message with an id made from the run's id. The count is cast to text
  // because status_of reads text.
  const std::string messages = "SELECT CAST(COUNT(*) AS TEXT) FROM companion_group_messages WHERE id='restart-r1'";
  {
    test::RunningProgram first(home);
    EXPECT_EQ(status_of(store, "SELECT status FROM exchanges WHERE id='x1'"), "interrupted");
    EXPECT_EQ(status_of(store, "SELECT status FROM companion_group_runs WHERE id='r1'"), "interrupted");
    EXPECT_EQ(status_of(store, messages), "1");

    // Work the running instance starts now is not the second launch's to repair.
    {
      // The run r1, which was repaired before, is set back to running beside the new x2, so the
      // third start has to repair the same run a second time.
      auto db = Db::open(store);
      ASSERT_TRUE(db->exec("INSERT INTO exchanges (id, origin_id, target_id, origin_provider, prompt, status, "
                           "created_at) VALUES ('x2','quon','nova','quon','hi','running',2);"
                           "UPDATE companion_group_runs SET status='running' WHERE id='r1';")
                      .ok());
    }
    // An exit with 0 means the launch handed over. The rows are still running afterwards, so the
    // repair must come after the check for another instance.
    Child second(home);
    ASSERT_EQ(second.wait(10s), std::optional<int>(0));
    EXPECT_EQ(status_of(store, "SELECT status FROM exchanges WHERE id='x2'"), "running");
    EXPECT_EQ(status_of(store, "SELECT status FROM companion_group_runs WHERE id='r1'"), "running");
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(10s), std::optional<int>(0));
  }
  test::RunningProgram again(home);
  EXPECT_EQ(status_of(store, "SELECT status FROM exchanges WHERE id='x2'"), "interrupted");
  EXPECT_EQ(status_of(store, "SELECT status FROM companion_group_runs WHERE id='r1'"), "interrupted");
  // Still 1 after r1 was repaired twice: the message with this id is not added again.
  EXPECT_EQ(status_of(store, messages), "1");
  auto log = read_file(home.log());
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("--- Quonvelli 0.1.1 started ---"), std::string::npos);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(10s), std::optional<int>(0));
}



// An asset URL names the whole file path as one encoded segment.
std::string asset_target(const fs::path& file) {
  // Only the slashes are encoded: "/tmp/a.txt" becomes "/scheme/asset/%2Ftmp%2Fa.txt". That is
  // enough for paths without other characters that a URL reserves.
  std::string out = "/scheme/asset/";
  for (char c : file.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}


// Pages come with their content policy, while local files are served only from folders within the
// scope. A file outside it gets 403 even though it exists.
TEST(ProgramTest, TheShellServesItsPagesWithTheirPolicyAndOnlyScopedLocalFiles) {
  Home home;
  test::RunningProgram child(home);
  const auto port = child.port();
  const std::string token = child.info()["schemeToken"];

  auto page = test::scheme_get(port, token, "/scheme/app/settings.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.csp.starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'")) << page.csp;
  EXPECT_NE(page.csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << page.csp;
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(test::scheme_get(port, token, "/scheme/app/missing.js").status, 404);

  const fs::path inbox = home.local() / "Quonvelli" / "inbox";
  fs::create_directories(inbox);
  ASSERT_TRUE(write_file_atomic(inbox / "note.txt", "inbox file").ok());
  // One level above the inbox, so the file is close to the served folder but not in it.
  ASSERT_TRUE(write_file_atomic(home.local() / "Quonvelli" / "secret.txt", "not served").ok());
  auto served = test::scheme_get(port, token, asset_target(inbox / "note.txt"));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "inbox file");
  auto refused = test::scheme_get(port, token, asset_target(home.local() / "Quonvelli" / "secret.txt"));
  EXPECT_EQ(refused.status, 403);
  // As text this path begins with the inbox folder, so a plain comparison of prefixes would let it
  // through. The ".." has to be resolved before the scope is checked.
  EXPECT_EQ(test::scheme_get(port, token, asset_target(inbox / ".." / "secret.txt")).status, 403);

  auto no_page = test::scheme_get(port, token, "/scheme/quonpage/p1/index.html");
  EXPECT_EQ(no_page.status, 404);
  EXPECT_EQ(no_page.body, "This page does not exist.");
  // The two schemes differ in their answer: a missing page comes with a sentence to show, a
  // missing frame with an empty body.
  const auto no_frame = test::scheme_get(port, token, "/scheme/quonmcpapp/app/index.html");
  EXPECT_EQ(no_frame.status, 404);
  EXPECT_TRUE(no_frame.body.empty());

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), std::optional<int>(0));
}

// Two programs must not share one data folder even when they cannot reach each other. The second
// one cannot hand over here, so it exits with 1 and not with the 0 of a hand-over.
TEST(ProgramTest, TwoStartsOnOneDataFolderNeverRunTogether) {
  Home home;
  test::RunningProgram first(home);
  ASSERT_TRUE(first.started());
  // Another session's runtime folder: the sockets never meet, the stores would.
  test::TempDir other_run;
  // Leaves the folder to its owner alone, as a runtime folder has to be.
  fs::permissions(other_run.path(), fs::perms::owner_all);
  Child second(home, {"XDG_RUNTIME_DIR=" + other_run.path().string()});
  auto code = second.wait(10s);
  ASSERT_TRUE(code) << "the second start kept running on the same data folder";
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(first.wait(0ms)) << "the first instance ended";
  // The second start also ends early, and its way out must not remove or rewrite the file that
  // belongs to the first.
  auto again = read_file(home.shell_json());
  ASSERT_TRUE(again.ok()) << "the second start removed the first one's shell.json";
  EXPECT_EQ(*parse_json(*again), first.info());
  auto log = read_file(home.log());
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("Another Quonvelli is already running on the data folder"), std::string::npos) << *log;
  EXPECT_EQ(first.stop(), 0);
}

// A save writes a temporary file first, and an exit in between leaves it behind. The start removes
// the one beside settings.json but keeps the one of notes.json, so the suffix alone does not
// decide.
TEST(ProgramTest, AStartRemovesTheTemporariesOfASaveThatWasCutOff) {
  Home home;
  const auto data = home.data() / "Quonvelli";
  ASSERT_TRUE(write_file_atomic(data / "settings.json.tmp-0123456789ab", "{\"theme\":", 0600));
  ASSERT_TRUE(write_file_atomic(data / "notes.json.tmp-0123456789ab", "kept", 0600));
  test::RunningProgram child(home);
  ASSERT_TRUE(child.started());
  EXPECT_FALSE(fs::exists(data / "settings.json.tmp-0123456789ab"));
  EXPECT_TRUE(fs::exists(data / "notes.json.tmp-0123456789ab"));
  EXPECT_EQ(child.stop(), 0);
}

// Every file and folder under `root` that group or others could use, skipping `skip`.
std::vector<std::string> shared_entries(const fs::path& root, const fs::path& skip) {
  std::vector<std::string> out;
  // lstat looks at an entry itself and does not follow a link. Any bit for group or others counts:
  // 0644 & 077 is 044 and is listed, while 0600 & 077 is 0 and is not.
  auto check = [&out](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      out.push_back(fmt::format("{} {:o}", p.string(), st.st_mode & 0777));
  };
  // The iterator yields only what lies below the root, so the root is checked on its own.
  check(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The skipped folder is neither checked nor entered. An empty skip path equals no entry, so
    // nothing is left out then.
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    check(it->path());
  }
  return out;
}

// With a mask of 022 new files would come out as 0644 and new folders as 0755, so the program has
// to narrow the rights itself, also on a store that was there before.
TEST(ProgramTest, UnderAWideMaskWhatTheProgramKeepsIsPrivate) {
  Home home;
  const auto data = home.data() / "Quonvelli";
  const auto local = home.local() / "Quonvelli";
  // A child process inherits the mask, so it is set before the launch and put back right after it.
  const mode_t old_mask = ::umask(022);
  // A store from an older run, readable by everyone.
  { std::ofstream(data / "companions.db").flush(); }
  // The optional lets the child be started between the two mask calls and still live until the end
  // of the test.
  std::optional<Child> child;
  child.emplace(home);
  ::umask(old_mask);
  const Json info = wait_for_shell_json(home);
  ASSERT_TRUE(info.is_object());
  auto settings = test::WsClient::connect(port_of(info), token_of(info, "settings"));
  auto island = test::WsClient::connect(port_of(info), token_of(info, "island"));
  ASSERT_TRUE(settings.ok() && island.ok());
  EXPECT_TRUE((*settings)->call("companion_list").contains("ok"));
  // The backup and the paste make the program create its backups and inbox folders, so there is
  // something to check below.
  const Json backup = (*settings)->call("backup_now");
  ASSERT_TRUE(backup.contains("ok")) << backup.dump();
  const Json pasted = (*island)->call("ingest_paste", {{"name", "note.txt"}, {"dataBase64", "aGVsbG8="}});
  ASSERT_TRUE(pasted.contains("ok")) << pasted.dump();

  ASSERT_TRUE(fs::exists(data / "memory.db"));
  // Each path must exist first, or the checks of the rights would pass for files that were never
  // made. The -wal file is there because the program still has the store open, so the checks come
  // before the stop.
  ASSERT_TRUE(fs::exists(data / "companions.db-wal"));
  ASSERT_TRUE(fs::exists(data / "backups"));
  ASSERT_TRUE(fs::exists(local / "inbox"));
  EXPECT_EQ(shared_entries(data, {}), std::vector<std::string>{});
  // The hook program is meant to be run: its folder is the one exception.
  EXPECT_EQ(shared_entries(local, local / "bin"), std::vector<std::string>{});
  EXPECT_EQ(child->stop(), 0);
}

// A store that cannot be read is not copied aside, but the restore goes on past it: the
// others are copied aside and put back, and the log names the one left out.
TEST(ProgramTest, ARestoreGoesOnPastAStoreThatCannotBeCopiedAside) {
  Home home;
  test::RunningProgram child(home);
  ASSERT_TRUE(child.started());
  auto settings = child.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->call("companion_list").contains("ok"));
  const Json backup = settings->call("backup_now", Json::object(), 20s);
  ASSERT_TRUE(backup.contains("ok")) << backup.dump();
  const std::string day = backup["ok"]["day"];
  // With no file in the backup, the equal counts further down would prove nothing.
  ASSERT_GT(backup["ok"]["files"].get<int>(), 0) << backup.dump();

  const auto data = home.data() / "Quonvelli";
  { std::ofstream(data / "broken.db", std::ios::binary) << std::string(4096, 'z'); }
  // Reads the events until 200 ms pass in silence, so a "backup-restored" seen later can only come
  // from the restore.
  while (settings->next_event(200ms)) {
  }
  const Json restored = settings->call("backup_restore", {{"day", day}}, 20s);
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  // The broken store was added after the backup and is not part of the day, so as many files come
  // back as the backup had copied.
  EXPECT_EQ(restored["ok"], backup["ok"]["files"]);
  std::optional<Json> told;
  // The reply and the event carry the same count, so other windows learn what the caller learns.
  while (auto event = settings->next_event(300ms))
    if ((*event)["event"] == "backup-restored") told = (*event)["payload"];
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, restored["ok"]);

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(data / "backups"))
    if (e.path().filename().string().starts_with("pre-restore-")) aside.push_back(e.path());
  // Exactly one folder was set aside; the next lines rely on it being the first entry.
  ASSERT_EQ(aside.size(), 1u);
  // Inside the folder the stores carry a "config-" prefix, so companions.db is looked for as
  // config-companions.db.
  EXPECT_TRUE(fs::exists(aside[0] / "config-companions.db"));
  EXPECT_FALSE(fs::exists(aside[0] / "config-broken.db"));
  // A restore that ended leaves nothing for the next start to finish.
  EXPECT_FALSE(fs::exists(data / "backups" / ".restore"));
  auto log = read_file(home.log());
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ui  backup: not copied aside before the restore: config-broken.db: file is not a database"),
            std::string::npos)
      << *log;
  EXPECT_EQ(child.stop(), 0);
}

// Backing up again on the same day with a store that is still there but no longer opens keeps
// the day's earlier copy of it; the reply names it and the other stores are copied anew.
TEST(ProgramTest, BackingUpAgainKeepsTheDaysCopyOfAStoreThatNoLongerOpens) {
  struct Case {
    const char* name;
    bool mounted;  // an unopenable file; else a link that leads nowhere
    // Null stands for a reply without a notCopied entry, since the check below falls back to an
    // empty Json, which is null.
    Json not_copied;
  };
  const Case cases[] = {
      {"a file that does not open", true, Json::array({"config-notes.db: unable to open database file"})},
      {"a link that leads nowhere", false, nullptr},
  };
  // The rows in a copy, or -1 when it does not open or has no such table, so a copy that was
  // ruined is not mistaken for an empty one.
  auto rows = [](const fs::path& file) {
    auto db = Db::open(file, DbOptions{.read_only = true});
    if (!db) return std::int64_t{-1};
    auto st = db->prepare("SELECT count(*) FROM notes");
    return st && st->step().value_or(false) ? st->int64(0) : std::int64_t{-1};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const auto data = home.data() / "Quonvelli";
    {
      // The store is made and filled with three rows before the program starts, and closed at the
      // end of the block, so the first backup finds a complete file.
      auto db = Db::open(data / "notes.db");
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("CREATE TABLE notes (n INTEGER)"));
      for (int n = 0; n < 3; ++n) ASSERT_TRUE(db->run("INSERT INTO notes (n) VALUES (?1)", n));
    }
    test::RunningProgram child(home);
    ASSERT_TRUE(child.started());
    auto settings = child.connect("settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(settings->call("companion_list").contains("ok"));
    const Json first = settings->call("backup_now", Json::object(), 20s);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    const fs::path day = data / "backups" / first["ok"]["day"].get<std::string>();
    ASSERT_EQ(rows(day / "config-notes.db"), 3);

    std::unique_ptr<test::UnopenableFile> mount;
    if (c.mounted) {
      mount = std::make_unique<test::UnopenableFile>(data / "notes.db");
      // Without FUSE the file cannot be made unopenable. The skip leaves the whole test, so the
      // second case does not run then either.
      if (!mount->ok()) GTEST_SKIP() << "FUSE cannot be used here";
    } else {
      fs::remove(data / "notes.db");
      // Nothing creates the folder "moved", so the link has no target although the name notes.db
      // is still in the data folder.
      fs::create_symlink(home.data() / "moved" / "notes.db", data / "notes.db");
    }
    const Json again = settings->call("backup_now", Json::object(), 20s);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    // The number of files is the same as the first time in both cases, so the copy that was kept
    // is counted along with the new ones.
    EXPECT_EQ(again["ok"]["files"], first["ok"]["files"]) << again.dump();
    EXPECT_EQ(again["ok"].value("notCopied", Json()), c.not_copied) << again.dump();
    // Three rows again: the earlier copy was neither replaced by an empty one nor removed.
    EXPECT_EQ(rows(day / "config-notes.db"), 3);
    EXPECT_TRUE(fs::exists(day / "config-companions.db"));
    mount.reset();
    EXPECT_EQ(child.stop(), 0);
  }
}

// A restore the program's exit cut off is finished at the next start, before any store is
// opened: from its day while every copy it puts back is there, else undone from the copies it
// made aside. Either way every store of it is as one state, and the log says which.
TEST(ProgramTest, ARestoreCutOffByAnExitIsFinishedOrUndoneAtTheNextStart) {
  // One way for the interrupted restore to end. The expected names are in alphabetical order, as
  // the query below gives them.
  struct Case {
    const char* name;
    bool day_kept;
    std::vector<std::string> companions;  // after the next start
    const char* logged;
  };
  const Case cases[] = {
      {"finished from the day", true, {"Kept", "Quon"}, "that the last exit cut off was finished: 2 database(s) restored"},
      {"undone from the copies aside", false, {"Kept", "Later", "Quon"},
       "that the last exit cut off was undone from pre-restore-2026-01-01-000000: 2 database(s) put back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const auto data = home.data() / "Quonvelli";
    // Opens the store anew on each call. If it cannot be opened the list is empty, which neither
    // case expects.
    auto names = [&] {
      std::vector<std::string> out;
      auto db = Db::open(data / "companions.db", DbOptions{.read_only = true});
      if (!db) return out;
      auto st = db->prepare("SELECT name FROM companions ORDER BY name");
      while (st && st->step().value_or(false)) out.push_back(st->text(0));
      return out;
    };
    // Saves a companion under an empty id, so each call adds a new one. "Quon" is never saved
    // here, yet both cases expect it: it comes with the store.
    auto save = [](test::WsClient& settings, const char* name) {
      const Json saved = settings.call(
          "companion_save", {{"companion", {{"id", ""}, {"name", name}, {"color", "#A0B0C0"}, {"expression", "wink"}, {"theme", "fern"},
                                            {"instructions", ""}, {"notes", ""}, {"provider", "custom"},
                                            {"model", "m"}, {"computerUse", false}, {"codingTools", false}, {"mcpTools", false}}}});
      EXPECT_TRUE(saved.contains("ok")) << saved.dump();
    };
    std::string day;
    {
      test::RunningProgram child(home);
      ASSERT_TRUE(child.started());
      auto settings = child.connect("settings");
      ASSERT_TRUE(settings);
      save(*settings, "Kept");
      // Only the two stores the test reads: the restore puts back what the day holds.
      const Json backup = settings->call("backup_now", Json::object(), 20s);
      ASSERT_TRUE(backup.contains("ok")) << backup.dump();
      day = backup["ok"]["day"];
      // Saved after the backup, so the day holds "Kept" but not "Later". This name is what tells a
      // finished restore from an undone one.
      save(*settings, "Later");
      // The program has to be gone before the test changes its stores and folders directly.
      ASSERT_EQ(child.stop(), 0);
    }
    const fs::path folder = data / "backups" / day;
    std::vector<std::string> stores;
    // The other copies of the day are deleted, so exactly two stores are left to restore, which is
    // the number the log must name.
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".db" && e.path().filename() != "config-companions.db" &&
          e.path().filename() != "config-memory.db")
        fs::remove(e.path());
    for (const char* name : {"config-companions.db", "config-memory.db"}) stores.push_back(name);
    // The copies aside hold the state before the restore; the restore had begun when the exit
    // came, and one more change followed that only the undone restore takes back.
    const fs::path aside = data / "backups" / "pre-restore-2026-01-01-000000";
    fs::create_directories(aside);
    for (const auto& name : stores) {
      // Drops the prefix to find the live file: "config-companions.db" becomes "companions.db".
      auto live = Db::open(data / name.substr(std::string("config-").size()));
      ASSERT_TRUE(live);
      // VACUUM INTO writes one complete database, including changes that are still in the
      // write-ahead log; copying the file alone could miss those.
      ASSERT_TRUE(live->run("VACUUM INTO ?1", (aside / name).string()));
    }
    {
      auto live = Db::open(data / "companions.db");
      ASSERT_TRUE(live);
      // Now the live store holds "Kept", "Quon" and "Renamed". Neither case expects "Renamed", so
      // a start that left the store as it is would fail both.
      ASSERT_TRUE(live->run("UPDATE companions SET name='Renamed' WHERE name='Later'"));
    }
    // Without the day's folder the copies cannot be put back from it, which leaves the copies
    // aside as the only source.
    if (!c.day_kept) fs::remove_all(folder);
    // The record of the restore in progress: the day it came from, the folder of the copies aside
    // and the stores concerned. The next start reads it to decide how to go on, and removes it
    // when done.
    ASSERT_TRUE(write_file_atomic(data / "backups" / ".restore",
                                  OrderedJson{{"day", day}, {"aside", aside.filename().string()}, {"stores", stores}}
                                      .dump()));

    test::RunningProgram child(home);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(names(), c.companions);
    EXPECT_FALSE(fs::exists(data / "backups" / ".restore"));
    auto log = read_file(home.log());
    ASSERT_TRUE(log.ok());
    EXPECT_NE(log->find(fmt::format("ui  backup: the restore from {} {}", day, c.logged)), std::string::npos) << *log;
    EXPECT_EQ(child.stop(), 0);
  }
}

// A backup, or the copy a restore sets aside first, cut off by an exit: the half-made copy
// goes at the next start, and a finished copy moved aside for its replacement is put back
// where nothing took its place.
TEST(ProgramTest, WhatACutOffBackupLeftInTheBackupsFolderIsClearedAtTheNextStart) {
  Home home;
  const fs::path backups = home.data() / "Quonvelli" / "backups";
  // Makes a backup folder with a single file of plain text. The text is no database, so the
  // outcome can depend only on the folder's name, and it shows later which folder a copy came
  // from.
  auto leave = [&](const std::string& folder, const std::string& text) {
    fs::create_directories(backups / folder);
    std::ofstream(backups / folder / "config-memory.db") << text;
  };
  leave(".2026-01-02.partial", "half a copy");
  leave(".pre-restore-2026-01-01-000000.partial", "half a safety copy");
  // Nothing named 2026-01-03 stands beside it, so this copy has to get its name back.
  leave(".2026-01-03.old", "the only copy of the day");
  // Here the replacement below is in place, so the older copy is no longer needed and goes.
  leave(".2026-01-04.old", "the copy replaced");
  leave("2026-01-04", "the copy that replaced it");
  test::RunningProgram child(home);
  ASSERT_TRUE(child.started());
  std::vector<std::string> names;
  // Every entry is listed, also those whose names begin with a dot, so a leftover of any kind
  // fails the comparison.
  for (const auto& e : fs::directory_iterator(backups)) names.push_back(e.path().filename().string());
  // A directory gives its entries in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"2026-01-03", "2026-01-04"}));
  auto text = [&](const std::string& folder) {
    std::ifstream in(backups / folder / "config-memory.db");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The names alone would not tell whether the right copy was kept for each day, so the texts are
  // compared as well.
  EXPECT_EQ(text("2026-01-03"), "the only copy of the day");
  EXPECT_EQ(text("2026-01-04"), "the copy that replaced it");
  EXPECT_EQ(child.stop(), 0);
}

// Each listed key says where it is stored. This depends on the machine: without a usable Secret
// Service the program keeps keys in memory, and its log tells the test which text to expect.
TEST(ProgramTest, StoredKeysSayWhereTheKeysAreKept) {
  Home home;
  test::RunningProgram child(home);
  auto settings = test::WsClient::connect(child.port(), child.token("settings"));
  ASSERT_TRUE(settings.ok());
  ASSERT_TRUE((*settings)->call("secret_set", {{"key", "provider-openai"}, {"value", "sk-placed"}}).contains("ok"));
  const Json listed = (*settings)->call("stored_keys_list");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(listed["ok"].empty()) << listed.dump();
  auto log = read_file(home.log());
  ASSERT_TRUE(log.ok());
  const bool in_memory = log->find("Secrets are kept in memory for this run only.") != std::string::npos;
  for (const auto& line : listed["ok"])
    EXPECT_EQ(line["place"], in_memory ? "Memory for this run (not saved)" : "Secret Service") << line.dump();
  EXPECT_EQ(child.stop(), 0);
}

// A copy of the program with no hook program beside it: the log says the program started
// before it says where the hook program was looked for.
TEST(ProgramTest, TheStartIsLoggedBeforeWhatTheHookInstallFinds) {
  Home home;
  test::TempDir place;
  const fs::path copy = place / "quonvelli";
  std::error_code ec;
  // A hard link spares copying the binary, but it cannot cross file systems, so a real copy is the
  // fallback.
  fs::create_hard_link(test::build_path("quonvelli"), copy, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(test::build_path("quonvelli"), copy, ec);
  }
  ASSERT_FALSE(ec) << ec.message();
  // The shell runs the copy; the program path the launch appends is only its $0.
  test::ProgramLaunch launch{.prefix = {"/bin/sh", "-c", fmt::format("exec '{}'", copy.string())}};
  // With exec the program takes the place of the shell in the same process, so the stop below
  // reaches the program and not a shell around it.
  test::RunningProgram child(home, {}, -1, launch);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.stop(), 0);
  auto log = read_file(home.log());
  ASSERT_TRUE(log.ok());
  const auto started = log->find("--- Quonvelli 0.1.1 started ---");
  const auto missing = log->find("quonvelli-hook not found");
  // Both positions must be found before they are compared, since npos would otherwise count as a
  // very late one.
  ASSERT_NE(started, std::string::npos) << *log;
  ASSERT_NE(missing, std::string::npos) << *log;
  EXPECT_LT(started, missing) << *log;
}

// A page or a clipboard may wrap a paste in white space of any kind; what lies between is
// stored, and white space inside it still refuses the paste.
TEST(ProgramTest, APasteWrappedInAnyKindOfWhiteSpaceIsStored) {
  Home home;
  test::RunningProgram child(home);
  auto workspace = child.connect("workspace");
  ASSERT_TRUE(workspace);
  // The cases wrap the same data in ASCII white space, in no-break spaces and in Unicode
  // separators. The last one has a no-break space in the middle, which must not be dropped to make
  // the data readable.
  struct Case {
    const char* name;
    std::string data;
    bool stored;
  } cases[] = {
      {"ascii.txt", " \t\naGVsbG8=\r\n", true},
      {"nbsp.txt", "\u00a0aGVsbG8=\u00a0", true},
      {"separators.txt", "\u2028\u3000aGVsbG8=\u0085\u2029", true},
      {"inside.txt", "aGVs\u00a0bG8=", false},
  };
  for (const auto& c : cases) {
    const Json pasted = workspace->call("ingest_paste", {{"name", c.name}, {"dataBase64", c.data}});
    if (!c.stored) {
      EXPECT_EQ(pasted.value("error", ""), "That paste could not be read as a file.") << c.name;
      continue;
    }
    ASSERT_TRUE(pasted.contains("ok")) << c.name << ": " << pasted.dump();
    // Five bytes is the size of the decoded file; the encoded text has eight characters, and more
    // with the white space around it.
    EXPECT_EQ(pasted["ok"]["size"], 5) << c.name;
    EXPECT_EQ(read_file(pasted["ok"]["path"].get<std::string>()).value_or(""), "hello") << c.name;
  }
  EXPECT_EQ(child.stop(), 0);
}

}  // namespace
}  // namespace qv
