// Coding agents' hook events: which prompts are noted for capture, and which folders a
// harness may use.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/async/runtime.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/hooks.h"
#include "tests/shared_memory/fixture.h"

namespace qv::shared_memory::testing {
namespace {

namespace fs = std::filesystem;

// Gives claude a grant for one project, "work", with capture and injection on; "elsewhere" exists
// but belongs to no project. The store is declared before the runtime opened from it, and the
// async threads come last, so they are destroyed before the runtime their coroutines use.
class Hooks : public ::testing::Test {
 protected:
  Hooks() : runtime(h.open()) {
    // The folders must exist before the preferences are edited, because fs::canonical throws on a
    // missing path.
    fs::create_directories(work / "deep" / "src");
    fs::create_directories(h.home.path() / "elsewhere");
    edit_preferences(runtime, [&](Preferences& p) {
      p.enabled = p.extraction = p.injection = true;
      p.harnesses["claude"] = HarnessPermission{.enabled = true, .read_sessions = true, .extract_memories = true,
                                                .contribute = true, .query = true, .roots = {}};
      p.projects = {{.id = "w", .root = fs::canonical(work).string(), .organization = "local",
                     .harness_ids = {"claude"}, .share_with = {}}};
    });
  }
  // Runs the hook coroutine on the async executor and blocks until it ends, so each event has
  // taken full effect before the next line checks the runtime. An exception inside the coroutine
  // is rethrown by get(). The result is the context to hand back to the agent, if there is one.
  std::optional<std::string> send(Json event) {
    return asio::co_spawn(async.executor(), shared_memory_harness_turn(runtime, async, std::move(event)),
                          asio::use_future)
        .get();
  }
  // An empty cwd stands for work/deep, a folder below the granted root. An event without any
  // folder therefore has to be built by hand.
  Json prompt(std::string session, std::string text, fs::path cwd = {}) {
    return Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", session}, {"prompt", text},
                {"cwd", (cwd.empty() ? work / "deep" : cwd).string()}};
  }

  StoreHome h;
  fs::path work = h.home.path() / "work";
  Runtime runtime;
  AsyncRuntime async{1, 1};
};

TEST_F(Hooks, APromptInAGrantedProjectIsNotedUntilItsTurnEnds) {
  send(prompt("s1", "first"));
  send(prompt("s1", "second"));
  // Notes are kept by harness and session: the second prompt of s1 replaces the first instead of
  // adding to the count. The event names no harness, and the note is found under "claude".
  ASSERT_EQ(runtime.pending_turns(), 1u);
  auto noted = runtime.take_turn("claude", "s1");
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->prompt, "second");
  EXPECT_EQ(noted->folder, (work / "deep").string());

  send(prompt("s2", "x"));
  // The count of zero also shows that take_turn removed the note of s1, not just read it.
  send(Json{{"hook_event_name", "SessionEnd"}, {"session_id", "s2"}});
  EXPECT_EQ(runtime.pending_turns(), 0u);
  send(prompt("s3", "x"));
  send(Json{{"hook_event_name", "Stop"}, {"session_id", "s3"}, {"last_assistant_message", "done"}});
  EXPECT_EQ(runtime.pending_turns(), 0u);
}

