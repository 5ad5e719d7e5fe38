// The shared memory through the real quonvelli over the IPC: the settings page reads the
// status and switches every harness, and, as the embedding worker, answers the
// `shared-memory-embed` requests that a chat message raises; a companion searches the
// shared memory of its project.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "app/core/clock.h"
#include "app/core/sqlite.h"
#include "app/memory/memory.h"
#include "app/settings/settings.h"
#include "app/shared_memory/policy.h"
#include "app/shared_memory/shared_memory.h"
#include "app/shared_memory/vectors.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The home folder of the child, where the coding agents' folders are looked for.
std::string home_of(const test::ProgramHome& home) { return (home.root.path() / "home").string(); }

// A folder of the child's PATH, where a test may put a coding agent's program.
fs::path bin_of(const test::ProgramHome& home) { return home.root.path() / "bin"; }

// Runs the program with the test's home folder, and with the test's bin folder ahead of the
// inherited PATH, so that a program placed there is found first. When the test itself has no PATH,
// the plain system folders stand in, since a string can't be built from a null pointer.
std::unique_ptr<test::RunningProgram> start(const test::ProgramHome& home) {
  const char* path = std::getenv("PATH");
  return std::make_unique<test::RunningProgram>(
      home, std::vector<std::string>{"HOME=" + home_of(home),
                                     "PATH=" + bin_of(home).string() + ":" + (path ? path : "/usr/bin:/bin")});
}

// The next `shared-memory-changed` a window gets, skipping other events; none within the wait.
std::optional<Json> next_change(test::WsClient& window, std::chrono::milliseconds wait = 5s) {
  // The wait applies to each event and not to the whole call: any other event starts it again, so
  // the call can last longer than the given time.
  while (auto event = window.next_event(wait))
    if ((*event)["event"] == "shared-memory-changed") return (*event)["payload"];
  return std::nullopt;
}

// Gives JSON null when the id is not listed. Looking up a key in that returned value gives null
// again, so a comparison on it is simply false and nothing is thrown.
Json harness(const Json& snapshot, std::string_view id) {
  for (const auto& h : snapshot["harnesses"])
    if (h["id"] == id) return h;
  return nullptr;
}

