/*
 * Runs whole syncs of transcript files into the shared-memory store and reads the results back
 * with SQL. `SyncHome` opens a store, grants `claude` a transcript folder and a project, and
 * writes the files; `sync_harness` then turns them into turns, memories and checkpoints and leaves
 * an audit row. The queries use a connection of their own, so they see what has been committed.
 * Tests write, sync and then query, and a second sync shows what the checkpoints of the first one
 * cause. The last tests call the audit of failed operations directly.
 */
#include "app/shared_memory/harness_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/shared_memory/runtime.h"
#include "tests/shared_memory/fixture.h"
#include "tests/support/recording_sink.h"

namespace qv::shared_memory::testing {
namespace {

namespace fs = std::filesystem;

std::string claude_line(const std::string& uuid, const std::string& role, const std::string& text,
                        const std::string& cwd, const std::string& session = "s-1") {
  // The timestamp is the same moment as the fixture's `kNow`. The newline added below is what
  // makes the line complete for a sync.
  OrderedJson line = {{"type", role},   {"sessionId", session}, {"cwd", cwd},
                      {"uuid", uuid},   {"message", {{"role", role}, {"content", text}}},
                      {"timestamp", "2027-01-15T08:00:00Z"}};
  return line.dump() + "\n";
}

// A store with Claude Code granted a transcript folder and one project.
struct SyncHome {
  StoreHome h;
  test::TempDir transcripts_dir;
  test::TempDir project_dir;
  // Made canonical because the path of a temporary folder may contain symbolic links, while the
  // grant and the `cwd` of a line have to name the real folder.
  fs::path transcripts = fs::canonical(transcripts_dir.path());
  fs::path project = fs::canonical(project_dir.path());
  Runtime runtime = h.open();