TEST_F(Hooks, EventsThatAreNotForTheSharedMemoryLeaveNoNote) {
  // Each row departs from an accepted prompt in one respect or is another kind of event. The count
  // is checked after each send, so a failure names the row that left a note.
  struct Case {
    const char* what;
    Json event;
  } cases[] = {
      {"the program's own agent", [&] { Json e = prompt("a", "x"); e["quonvelli_agent"] = true; return e; }()},
      {"another harness", [&] { Json e = prompt("b", "x"); e["quonvelli_harness"] = "cursor"; return e; }()},
      {"outside every project", prompt("c", "x", h.home.path() / "elsewhere")},
      {"a folder with ..", prompt("d", "x", work / "deep" / ".." / "deep")},
      {"a secret in the prompt", prompt("e", "my PASSWORD: hunter2")},
      {"no session", prompt("", "x")},
      {"no folder", Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", "f"}, {"prompt", "x"}}},
      {"another event", Json{{"hook_event_name", "PreToolUse"}, {"session_id", "g"}}},
  };
  for (const auto& c : cases) {
    send(c.event);
    EXPECT_EQ(runtime.pending_turns(), 0u) << c.what;
  }
  // The folder is granted, but only to claude. Naming codex in the event shows that the grant is
  // looked up for the harness the event names, not for the folder alone.
  Json codex = prompt("h", "x");
  codex["quonvelli_harness"] = "codex";
  send(codex);
  EXPECT_EQ(runtime.pending_turns(), 0u);  // codex has no grant here
}

TEST_F(Hooks, AutomaticProjectsNoteAPromptOutsideEveryProject) {
  edit_preferences(runtime, [](Preferences& p) { p.auto_projects = true; });
  // The same folder is refused in the cases above; only the auto_projects switch makes the
  // difference.
  send(prompt("s", "x", h.home.path() / "elsewhere"));
  EXPECT_EQ(runtime.pending_turns(), 1u);
}

TEST_F(Hooks, APromptInsideAProjectBringsBackItsMemories) {
  // The memory belongs to project w but comes from session "old", while the prompt below is sent
  // from session "s", so the recall crosses sessions. Its origin row has to name the same memory
  // id and source.
  h.exec("INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
         "created_at,updated_at,expires_at,version,supersedes,active,source_at,indexed_at,used_at) VALUES (1,'claude',"
         "'w','local','old','live:old','semantic','Migrations run with sqitch','semantic:m',1,1,NULL,1,NULL,1,"
         "1799999000000,1799999000000,0);INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,"
         "fingerprint,revision,role) VALUES (1,'claude','live:old','old','t','f','r','user')");
  auto context = send(prompt("s", "How do migrations run?"));
  ASSERT_TRUE(context);
  EXPECT_NE(context->find(R"("text":"Migrations run with sqitch")"), std::string::npos) << *context;
  // The same question gets nothing from a folder outside the project, and nothing inside it once
  // injection is off: both the folder and the switch are needed.
  EXPECT_FALSE(send(prompt("s", "How do migrations run?", h.home.path() / "elsewhere")));
  edit_preferences(runtime, [](Preferences& p) { p.injection = false; });
  EXPECT_FALSE(send(prompt("s", "How do migrations run?")));
}

TEST_F(Hooks, TheHundredTwentyNinthSessionStartsTheMapAfresh) {
  // Sessions s0 to s127 fill the map to 128 notes. One more empties it before it is added, so the
  // count falls to 1 and the newest note is the one that survives.
  for (int i = 0; i < 128; ++i) send(prompt("s" + std::to_string(i), "x"));
  EXPECT_EQ(runtime.pending_turns(), 128u);
  send(prompt("new", "x"));
  EXPECT_EQ(runtime.pending_turns(), 1u);
  EXPECT_TRUE(runtime.take_turn("claude", "new"));
}

// Among the roots that contain a folder, the deepest one decides alone. If it does not name the
// harness, the answer is a refusal, with no fallback to a wider grant: for inner/src, claude is
// refused although "outer" grants it.
TEST(SharedMemoryProjects, TheDeepestGrantedRootDecides) {
  test::TempDir dir;
  // Made canonical because a folder reached through a link is refused; a temporary directory that
  // is itself behind a link would otherwise make the accepted rows fail.
  const fs::path outer = fs::canonical(dir.path());
  // "innerwear" starts with the letters of "inner" but is not below it, so roots must be compared
  // by whole path components, not as string prefixes.
  for (const char* folder : {"inner/src", "other", "innerwear", "twin/src"}) fs::create_directories(outer / folder);
  fs::create_directory_symlink(outer / "other", outer / "inner" / "link");
  auto grant = [](std::string id, const fs::path& root, std::vector<std::string> harnesses) {
    return ProjectPermission{.id = std::move(id), .root = root.string(), .organization = "local",
                             .harness_ids = std::move(harnesses), .share_with = {}};
  };
  // The order matters for the two twin grants: they share a root, and the later entry decides.
  const std::vector<ProjectPermission> projects = {
      grant("outer", outer, {"claude"}), grant("inner", outer / "inner", {"codex"}),
      grant("twin-claude", outer / "twin", {"claude"}), grant("twin-codex", outer / "twin", {"codex"})};
  const struct {
    const char* what;
    fs::path folder;
    const char* harness;
    std::optional<std::string> id;
  } cases[] = {
      {"a folder only the wide grant holds", outer / "other", "claude", "outer"},
      {"a deeper grant without the harness", outer / "inner" / "src", "claude", std::nullopt},
      {"the deeper grant's own root", outer / "inner", "claude", std::nullopt},
      {"the deeper grant's harness", outer / "inner" / "src", "codex", "inner"},
      {"a name that only begins like the deeper root", outer / "innerwear", "claude", "outer"},
      {"a harness no grant names", outer / "other", "codex", std::nullopt},
      {"equal roots: the later one", outer / "twin" / "src", "codex", "twin-codex"},
      {"equal roots: the earlier one does not decide", outer / "twin" / "src", "claude", std::nullopt},
      {"a link", outer / "inner" / "link", "claude", std::nullopt},
      {"a relative folder", "relative/path", "claude", std::nullopt},
      {"a missing folder", outer / "missing", "claude", std::nullopt},
      {"a parent step", outer / "inner" / ".." / "other", "claude", std::nullopt},
      {"outside every grant", outer.parent_path(), "claude", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = project_grant_for_folder(projects, c.harness, c.folder.string());
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.what;
    // A trailing separator must not change the verdict. This matters most for the link row, since
    // on POSIX a path ending in a slash resolves to the link's target.
    EXPECT_EQ(project_grant_for_folder(projects, c.harness, c.folder.string() + "/").has_value(), c.id.has_value())
        << c.what << " with a trailing separator";
  }
  // No harness is passed here, and the answer is the folder itself, not the root of the project
  // that holds it.
  EXPECT_EQ(authorized_project_path((outer / "inner" / "src").string(), projects),
            std::optional<std::string>((outer / "inner" / "src").string()));
}

}  // namespace
}  // namespace qv::shared_memory::testing