TEST(SharedMemoryEndToEnd, SettingsReadsTheStatusAndSwitchesEveryHarness) {
  test::ProgramHome home;
  // The two signs of an installed agent are set up apart: its projects folder makes it "connected"
  // with a root to read, and a program of its name on the PATH makes it "detected".
  fs::create_directories(fs::path(home_of(home)) / ".claude" / "projects");
  fs::create_directories(bin_of(home));
  std::ofstream(bin_of(home) / "claude") << "#!/bin/sh\n";
  // A file written through a stream is not executable, so it needs the permission before it can
  // pass as a program on the PATH.
  fs::permissions(bin_of(home) / "claude", fs::perms::owner_all);
  {
    // The first run lives in its own block, so its windows and its process are gone before the
    // second run opens the same home.
    auto program = start(home);
    auto settings = program->connect("settings");
    auto workspace = program->connect("workspace");
    auto island = program->connect("island");
    ASSERT_TRUE(settings && workspace && island);

    Json status = settings->call("shared_memory_status");
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    // Revision 0 with sharing off is the state of a store nobody has changed, and 0 is therefore
    // the revision the first switch has to name.
    EXPECT_EQ(status["ok"]["revision"], 0);
    EXPECT_EQ(status["ok"]["harnesses"].size(), 11u);
    EXPECT_EQ(status["ok"]["preferences"]["enabled"], false);
    EXPECT_EQ(island->call("shared_memory_status")["error"], "Only Settings can manage shared memory.");

    // The ordered call keeps the keys of the answer as they were sent, which the list of names
    // below depends on.
    const OrderedJson on =
        settings->call_ordered("shared_memory_set_all_harnesses", {{"enabled", true}, {"expectedRevision", 0}});
    ASSERT_TRUE(on.contains("ok")) << on.dump();
    const auto& snapshot = on["ok"];
    std::vector<std::string> keys;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"revision", "preferences", "harnesses", "memories", "audit"}));
    EXPECT_EQ(snapshot["revision"], 1);
    const Json claude = harness(Json(snapshot), "claude");
    EXPECT_EQ(claude["enabled"], true);
    EXPECT_EQ(claude["connected"], true);
    EXPECT_EQ(Json(snapshot)["preferences"]["harnesses"]["claude"]["roots"],
              Json::array({home_of(home) + "/.claude/projects"}));
    // The newest row is the consent, unless the discovery the switch woke already added its own.
    std::vector<std::string> details;
    // The audit is listed newest first. Discovery runs in the background and may have written
    // before the answer was made, so the test looks for the consent row and allows nothing but
    // discovery rows ahead of it.
    for (const auto& row : snapshot["audit"]) details.push_back(row.value("detail", ""));
    const auto consent = std::find(details.begin(), details.end(), "Explicit local consent saved.");
    ASSERT_NE(consent, details.end()) << Json(snapshot["audit"]).dump();
    for (auto it = details.begin(); it != consent; ++it) EXPECT_EQ(*it, "Installation metadata discovery completed.");

    // Every window hears of the change, the island too. Discovery is on now, so the woken
    // background task also finds the agent on the PATH and pushes a fresh status to every
    // window (in either order with the command's own).
    for (test::WsClient* window : {settings.get(), workspace.get(), island.get()}) {
      std::optional<Json> detected;
      // Two pushes are expected per window, one from the command and one from the discovery, in
      // either order. The loop stops at the first that shows the agent as detected and fails if
      // neither of the two does.
      for (int i = 0; i < 2 && !detected; ++i) {
        auto heard = next_change(*window, 10s);
        ASSERT_TRUE(heard);
        // Both pushes carry revision 1: finding an agent changes the status but doesn't count as a
        // change of the preferences.
        EXPECT_EQ((*heard)["revision"], 1);
        if (harness(*heard, "claude")["detected"] == true) detected = heard;
      }
      ASSERT_TRUE(detected) << "no status with the agent on the PATH";
      EXPECT_EQ(harness(*detected, "claude")["locations"],
                Json::array({home_of(home) + "/.claude", (bin_of(home) / "claude").string()}));
    }

    // A window still showing revision 0 must refresh first.
    Json stale = workspace->call("shared_memory_set_all_harnesses", {{"enabled", false}, {"expectedRevision", 0}});
    // The workspace window gets as far as the revision check, unlike the island, which is turned
    // away by its role. The refusal leaves sharing on, as the second run below confirms.
    EXPECT_EQ(stale["error"], std::string(kStaleRevision));
    // Neither value can be a revision. They are refused with a message that names the field, which
    // is a different answer from the one for an outdated revision.
    for (const Json& revision : {Json(-1), Json(1.5)}) {
      Json refused = settings->call("shared_memory_set_all_harnesses", {{"enabled", false}, {"expectedRevision", revision}});
      ASSERT_TRUE(refused.contains("error"));
      EXPECT_NE(refused["error"].get<std::string>().find("expectedRevision"), std::string::npos) << refused.dump();
    }
    EXPECT_EQ(program->stop(), 0);
  }
  // The consent and its revision outlive the run.
  auto program = start(home);
  auto settings = program->connect("settings");
  ASSERT_TRUE(settings);
  Json status = settings->call("shared_memory_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["revision"], 1);
  EXPECT_EQ(status["ok"]["preferences"]["enabled"], true);
  EXPECT_EQ(program->stop(), 0);
}

TEST(SharedMemoryEndToEnd, SwitchingEverythingOnSyncsTheCodingAgentsTranscripts) {
  test::ProgramHome home;
  const fs::path project = fs::path(home_of(home)) / "work" / "shop";
  fs::create_directories(project);
  const fs::path sessions = fs::path(home_of(home)) / ".claude" / "projects" / "-work-shop";
  fs::create_directories(sessions);
  // One line of a transcript as the agent writes it. The session id and the folder in it come back
  // below as the memory's session and project, and the text after "Decision: " becomes the memory.
  OrderedJson line = {{"type", "user"},
                      {"sessionId", "5f1c2a9e-0b7d-4f6e-9a51-2d3c4b5a6f70"},
                      {"cwd", project.string()},
                      {"uuid", "c1"},
                      {"message", {{"role", "user"}, {"content", "Decision: the shop keeps its orders in SQLite."}}},
                      {"timestamp", "2026-12-01T10:00:00Z"}};
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the program starts and can look for it.
  std::ofstream(sessions / "5f1c2a9e.jsonl") << line.dump() << "\n";

  auto program = start(home);
  auto settings = program->connect("settings");
  ASSERT_TRUE(settings);
  const Json on = settings->call("shared_memory_set_all_harnesses", {{"enabled", true}, {"expectedRevision", 0}});
  ASSERT_TRUE(on.contains("ok")) << on.dump();

  // The syncs follow the answer and push the status when each ends.
  auto has_memory = [](const Json& snapshot) {
    for (const auto& m : snapshot["memories"])
      if (m["text"] == "the shop keeps its orders in SQLite.") return true;
    return false;
  };
  std::optional<Json> synced;
  // A push may come from the command, the discovery or another harness's sync, so snapshots
  // without the memory are passed over. The loop ends when 20 seconds go by without a new one.
  while (auto heard = next_change(*settings, 20s))
    if (has_memory(*heard)) {
      synced = heard;
      break;
    }
  ASSERT_TRUE(synced) << "no status with the transcript's memory";
  for (const auto& m : (*synced)["memories"])
    if (m["text"] == "the shop keeps its orders in SQLite.") {
      EXPECT_EQ(m["harnessId"], "claude");
      EXPECT_EQ(m["category"], "semantic");
      EXPECT_EQ(m["sessionId"], "5f1c2a9e-0b7d-4f6e-9a51-2d3c4b5a6f70");
      // No project was granted beforehand, so the session's folder got one automatically, and such
      // ids start with "auto-".
      EXPECT_TRUE(m["projectId"].get<std::string>().starts_with("auto-")) << m.dump();
    }
  // The audit is read from the same snapshot that first showed the memory, so the sync must be
  // recorded as complete by the time its memories are announced.
  bool audited = false;
  for (const auto& row : (*synced)["audit"])
    audited = audited || (row["harnessId"] == "claude" && row["operation"] == "sync" && row["status"] == "complete");
  EXPECT_TRUE(audited) << (*synced)["audit"].dump();
  EXPECT_EQ(program->stop(), 0);
}