  SyncHome() {
    edit_preferences(runtime, [this](Preferences& p) {
      p.enabled = p.extraction = true;
      HarnessPermission all{true, true, true, true, true, true, true, {transcripts.string()}};
      p.harnesses["claude"] = all;
      p.harnesses["quonvelli"] = HarnessPermission{true, true, false, true, true, true, true, {}};
      p.projects = {{"proj", project.string(), "local", {"claude"}, {}}};
    });
  }
  fs::path write(const std::string& rel, const std::string& content) const {
    fs::create_directories((transcripts / rel).parent_path());
    // The stream is a temporary that is closed at the end of this statement, so the whole content
    // is in the file before a sync looks at it. An existing file is replaced.
    std::ofstream(transcripts / rel, std::ios::binary) << content;
    return transcripts / rel;
  }
  std::string decision(const std::string& uuid, const std::string& text) const {
    return claude_line(uuid, "user", text, project.string());
  }
  Result<void> sync() { return sync_harness(runtime, nullptr, "claude", false); }
  std::string memories() const {
    // Sorted by text, so the result does not depend on the order of storing. With no memories it
    // is `<null>`.
    return h.one_text("SELECT group_concat(text,'|') FROM (SELECT text FROM shared_memories ORDER BY text)");
  }
  std::string last_audit() const {
    return h.one_text("SELECT harness_id||' '||operation||' '||status||' '||detail FROM shared_audit ORDER BY id DESC LIMIT 1");
  }
};

TEST(HarnessSync, StoresTheMarkedStatementsOfCompleteTranscripts) {
  SyncHome s;
  s.write("p/a.jsonl", s.decision("u1", "Decision: we keep the queue in SQLite.") +
                           claude_line("a1", "assistant", "Fine.", s.project.string()));
  ASSERT_TRUE(s.sync().ok()) << s.last_audit();
  EXPECT_EQ(s.memories(), "we keep the queue in SQLite.");
  EXPECT_EQ(s.h.one_text("SELECT category||' '||project_id||' '||session_id||' '||active FROM shared_memories"),
            "semantic proj s-1 1");
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_turns"), "2");
  EXPECT_EQ(s.h.one_text("SELECT deleted FROM shared_checkpoints"), "0");
  EXPECT_EQ(s.last_audit(), "claude sync complete Authorized complete source revisions processed locally.");
}

TEST(HarnessSync, NothingBetweenPrivateTagsIsStored) {
  SyncHome s;
  s.write("p/a.jsonl", s.decision("u1", "Decision: the queue stays in SQLite.\n<private>\nDecision: the launch date is "
                                        "secret.\n</private>"));
  ASSERT_TRUE(s.sync().ok());
  EXPECT_EQ(s.memories(), "the queue stays in SQLite.");
}

TEST(HarnessSync, AnUnchangedRevisionIsNotReadAgain) {
  SyncHome s;
  const fs::path file = s.write("p/a.jsonl", s.decision("u1", "Decision: we keep the queue in SQLite."));
  ASSERT_TRUE(s.sync().ok());
  // The same size and times: the sync does not open it, so the new text is not seen.
  const auto written = fs::last_write_time(file);
  // `SQLite` and `Redis!` both have six characters, so the size stays the same, and the next line
  // puts the old time back. `Postgres` further down makes the file two bytes longer.
  s.write("p/a.jsonl", s.decision("u1", "Decision: we keep the queue in Redis!."));
  fs::last_write_time(file, written);
  ASSERT_TRUE(s.sync().ok());
  EXPECT_EQ(s.memories(), "we keep the queue in SQLite.");
  // A changed file is: the edited turn's memory goes with its old text.
  s.write("p/a.jsonl", s.decision("u1", "Decision: we keep the queue in Postgres."));
  ASSERT_TRUE(s.sync().ok());
  EXPECT_EQ(s.memories(), "we keep the queue in Postgres.");
}

TEST(HarnessSync, AnIncompleteTranscriptWaitsForItsLastLine) {
  SyncHome s;
  const std::string line = s.decision("u1", "Decision: we keep the queue in SQLite.");
  // The JSON is whole and just the newline is missing, as in a line still being written. The sync
  // succeeds but leaves no checkpoint, so the file is read again once it is finished.
  s.write("p/a.jsonl", line.substr(0, line.size() - 1));
  ASSERT_TRUE(s.sync().ok());
  EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_checkpoints"), "0");
  EXPECT_EQ(s.memories(), "<null>");
  s.write("p/a.jsonl", line);
  ASSERT_TRUE(s.sync().ok());
  EXPECT_EQ(s.memories(), "we keep the queue in SQLite.");
}

TEST(HarnessSync, AnyDoubtWhileReadingStoresNothingAtAll) {
  struct Case {
    std::string name, content;
  };
  const Case cases[] = {
      {"an empty file", ""},
      {"no session", R"({"type":"user","uuid":"x","cwd":"/w","message":{"role":"user","content":"hello there"}})" "\n"},
      {"malformed", "{\"type\":\n{}\n"},
      {"relative project", claude_line("x", "user", "hello there", "relative/dir")},
  };
  for (const auto& c : cases) {
    SyncHome s;
    s.write("p/a.jsonl", s.decision("u1", "Decision: we keep the queue in SQLite."));
    // The good file stands next to a doubtful one and nothing of it is kept. Without a checkpoint
    // it does not count as read, so a later sync can still take it.
    s.write("p/b.jsonl", c.content);
    auto synced = s.sync();
    ASSERT_FALSE(synced.ok()) << c.name;
    EXPECT_EQ(synced.error().message, "Could not parse the authorized harness sources safely.") << c.name;
    EXPECT_EQ(s.memories(), "<null>") << c.name;
    EXPECT_EQ(s.h.one_text("SELECT count(*) FROM shared_checkpoints"), "0") << c.name;
    EXPECT_EQ(s.last_audit(), "claude sync error A session file could not be parsed.") << c.name;
  }
}

TEST(HarnessSync, AVanishedTranscriptIsForgottenAndReadAgainWhenItComesBack) {
  SyncHome s;
  const fs::path file = s.write("p/a.jsonl", s.decision("u1", "Decision: we keep the queue in SQLite."));
  // This checkpoint belongs to no transcript file. It stays as it is below, which shows that the
  // search for vanished files passes over sources beginning with `live:`.
  s.h.exec("INSERT INTO shared_checkpoints(harness_id,source,revision,deleted,synced_at) VALUES('claude','live:x','r',0,1)");
  ASSERT_TRUE(s.sync().ok());
  const fs::path away = s.project / "a.jsonl";
  // Renaming keeps the size and the modification time. The project folder lies outside the granted
  // transcript folder, so for the sync the file is gone.
  fs::rename(file, away);
  ASSERT_TRUE(s.sync().ok());
  EXPECT_EQ(s.memories(), "<null>");
  EXPECT_EQ(s.h.one_text("SELECT deleted FROM shared_checkpoints WHERE source NOT LIKE 'live:%'"), "1");
  EXPECT_EQ(s.h.one_text("SELECT deleted FROM shared_checkpoints WHERE source='live:x'"), "0");
  // Moved back, its size and times are what the checkpoint holds; it is read all the same.
  fs::rename(away, file);
  // A checkpoint marked deleted must not count as unchanged, or the memories removed with the file
  // would not come back.
  ASSERT_TRUE(s.sync().ok());
  EXPECT_EQ(s.memories(), "we keep the queue in SQLite.");
  EXPECT_EQ(s.h.one_text("SELECT deleted FROM shared_checkpoints WHERE source NOT LIKE 'live:%'"), "0");
}

TEST(HarnessSync, DuplicateTurnIdsKeepTheFirstPlaceAndTheLastText) {
  SyncHome s;
  s.write("p/a.jsonl", s.decision("u1", "Decision: first text of the turn.") +
                           claude_line("u2", "user", "Decision: the second turn stays.", s.project.string()) +
                           s.decision("u1", "Decision: last text of the turn."));
  // `u1` keeps place 1 from its first line and takes its text from the third line, so `u2` stays
  // at place 2.
  ASSERT_TRUE(s.sync().ok());
  EXPECT_EQ(s.memories(), "last text of the turn.|the second turn stays.");
  EXPECT_EQ(s.h.one_text("SELECT group_concat(turn_id||'='||source_seq,',') FROM (SELECT * FROM shared_turns ORDER BY "
                         "source_seq)"),
            "u1=1,u2=2");
}

TEST(HarnessSync, RefusalsAreAuditedWithTheirFixedDetail) {
  SyncHome s;
  s.write("p/a.jsonl", s.decision("u1", "Decision: we keep the queue in SQLite."));
  ASSERT_TRUE(s.runtime.with_store([](SharedStore& store) {
    // Plays a sync that is already running, so the real call is refused and the transcript written
    // above gives no memory.
    store.syncing.insert("claude");
    return ok();
  }).ok());
  EXPECT_EQ(s.sync().error().message, "This harness is already syncing.");
  EXPECT_EQ(s.last_audit(),
            "claude sync error Local shared memory operation failed; the agent continues without memory.");
  EXPECT_EQ(s.memories(), "<null>");

  EXPECT_EQ(sync_harness(s.runtime, nullptr, "codex", false).error().message, "This harness has no shared memory consent.");
  EXPECT_EQ(sync_harness(s.runtime, nullptr, "claude", true).error().message,
            "Shared memory collection is disabled for this operation.");
  EXPECT_EQ(s.last_audit(), "claude sync error Collection is off or paused.");
}

TEST(HarnessSync, TheOwnHarnessOnlyMaintainsItsMemories) {
  SyncHome s;
  // `quonvelli` has an empty list of transcript folders, and its sync completes all the same.
  ASSERT_TRUE(sync_harness(s.runtime, nullptr, "quonvelli", false).ok());
  EXPECT_EQ(s.last_audit(),
            "quonvelli sync complete Authorized companion structured facts maintained locally; no transcript source "
            "inspected.");
}

TEST(HarnessSync, AFinishedSyncTellsTheSettingsWindow) {
  SyncHome s;
  s.write("p/a.jsonl", s.decision("u1", "Decision: we keep the queue in SQLite."));
  test::RecordingSink sink;
  ASSERT_TRUE(sync_harness(s.runtime, &sink, "claude", false).ok());
  bool told = false;
  // `told` is set anew by each such event, so the last one decides: it has to list the one stored
  // memory.
  for (const auto& [name, payload] : sink.events)
    if (name == "shared-memory-changed") told = payload["memories"].size() == 1;
  EXPECT_TRUE(told);
}

TEST(HarnessAudit, IdsOperationsAndDetailsAreKeptOnlyWhenPlain) {
  struct Case {
    std::string harness, operation, error, row;
  };
  // An id with a space in it becomes empty, which is why that row begins with a space, and a path
  // given as the operation becomes the word `operation`. The last error differs from a known
  // message by the space at its end, and that is enough to get the general detail.
  const Case cases[] = {
      {"claude", "observe", "Select an authorized transcript directory first",
       "claude observe error No transcript folder is authorized."},
      {"bad id", "sync", "This workspace has no shared memory consent.",
       " sync error The session's workspace is not authorized."},
      {"codex", "/etc/passwd", "Shared memory consent changed; pending work was cancelled.",
       "codex operation error Consent changed during the import."},
      {"codex", "retrieve", "Could not enumerate the authorized harness sources safely. ",
       "codex retrieve error Local shared memory operation failed; the agent continues without memory."},
  };
  for (const auto& c : cases) {
    SyncHome s;
    check_shared_memory_operation(s.runtime, c.harness, c.operation, c.error);
    EXPECT_EQ(s.last_audit(), c.row);
  }
}

TEST(HarnessAudit, AnEntryTheStoreRefusesIsLogged) {
  SyncHome s;
  {
    auto db = Db::open(s.h.store_file());
    ASSERT_TRUE(db);
    // The trigger makes the insert of an audit row fail. The block closes this connection before
    // the runtime tries to write.
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE INSERT ON shared_audit BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  check_shared_memory_operation(s.runtime, "claude", "sync", "Select an authorized transcript directory first");
  // The call returns nothing, so the log is where the lost entry shows.
  EXPECT_NE(s.h.dirs.log_text().find("ui  the shared memory audit entry of a failed operation not written: "),
            std::string::npos)
      << s.h.dirs.log_text();
}

}  // namespace
}  // namespace qv::shared_memory::testing