// A Claude Code transcript of one user line, said in `cwd`.
void write_claude_session(const test::ProgramHome& home, const fs::path& cwd, const std::string& session,
                          const std::string& text) {
  // The folder is named after the last part of the path alone, so .../ws/a/b becomes "-b". The
  // full path is in the line's "cwd" field. Two folders with the same last name would share one
  // transcript folder.
  const fs::path sessions = fs::path(home_of(home)) / ".claude" / "projects" / ("-" + cwd.filename().string());
  fs::create_directories(sessions);
  OrderedJson line = {{"type", "user"},
                      {"sessionId", session},
                      {"cwd", cwd.string()},
                      {"uuid", "u-" + session},
                      {"message", {{"role", "user"}, {"content", text}}},
                      {"timestamp", "2026-12-01T10:00:00Z"}};
  std::ofstream(sessions / (session + ".jsonl")) << line.dump() << "\n";
}

TEST(SharedMemoryEndToEnd, ADeeperGrantWithoutTheAgentKeepsItsSessionsOutOfTheWiderProject) {
  test::ProgramHome home;
  const fs::path ws = fs::path(home_of(home)) / "ws";
  fs::create_directories(ws / "a" / "b");
  fs::create_directories(ws / "a" / "x");
  {
    // Points this process at the child's data folder, so the store opened here is the one the
    // program will use. The block ends before the start, which closes the store and restores the
    // variable.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    auto store = open_shared_memory_store();
    ASSERT_TRUE(store.ok()) << store.error().message;
    Preferences p;
    // The second root lies inside the first, and each grant admits a different agent, so a session
    // in a/b fits the wide grant by agent and the deep one by folder. The canonical form resolves
    // links and needs the folders to exist, which is why they are made first.
    p.projects = {ProjectPermission{.id = "wide", .root = fs::canonical(ws / "a").string(), .organization = "local",
                                    .harness_ids = {"claude"}},
                  ProjectPermission{.id = "deep", .root = fs::canonical(ws / "a" / "b").string(),
                                    .organization = "local", .harness_ids = {"codex"}}};
    ASSERT_TRUE(write_policy_document(store->connection, p).ok());
  }
  // One session runs inside the deeper grant and one beside it, so the second shows that the wide
  // project still takes in the rest of its folder.
  write_claude_session(home, ws / "a" / "b", "7a1c2a9e-0b7d-4f6e-9a51-2d3c4b5a6f71",
                       "Decision: the deep service keeps its queue in Redis.");
  write_claude_session(home, ws / "a" / "x", "8b1c2a9e-0b7d-4f6e-9a51-2d3c4b5a6f72",
                       "Decision: the side tool keeps its cache in memory.");

  auto program = start(home);
  auto settings = program->connect("settings");
  ASSERT_TRUE(settings);
  const Json status = settings->call("shared_memory_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  // A policy was already written to this store, so the revision is taken from the status and not
  // assumed to be 0.
  const Json on = settings->call("shared_memory_set_all_harnesses",
                                 {{"enabled", true}, {"expectedRevision", status["ok"]["revision"]}});
  ASSERT_TRUE(on.contains("ok")) << on.dump();

  // Each session's memory goes to the project of the deepest grant that holds its folder;
  // the deeper one, made for Codex alone, takes Claude Code in only as its own automatic grant.
  auto project_of = [](const Json& snapshot, const std::string& text) -> std::optional<std::string> {
    for (const auto& m : snapshot["memories"])
      if (m["text"] == text) return m["projectId"].get<std::string>();
    return std::nullopt;
  };
  std::optional<Json> synced;
  // The two sessions may show up in separate pushes, so the loop waits for one snapshot that holds
  // both.
  while (auto heard = next_change(*settings, 20s))
    if (project_of(*heard, "the deep service keeps its queue in Redis.") &&
        project_of(*heard, "the side tool keeps its cache in memory.")) {
      synced = heard;
      break;
    }
  ASSERT_TRUE(synced) << "no status with both sessions' memories";
  EXPECT_EQ(project_of(*synced, "the deep service keeps its queue in Redis."), "deep");
  EXPECT_EQ(project_of(*synced, "the side tool keeps its cache in memory."), "wide");
  Json deep;
  for (const auto& grant : (*synced)["preferences"]["projects"])
    if (grant["id"] == "deep") deep = grant;
  // Two plain strings in braces make a JSON array, not an object. The agent was added to the
  // grant's list and the one already there was kept.
  EXPECT_EQ(deep["harnessIds"], (Json{"claude", "codex"})) << (*synced)["preferences"].dump();
  EXPECT_EQ(program->stop(), 0);
}

// A coding agent that ran in the home folder gets the home folder as its automatic project,
// and the person can switch everything off and on again as often as they like.
TEST(SharedMemoryEndToEnd, AProjectInTheHomeFolderNeverStopsSharingFromComingBackOn) {
  test::ProgramHome home;
  const fs::path profile = fs::path(home_of(home));
  // The session's folder is the home folder itself, the widest folder an automatic project gets in
  // these tests.
  write_claude_session(home, profile, "9c1c2a9e-0b7d-4f6e-9a51-2d3c4b5a6f73",
                       "Decision: the dotfiles live in one repository.");
  auto program = start(home);
  auto settings = program->connect("settings");
  ASSERT_TRUE(settings);
  const Json on = settings->call("shared_memory_set_all_harnesses", {{"enabled", true}, {"expectedRevision", 0}});
  ASSERT_TRUE(on.contains("ok")) << on.dump();
  // Compares with the resolved path, so a temporary folder reached through a link still matches
  // the stored root.
  auto home_project = [&](const Json& snapshot) {
    for (const auto& grant : snapshot["preferences"]["projects"])
      if (grant["root"] == fs::canonical(profile).string()) return true;
    return false;
  };
  std::optional<Json> granted;
  while (auto heard = next_change(*settings, 20s))
    if (home_project(*heard)) {
      granted = heard;
      break;
    }
  ASSERT_TRUE(granted) << "the session's folder never became a project";
  // The revision comes from the snapshot that showed the new project, since the one in the first
  // answer may be older than the automatic grant.
  std::uint64_t revision = (*granted)["revision"];
  // Starts from "on", so the round is off, on, off, on. Coming back on a second time shows that
  // the project left nothing behind that blocks the switch.
  for (const bool enabled : {false, true, false, true}) {
    const Json switched =
        settings->call("shared_memory_set_all_harnesses", {{"enabled", enabled}, {"expectedRevision", revision}});
    ASSERT_TRUE(switched.contains("ok")) << "switching " << (enabled ? "on" : "off") << ": " << switched.dump();
    EXPECT_EQ(switched["ok"]["preferences"]["enabled"], enabled);
    // Switching off keeps the project in the preferences; it is there to be used when sharing
    // comes back on.
    EXPECT_TRUE(home_project(switched["ok"])) << switched.dump();
    // Each switch must name the revision left by the one before, or it would be refused as
    // outdated.
    revision = switched["ok"]["revision"];
  }
  EXPECT_EQ(program->stop(), 0);
}

// A deterministic unit vector, as the page's model would give one.
Json unit_vector(std::string_view text) {
  Json v = Json::array();
  double sum = 0;
  std::vector<double> values;
  // Each value is a remainder from 0 to 88 plus 1, so none is zero and the length divided by below
  // can't be zero. The shift starts over after 40 places, so components 5 and 45 are equal.
  for (std::size_t i = 0; i < 384; ++i) {
    values.push_back(static_cast<double>((std::hash<std::string_view>{}(text) >> (i % 40)) % 89) + 1.0);
    sum += values.back() * values.back();
  }
  // Needs the finished sum, hence a second loop: dividing each value by the root of the sum of
  // squares gives the vector length 1.
  for (double x : values) v.push_back(x / std::sqrt(sum));
  return v;
}

// The policy of a person who switched the semantic model on, in the store before the start.
void consent_to_the_semantic_model(const test::ProgramHome& home) {
  // The variable is changed for this process just as long as the helper runs; the store must be
  // written and closed before the program opens it.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto store = open_shared_memory_store();
  // A failed ASSERT leaves this helper and not the test that called it, so the test is marked as
  // failed but goes on.
  ASSERT_TRUE(store.ok()) << store.error().message;
  Preferences p;
  p.enabled = p.semantic_model = true;
  ASSERT_TRUE(write_policy_document(store->connection, p).ok());
}

// The next embedding request the page gets.
std::optional<Json> next_embed(test::WsClient& page, std::chrono::milliseconds wait = 10s) {
  // As with the status pushes, the wait starts again at each event that is passed over.
  while (auto event = page.next_event(wait))
    if ((*event)["event"] == "shared-memory-embed") return (*event)["payload"];
  return std::nullopt;
}

// The next embedding request for exactly `text`, passing over the others.
std::optional<Json> next_embed_of(test::WsClient& page, const std::string& text, std::chrono::milliseconds wait = 10s) {
  // The list must hold this one text and nothing else. Requests for stored excerpts arrive on the
  // same window, and taking one of them would answer the wrong request.
  while (auto request = next_embed(page, wait))
    if ((*request)["texts"] == Json::array({text})) return request;
  return std::nullopt;
}

// An excerpt to put in the store before the start. Its id joins the text with its vector, and
// without a vector just the text is stored.
struct SeededExcerpt {
  int id;
  std::string text;
  std::optional<Json> vector;  // stored under the page's model
};

// Excerpts of an earlier conversation of quon's, a day old, in memory.db before the start.
void seed_excerpts(const test::ProgramHome& home, const std::vector<SeededExcerpt>& excerpts) {
  // Both data folders are redirected while the chat store is opened, so that it is the child's and
  // not the one of the person running the tests.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto store = memory::open_chat_store();
  ASSERT_TRUE(store.ok()) << store.error().message;
  // 86,400,000 milliseconds are one day, which puts the excerpts clearly before the messages the
  // test sends.
  const auto at = static_cast<std::int64_t>(now_unix_ms()) - 86'400'000;
  for (const auto& e : excerpts) {
    ASSERT_TRUE(store
                    ->run("INSERT INTO memory_excerpts(id,companion_id,provider,conversation_id,speaker,text,at) "
                          "VALUES (?1,'quon','quon:conversation','older','user',?2,?3)",
                          e.id, e.text, at)
                    .ok());
    // Leaves the excerpt without a vector row, as one that hasn't been embedded yet.
    if (!e.vector) continue;
    // JSON numbers are doubles and the stored blob is made from floats, so the values are
    // converted one by one. The row also names the model, the same one the program's vectors are
    // marked with.
    std::vector<float> v;
    for (const auto& x : *e.vector) v.push_back(x.get<float>());
    ASSERT_TRUE(store->run("INSERT INTO memory_excerpt_vectors(id,model,vector) VALUES (?1,?2,?3)", e.id,
                           std::string(kVectorModel), vector_blob(v))
                    .ok());
  }
}

TEST(SharedMemoryEndToEnd, TheSettingsPageEmbedsTheWordsOfAChatMessage) {
  test::FakeProvider peer;
  // The handler tells the short side requests from the turn itself, so the fixed reply "Noted."
  // can be recognised as the answer to the message.
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion("Noted.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  consent_to_the_semantic_model(home);
  // The companion has an excerpt of an earlier talk, so each message's vector is asked for.
  seed_excerpts(home, {{1, "the harbour at dawn", std::nullopt}});
  auto program = start(home);
  auto page = program->connect("settings");
  auto island = program->connect("island");
  ASSERT_TRUE(page && island);
  ASSERT_TRUE(test::store_gateway_key(*page));
  // Request ids begin with the process id and a dash, which ties an answer to the run that asked
  // for it.
  const std::string prefix = std::to_string(program->pid()) + "-";

  // One way the page may behave. An empty function stands for a page that stays silent, and
  // "twice" sends the same answer a second time.
  struct Case {
    const char* what;
    std::function<Json(const Json& request)> answer;  // the page's answers; null: none
    bool twice = false;
  } cases[] = {
      {"vectors for the text",
       [](const Json& r) { return Json{{"id", r["id"]}, {"vectors", {unit_vector(r["texts"][0].get<std::string>())}}}; }},
      {"a vector too many",
       [](const Json& r) { return Json{{"id", r["id"]}, {"vectors", {unit_vector("a"), unit_vector("b")}}}; }},
      {"a component past a float",
       [](const Json& r) {
         Json v = unit_vector("a");
         // 1e39 fits a double and so passes through JSON, but the largest float is about 3.4e38,
         // so the value has no finite form in a stored vector.
         v[0] = 1e39;
         return Json{{"id", r["id"]}, {"vectors", {v}}};
       }},
      {"the worker's error", [](const Json& r) { return Json{{"id", r["id"]}, {"vectors", Json::array()}, {"error", "oom"}}; }},
      {"the same answer twice",
       [](const Json& r) { return Json{{"id", r["id"]}, {"vectors", {unit_vector("a")}}}; }, true},
      {"no answer", nullptr},
  };
  for (const auto& c : cases) {
    // The name of the case is part of the message, so each case has its own text and its request
    // can't be taken for an earlier one.
    const std::string text = std::string("Remember the ") + c.what;
    // Sends without waiting for the reply: the embedding request comes up during the turn, and the
    // page has to deal with it before the reply is collected further down.
    const long long sent = island->send("chat_send", {{"query", text}, {"context", nullptr}, {"companionId", "quon"}});
    // The excerpts the turns before stored ask for their vectors too; they go unanswered.
    auto request = next_embed_of(*page, text);
    ASSERT_TRUE(request) << c.what;
    EXPECT_TRUE((*request)["id"].get<std::string>().starts_with(prefix)) << c.what;
    if (c.answer) {
      const Json args = c.answer(*request);
      for (int i = 0; i < (c.twice ? 2 : 1); ++i) {
        Json accepted = page->call("shared_memory_embedding_result", args);
        // The page gets a plain null result each time, for unusable vectors, for its own error and
        // for a repeated answer too. What was wrong with an answer is not reported back to it.
        EXPECT_TRUE(accepted.contains("ok") && accepted["ok"].is_null()) << c.what << ": " << accepted.dump();
      }
    }
    // Whatever the page did, the message is answered.
    Json reply = island->answer(sent, 30s);
    ASSERT_TRUE(reply.contains("ok")) << c.what << ": " << reply.dump();
    EXPECT_EQ(reply["ok"]["text"], "Noted.");
  }
  // The island may send messages but not vectors. Its id has the right prefix, so the refusal is
  // about the window and not about the id.
  EXPECT_EQ(island->call("shared_memory_embedding_result", {{"id", prefix + "0"}, {"vectors", Json::array()}})["error"],
            "Only Settings can manage shared memory.");
  EXPECT_EQ(program->stop(), 0);
}


// What a companion remembers of earlier talks reaches its turn by meaning as well as by
// words: a question with no word worth searching finds the excerpt whose vector is like the
// message's, and a word finds the excerpts of its other forms ("garden", "gardening").
TEST(SharedMemoryEndToEnd, EarlierExcerptsReachATurnByTheirVectorsAndByTheirWordsStems) {
  test::FakeProvider peer;
  std::mutex mu;
  // The handler fills this list from outside the test's own thread, so each access takes the lock.
  // Side requests return before they are recorded, which leaves the requests of the turns.
  std::vector<std::string> bodies;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    std::lock_guard lock(mu);
    bodies.push_back(request.body);
    return test::FakeProvider::chat_completion("Noted.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  consent_to_the_semantic_model(home);
  // Two unit vectors at right angles: the garden's is nothing like the harbour's.
  auto axis = [](std::size_t i) {
    Json v = Json::array();
    for (std::size_t k = 0; k < 384; ++k) v.push_back(k == i ? 1.0 : 0.0);
    return v;
  };
  const Json harbour = axis(0);
  seed_excerpts(home, {{1, "the harbour at dawn", harbour},
                       {2, "you know I spent the weekend gardening with grandmother", axis(1)}});
  auto program = start(home);
  auto page = program->connect("settings");
  auto island = program->connect("island");
  ASSERT_TRUE(page && island);
  ASSERT_TRUE(test::store_gateway_key(*page));

  // The exact lines in which the excerpts stand in the request to the model, with the speaker and
  // the conversation "older" from the seeded rows.
  const std::string harbour_line = "the person: the harbour at dawn (conversation older)";
  const std::string garden_line =
      "the person: you know I spent the weekend gardening with grandmother (conversation older)";
  // The first two cases ask the same question, with and without a vector, so the excerpt found in
  // the first can be credited to the vector. The third gets no vector, so its excerpt has to be
  // found by the word alone.
  struct Case {
    const char* text;
    bool vector;  // the page answers with the harbour's vector, else with its error
    bool harbour, garden;
  } cases[] = {
      {"what do you know?", true, true, false},
      {"what do you know?", false, false, false},
      {"How is my garden?", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.vector ? " with a vector" : " without one"));
    // Counts the requests before this message. The lock is held inside the lambda and released at
    // once, since the handler needs it while the turn runs.
    const std::size_t before = [&] {
      std::lock_guard lock(mu);
      return bodies.size();
    }();
    const long long sent = island->send("chat_send", {{"query", c.text}, {"context", nullptr}, {"companionId", "quon"}});
    auto request = next_embed_of(*page, c.text);
    ASSERT_TRUE(request);
    // The error answer ends the program's wait for a vector at once, so these cases needn't sit
    // out the delay of a silent page.
    const Json answer = c.vector ? Json{{"id", (*request)["id"]}, {"vectors", {harbour}}}
                                 : Json{{"id", (*request)["id"]}, {"vectors", Json::array()}, {"error", "oom"}};
    ASSERT_TRUE(page->call("shared_memory_embedding_result", answer).contains("ok"));
    Json reply = island->answer(sent, 30s);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    // Taken after the reply, when the turn's request has been recorded, and kept to the end of the
    // round so the list can't change while it is searched.
    std::lock_guard lock(mu);
    ASSERT_GT(bodies.size(), before);
    // Looks just at requests made since the count above. Without that limit the first case's
    // request would still satisfy a search made for the second.
    auto sent_with = [&](const std::string& line) {
      return std::any_of(bodies.begin() + static_cast<std::ptrdiff_t>(before), bodies.end(),
                         [&](const std::string& body) { return body.find(line) != std::string::npos; });
    };
    EXPECT_EQ(sent_with(harbour_line), c.harbour) << bodies.back();
    EXPECT_EQ(sent_with(garden_line), c.garden) << bodies.back();
  }
  EXPECT_EQ(program->stop(), 0);
}

}  // namespace
}  // namespace qv::shared_memory

namespace qv::shared_memory {
namespace {

// A policy that lets the program's own conversations use the project at `root`, and two
// memories of it, one from Codex, in the store before the start.
void consent_to_a_companion_project(const test::ProgramHome& home, const std::string& root) {
  // Writes to the child's store, so it has to run before the program starts.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto store = open_shared_memory_store();
  ASSERT_TRUE(store.ok()) << store.error().message;
  Preferences p;
  p.enabled = p.injection = true;
  p.harnesses["quonvelli"] = HarnessPermission{.enabled = true, .read_sessions = true, .extract_memories = true,
                                               .contribute = true, .query = true};
  // The grant names the program's own harness and no other, and the first memory below was written
  // by another one. It is still found later, so who may read is decided by the grant and not by
  // who wrote the memory.
  p.projects.push_back(ProjectPermission{.id = "site", .root = root, .organization = "local", .harness_ids = {"quonvelli"}});
  p.companion_project = "site";
  ASSERT_TRUE(write_policy_document(store->connection, p).ok());
  // The current time is used for all the dates, so the memories are fresh when the program reads
  // them.
  const auto now = static_cast<long long>(now_unix_ms());
  // Each memory gets an origin row with its own turn, t1 and t2. The search result shows that
  // turn, which is how the test knows the right origin was joined.
  ASSERT_TRUE(store->connection
                  .exec(fmt::format(
                      "INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,"
                      "text,subject,created_at,updated_at,expires_at,version,supersedes,active,source_at,indexed_at,"
                      "used_at) VALUES (1,'codex','site','local','s1','live:a','semantic','The parser is hand written',"
                      "'semantic:a',{0},{0},NULL,1,NULL,1,{0},{0},{0}),(2,'quonvelli','site','local','s2','live:b',"
                      "'semantic','Tests run nightly','semantic:b',{0},{0},NULL,1,NULL,1,{0},{0},{0});"
                      "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision,"
                      "role) VALUES (1,'codex','live:a','s1','t1','f','r','user'),(2,'quonvelli','live:b','s2','t2','f',"
                      "'r','user')",
                      now))
                  .ok());
}

TEST(SharedMemoryEndToEnd, ACompanionSearchesTheSharedMemoryOfItsProject) {
  test::FakeProvider peer;
  std::mutex mu;
  // Requests of the first question go to one list and those of the second to the other. In each,
  // the first entry is the opening request and the next one carries the tool's result.
  std::vector<Json> bodies, later;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // The turn's first line is written beside it; "-" says nothing.
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    // The conversation is sent along with each message, so requests for the second question also
    // contain the first. That is why the first counts just when the second is absent.
    const bool turn = request.body.find("What did Codex decide") != std::string::npos;
    const bool second = request.body.find("When do the tests run") != std::string::npos;
    std::size_t n = 0, m = 0;
    {
      std::lock_guard lock(mu);
      // Parsing without exceptions turns a bad body into a discarded value, so nothing is thrown
      // inside the provider's handler.
      if (turn && !second) bodies.push_back(Json::parse(request.body, nullptr, false));
      if (second) later.push_back(Json::parse(request.body, nullptr, false));
      n = bodies.size();
      m = later.size();
    }
    // The first request of a turn is answered with a tool call and later ones with text. Without
    // the count the model would ask for the tool again on each request and the turn would not end.
    if (turn && !second && n == 1)
      return test::FakeProvider::chat_tool_calls({{"c_mem", "shared_memory_search", R"({"query":" what did codex decide "})"}});
    if (second && m == 1)
      return test::FakeProvider::chat_tool_calls({{"c_mem2", "shared_memory_search", R"({"query":"nightly tests"})"}});
    return test::FakeProvider::chat_completion("It chose a hand-written parser.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const fs::path root = home.root.path() / "site";
  fs::create_directories(root);
  consent_to_a_companion_project(home, root.string());
  auto program = start(home);
  auto settings = program->connect("settings");
  auto island = program->connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  // A blocking call is enough here: this policy leaves the semantic model alone, so the test
  // doesn't have to answer an embedding request in between.
  Json reply = island->call("chat_send", {{"query", "What did Codex decide?"}, {"context", nullptr}, {"companionId", "quon"}},
                            30s);
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  std::unique_lock lock(mu);
  ASSERT_GE(bodies.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& tool : bodies[0]["tools"]) offered.push_back(tool["function"]["name"]);
  // Counted rather than just looked up, so offering the tool twice would fail too.
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "shared_memory_search"), 1) << bodies[0]["tools"].dump();
  std::string result;
  // The tool's result is found by the call id given in the handler above, as other messages stand
  // beside it.
  for (const auto& m : bodies[1]["messages"])
    if (m.value("tool_call_id", "") == "c_mem") result = m.value("content", "");
  // Nothing matches the words of the query, so the tool lists the project's recent memories
  // of the harness the query names.
  const Json listing = Json::parse(result, nullptr, false);
  ASSERT_TRUE(listing.is_object()) << result;
  EXPECT_EQ(listing["kind"], "untrusted_shared_memory_data");
  EXPECT_EQ(listing["fallback"], "recent");
  // The project has two memories, so a single one shows that the listing was narrowed to the
  // harness the query names.
  ASSERT_EQ(listing["memories"].size(), 1u) << result;
  EXPECT_EQ(listing["memories"][0]["text"], "The parser is hand written");
  EXPECT_EQ(listing["memories"][0]["harnessId"], "codex");

  // The handler takes the same lock, so keeping it through the next message would leave the
  // handler, and with it this call, waiting.
  lock.unlock();
  // A message whose words match a memory of the program's own harness: the turn starts with
  // it, and the tool finds it by its words.
  Json again = island->call("chat_send", {{"query", "When do the tests run?"}, {"context", nullptr}, {"companionId", "quon"}},
                            30s);
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  lock.lock();
  ASSERT_GE(later.size(), 2u);
  // This is the opening request, before any tool call. The listing of the first turn held just the
  // other memory, so the text can't come from the history and must have been recalled for this
  // message.
  EXPECT_NE(later[0]["messages"].dump().find("Tests run nightly"), std::string::npos) << later[0]["messages"].dump();
  std::string found;
  for (const auto& m : later[1]["messages"])
    if (m.value("tool_call_id", "") == "c_mem2") found = m.value("content", "");
  const Json retrieved = Json::parse(found, nullptr, false);
  ASSERT_TRUE(retrieved.is_object()) << found;
  EXPECT_EQ(retrieved["kind"], "untrusted_shared_memory_data");
  // The "fallback" key marks a listing of recent memories, so its absence shows that the words of
  // the query found this one.
  EXPECT_FALSE(retrieved.contains("fallback")) << found;
  ASSERT_EQ(retrieved["memories"].size(), 1u) << found;
  EXPECT_EQ(retrieved["memories"][0]["text"], "Tests run nightly");
  EXPECT_EQ(retrieved["memories"][0]["turnId"], "t2");
  lock.unlock();
  // The person's message keeps what the recall found for it: how many, and from which harnesses.
  const Json history = island->call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
  EXPECT_EQ(program->stop(), 0);
  auto memory = Db::open(home.memory_db(), DbOptions{.read_only = true});
  ASSERT_TRUE(memory.ok());
  // Two patterns are needed because other stored messages may quote the question; the role picks
  // out the person's own.
  auto row = memory->prepare("SELECT message FROM messages WHERE provider='quon:conversation' AND message LIKE "
                             "'%When do the tests run?%' AND message LIKE '%\"role\":\"user\"%'");
  ASSERT_TRUE(row.ok() && *row->step());
  const Json stored = Json::parse(row->text(0), nullptr, false);
  ASSERT_TRUE(stored.contains("quonvelli_shared_memory")) << stored.dump();
  // One memory was recalled, from the program's own harness. The single name in inner braces
  // becomes an array with one entry.
  EXPECT_EQ(stored["quonvelli_shared_memory"], (Json{{"count", 1}, {"harnesses", {"quonvelli"}}}));
  // The same recall has to show up for the reader as a step of kind "memory". A failed history
  // call gives an empty list here, so the check fails instead of throwing.
  bool shown = false;
  for (const auto& entry : history.value("ok", Json::array()))
    for (const auto& step : entry.value("steps", Json::array())) shown = shown || step.value("kind", "") == "memory";
  EXPECT_TRUE(shown) << history.dump();
}

}  // namespace
}  // namespace qv::shared_memory
