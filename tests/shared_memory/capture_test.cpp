// Live capture: finished exchanges of the program's companions and of coding agents become
// one growing live source per conversation, under the consent in force when they began.
#include "app/shared_memory/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/async/runtime.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/hooks.h"
#include "tests/shared_memory/fixture.h"
#include "tests/support/recording_sink.h"

namespace qv::shared_memory::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kHourMs = 3'600'000;

class Capture : public ::testing::Test {
 protected:
  // Builds the consent the tests start from: both harnesses fully granted and one project "w" that
  // lists them. Tests then take single permissions away. The folders are created first because
  // root() needs `work` to exist.
  Capture() {
    fs::create_directories(work);
    // `other` exists on disk but belongs to no project, which makes it the folder for the refused
    // and the automatic-project cases.
    fs::create_directories(other);
    edit_preferences(runtime, [&](Preferences& p) {
      p.enabled = p.extraction = p.injection = true;
      const HarnessPermission all{.enabled = true, .read_sessions = true, .extract_memories = true,
                                  .contribute = true, .query = true, .roots = {}};
      p.harnesses["claude"] = all;
      p.harnesses["quonvelli"] = all;
      p.projects = {{.id = "w", .root = root(), .organization = "local", .harness_ids = {"claude", "quonvelli"},
                     .share_with = {}}};
      p.companion_project = "w";
    });
  }
  // Canonical, so the same string serves as project root, as turn folder and as input to the hash
  // in the source key.
  std::string root() const { return fs::canonical(work).string(); }
  // The defaults describe a turn of "claude" in session "s1", captured one hour before kNow. Times
  // are in milliseconds.
  LiveCapture exchange(std::string prompt, std::string reply, std::string session = "s1",
                       std::string harness = "claude", std::int64_t at = static_cast<std::int64_t>(kNow) - kHourMs) {
    // The generation is read at the moment the exchange is built. An exchange built before
    // runtime.consent_changed() therefore carries an outdated one, which is how a test makes a
    // stale capture.
    return {.turn = {.harness_id = std::move(harness), .folder = root(), .session_id = std::move(session),
                     .prompt = std::move(prompt), .reply = std::move(reply), .consent_revision = 0},
            .generation = runtime.generation(),
            .captured_at = at};
  }
  Result<void> observe(const LiveCapture& c) { return observe_live_turn(runtime, &sink, c); }
  // The inner query has to name its column x. group_concat over no rows yields NULL, which
  // one_text shows as "<null>", so that text means "no rows" throughout these tests.
  std::string rows(const std::string& sql) const { return h.one_text("SELECT group_concat(x,' | ') FROM (" + sql + ")"); }
  std::string audit() const { return rows("SELECT operation||'/'||status||'/'||detail AS x FROM shared_audit ORDER BY id"); }
  // Reads the events under the sink's own mutex, as captures may push from another thread. Each
  // comparison adds 0 or 1 to the count.
  std::size_t status_pushes() {
    std::lock_guard lock(sink.mu);
    std::size_t n = 0;
    for (const auto& [name, payload] : sink.events) n += name == "shared-memory-changed";
    return n;
  }

  // Declaration order matters: the paths and the runtime are initialised from `h`, and the runtime
  // is destroyed before the home it was opened on.
  StoreHome h;
  fs::path work = h.home.path() / "work";
  fs::path other = h.home.path() / "other";
  Runtime runtime = h.open();
  test::RecordingSink sink;
};

// An exchange becomes two turns, the prompt and the reply, so two exchanges number 1 to 4 in one
// source. The memories come from the two prompts; "Understood." and "Noted." leave none.
TEST_F(Capture, TwoExchangesOfOneConversationGrowOneLiveSource) {
  ASSERT_TRUE(observe(exchange("Decision: the parser is hand written.", "Understood.")).ok());
  ASSERT_TRUE(observe(exchange("Decision: releases ship on Thursdays.", "Noted.")).ok());
  // The source key is built from the harness, the hash of the folder and the hash of the session.
  // Same folder and session therefore mean same source.
  EXPECT_EQ(rows("SELECT DISTINCT source AS x FROM shared_turns"),
            "live:claude:" + sha256_hex(root()) + ":" + sha256_hex("s1"));
  EXPECT_EQ(rows("SELECT source_seq AS x FROM shared_turns ORDER BY source_seq"), "1 | 2 | 3 | 4");
  EXPECT_EQ(rows("SELECT text AS x FROM shared_memories ORDER BY id"),
            "the parser is hand written. | releases ship on Thursdays.");
  EXPECT_EQ(rows("SELECT DISTINCT session_id AS x FROM shared_memories"), sha256_hex("s1"));
  EXPECT_EQ(rows("SELECT DISTINCT source_at AS x FROM shared_memories"), std::to_string(kNow - kHourMs));
  // A successful capture writes no audit row but does push one status, hence two pushes for two
  // exchanges.
  EXPECT_EQ(audit(), "<null>");
  EXPECT_EQ(status_pushes(), 2u);
}

TEST_F(Capture, TheSamePromptIsOneTurnInItsConversationAndANewOneElsewhere) {
  const std::string prompt = "Decision: the parser is hand written.";
  ASSERT_TRUE(observe(exchange(prompt, "Understood.")).ok());
  // With 1 and 2 stored, this exchange would take 3 and 4. The prompt is already known as 1, so 3
  // stays unused and the new reply is stored as 4.
  ASSERT_TRUE(observe(exchange(prompt, "Still understood.")).ok());
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_memories"), "1");
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_origins"), "1");
  // The known prompt keeps its number; the new reply takes its place in the exchange after the
  // largest number stored.
  EXPECT_EQ(rows("SELECT role||'='||source_seq AS x FROM (SELECT t.source_seq, CASE t.turn_id WHEN '" +
                 sha256_hex("user:" + prompt) + "' THEN 'user' ELSE 'reply' END AS role FROM shared_turns t "
                 "ORDER BY t.source_seq)"),
            "user=1 | reply=2 | reply=4");
  // In session s2 the same decision adds no second memory. It adds an origin instead, so one
  // memory now points to two sources.
  ASSERT_TRUE(observe(exchange(prompt, "Understood.", "s2")).ok());
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_memories"), "1");
  EXPECT_EQ(h.one_text("SELECT count(DISTINCT source) FROM shared_origins"), "2");
}

TEST_F(Capture, ACaptureTimeInSecondsIsTakenAsSeconds) {
  // The same hour-old time as the default, but in seconds. It has to be stored multiplied by 1000,
  // in the unit of the other rows.
  const std::int64_t seconds = static_cast<std::int64_t>(kNow / 1000) - 3600;
  ASSERT_TRUE(observe(exchange("Decision: the parser is hand written.", "Ok.", "s1", "claude", seconds)).ok());
  EXPECT_EQ(h.one_text("SELECT source_at FROM shared_memories"), std::to_string(seconds * 1000));
}

// Each case breaks one condition, through the preferences or through the capture itself, and then
// expects empty tables, the exact audit rows and one status push. A null function leaves its side
// unchanged.
TEST_F(Capture, RefusedCapturesStoreNothingAndSayWhyInTheAudit) {
  struct Case {
    const char* what;
    std::function<void(Preferences&)> edit;
    std::function<void(LiveCapture&)> change;
    std::string audit;  // "" : nothing audited
  } cases[] = {
      {"a prompt that asks not to be remembered", nullptr,
       [](LiveCapture& c) { c.turn.prompt = "Decision: do not remember this, the code is 4411."; }, ""},
      {"consent saved since the turn began", nullptr, [](LiveCapture& c) { c.turn.consent_revision = 7; },
       "observe/error/Consent changed during the import. | operation/error/Consent changed during the import."},
      {"no grant for the harness", [](Preferences& p) { p.harnesses.erase("claude"); }, nullptr,
       "observe/error/Local shared memory operation failed; the agent continues without memory. | "
       "operation/error/Local shared memory operation failed; the agent continues without memory."},
      {"collection paused", [](Preferences& p) { p.paused = true; }, nullptr,
       "observe/error/Collection is off or paused. | operation/error/Collection is off or paused."},
      {"the harness does not contribute", [](Preferences& p) { p.harnesses["claude"].contribute = false; }, nullptr,
       "observe/error/Collection is off or paused. | operation/error/Collection is off or paused."},
      {"a folder outside every project", nullptr, [this](LiveCapture& c) { c.turn.folder = other.string(); },
       "observe/error/The session's workspace is not authorized. | "
       "operation/error/The session's workspace is not authorized."},
      {"the program's own harness outside its companion project",
       [](Preferences& p) { p.companion_project = "elsewhere"; }, [](LiveCapture& c) { c.turn.harness_id = "quonvelli"; },
       "observe/error/Local shared memory operation failed; the agent continues without memory. | "
       "operation/error/Local shared memory operation failed; the agent continues without memory."},
      {"a capture time more than five minutes ahead", nullptr,
       [](LiveCapture& c) { c.captured_at = static_cast<std::int64_t>(kNow) + 300'001; },
       "observe/error/Local shared memory operation failed; the agent continues without memory. | "
       "operation/error/Local shared memory operation failed; the agent continues without memory."},
  };
  for (const auto& c : cases) {
    // Cleared per case, because the audit is compared as a whole and rows of the case before would
    // show up in it.
    h.exec("DELETE FROM shared_audit");
    // A copy, not a reference, so that the preferences can be put back at the end of the case
    // whatever the edit did.
    const Preferences before = *runtime.preferences();
    if (c.edit) edit_preferences(runtime, c.edit);
    // Built after the edit, so it carries the generation current at that point. The case then
    // meets the rule it names instead of stopping early as an outdated capture.
    LiveCapture capture = exchange("Decision: the parser is hand written.", "Understood.");
    if (c.change) c.change(capture);
    const std::size_t pushed = status_pushes();
    (void)observe(capture);
    EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_memories"), "0") << c.what;
    EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_turns"), "0") << c.what;
    EXPECT_EQ(audit(), c.audit.empty() ? "<null>" : c.audit) << c.what;
    // A refusal still pushes one status, including the prompt that asks not to be remembered and
    // leaves no audit row.
    EXPECT_EQ(status_pushes(), pushed + 1) << c.what;
    edit_preferences(runtime, [&](Preferences& p) { p = before; });
  }
}

TEST_F(Capture, TheFailureTextsAreTheOnesTheCaptureGives) {
  LiveCapture future = exchange("Decision: x is y.", "Ok.");
  // Five minutes are 300,000 ms, so this lies one millisecond beyond the limit.
  future.captured_at = static_cast<std::int64_t>(kNow) + 300'001;
  EXPECT_EQ(observe(future).error().message, kFutureCapture);
  // This edit stays in force for the rest of the test. The last capture is not affected by it, as
  // it comes from "claude" and fails on its folder.
  edit_preferences(runtime, [](Preferences& p) { p.companion_project = "elsewhere"; });
  EXPECT_EQ(observe(exchange("Decision: x is y.", "Ok.", "s1", "quonvelli")).error().message, kOutsideCompanionProject);
  LiveCapture outside = exchange("Decision: x is y.", "Ok.");
  outside.turn.folder = other.string();
  EXPECT_EQ(observe(outside).error().message, kNoWorkspaceConsent);
}

// The counterpart to the refusals above: an outdated generation is no error. The call succeeds,
// and neither a turn, an audit row nor a status push results.
TEST_F(Capture, ACaptureHandedOverBeforeAConsentChangeStopsSilently) {
  LiveCapture capture = exchange("Decision: the parser is hand written.", "Understood.");
  runtime.consent_changed();
  ASSERT_TRUE(observe(capture).ok());
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_turns"), "0");
  EXPECT_EQ(audit(), "<null>");
  EXPECT_EQ(status_pushes(), 0u);
}

TEST_F(Capture, TheProgramsOwnFirstCaptureInANewFolderMakesItsAutomaticProject) {
  // With no project and no companion project left, the capture can be stored only if it creates a
  // project itself.
  edit_preferences(runtime, [](Preferences& p) {
    p.auto_projects = true;
    p.companion_project.clear();
    p.projects.clear();
  });
  LiveCapture capture = exchange("Decision: the parser is hand written.", "Understood.", "s1", "quonvelli");
  capture.turn.folder = other.string();
  ASSERT_TRUE(observe(capture).ok());
  const Preferences p = *runtime.preferences();
  ASSERT_EQ(p.projects.size(), 1u);
  // The capture passed the folder as written, while the new project holds its canonical form. The
  // project also becomes the companion project, and the memory is filed under its id.
  EXPECT_EQ(p.projects[0].root, fs::canonical(other).string());
  EXPECT_EQ(p.companion_project, p.projects[0].id);
  EXPECT_EQ(h.one_text("SELECT project_id FROM shared_memories"), p.projects[0].id);
}

// Waits until the spawned captures have run; only proves that they end.
void settle(AsyncRuntime& async) {
  // The steady clock keeps the limit independent of changes to the system time. When it runs out
  // the function just returns, and the caller's own checks have to notice the missing result.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (async.running_tasks() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Here the handover itself decides. Unlike the direct captures above, a turn without the needed
// permissions is dropped without an audit row, so the audit is empty in each case.
TEST_F(Capture, AHandedOverTurnIsCapturedOnlyWhenTheHarnessContributes) {
  AsyncRuntime async{1, 1};
  struct Case {
    const char* what;
    std::function<void(Preferences&)> edit;
    bool captured;
  } cases[] = {
      {"everything granted", nullptr, true},
      {"extraction off", [](Preferences& p) { p.extraction = false; }, false},
      {"paused", [](Preferences& p) { p.paused = true; }, false},
      {"the harness does not extract", [](Preferences& p) { p.harnesses["claude"].extract_memories = false; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    h.exec("DELETE FROM shared_audit");
    const Preferences before = *runtime.preferences();
    if (c.edit) edit_preferences(runtime, c.edit);
    // Turns are not deleted between cases, so each one gets its own session. The source key ends
    // in the hash of that session, and the LIKE below counts just this case's rows: 2 for prompt
    // and reply, or 0.
    const std::string session = "handed-" + std::to_string(n++);
    shared_memory_observe_turn(runtime, async, &sink,
                               {.harness_id = "claude", .folder = root(), .session_id = session,
                                .prompt = "Decision: the parser is hand written.", .reply = "Ok.", .consent_revision = 0});
    // The capture runs in the background, so the store must not be read before it has ended.
    settle(async);
    EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_turns WHERE source LIKE '%" + sha256_hex(session) + "'"),
              c.captured ? "2" : "0")
        << c.what;
    EXPECT_EQ(audit(), "<null>") << c.what;
    edit_preferences(runtime, [&](Preferences& p) { p = before; });
  }
}

TEST_F(Capture, ACompanionTurnIsObservedUnderTheProgramsProjectWhileItsConsentStands) {
  AsyncRuntime async{1, 1};
  // Neither harness nor folder is passed. The stored row shows that they are filled in as
  // "quonvelli" and the companion project "w".
  observe_companion_turn(runtime, async, &sink, "quon:conversation", "Decision: the tests run nightly.", "Ok.", 0);
  settle(async);
  EXPECT_EQ(rows("SELECT harness_id||' '||project_id||' '||text AS x FROM shared_memories"),
            "quonvelli w the tests run nightly.");
  // The last argument is the consent revision the turn began with. 0 was accepted above, while 3
  // does not match, so the count stays at 1.
  observe_companion_turn(runtime, async, &sink, "quon:conversation", "Decision: the build runs hourly.", "Ok.", 3);
  settle(async);
  EXPECT_EQ(h.one_text("SELECT count(*) FROM shared_memories"), "1");
}

class HookCapture : public Capture {
 protected:
  // Waits twice: get() blocks until the coroutine has handled the event, and settle() until the
  // capture it may have spawned has ended. After that the store can be read.
  std::optional<std::string> send(Json event) {
    auto got = asio::co_spawn(async.executor(), shared_memory_harness_turn(runtime, async, std::move(event), &sink),
                              asio::use_future)
                   .get();
    settle(async);
    return got;
  }
  Json prompt(const std::string& session, const std::string& text) {
    return Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", session}, {"prompt", text}, {"cwd", root()}};
  }
  // The end event carries neither the prompt nor the folder, so these have to come from the prompt
  // event of the same session. The reply is a Json so that a case can send a number instead of
  // text.
  Json end(const std::string& name, const std::string& session, Json reply = "I will keep it.") {
    return Json{{"hook_event_name", name}, {"session_id", session}, {"last_assistant_message", reply}};
  }
  std::string captured_prompts() {
    return rows("SELECT text AS x FROM shared_memories ORDER BY id");
  }
  // As a member of the derived class it is destroyed before the runtime and the sink of the base,
  // which its tasks refer to.
  AsyncRuntime async{1, 1};
};

// A prompt is held as pending until its session reports an end. "Stop" with a text captures the
// latest prompt: of "first idea." and "second idea." the second is stored. The other endings drop
// it.
TEST_F(HookCapture, TheEndOfACodingAgentsTurnCapturesItsLastPrompt) {
  struct Case {
    const char* what;
    std::vector<Json> events;
    std::string memories;
  } cases[] = {
      {"a prompt then its stop",
       {prompt("a", "Decision: the parser is hand written."), end("Stop", "a")}, "the parser is hand written."},
      {"two prompts before the stop",
       {prompt("b", "Decision: first idea."), prompt("b", "Decision: second idea."), end("Stop", "b")}, "second idea."},
      {"a stop without a prompt", {end("Stop", "c")}, "<null>"},
      {"the session ended", {prompt("d", "Decision: dropped idea."), end("SessionEnd", "d")}, "<null>"},
      {"the turn failed", {prompt("e", "Decision: failed idea."), end("StopFailure", "e")}, "<null>"},
      {"an empty last message", {prompt("f", "Decision: silent idea."), end("Stop", "f", "")}, "<null>"},
      {"a last message that is no text", {prompt("g", "Decision: odd idea."), end("Stop", "g", 5)}, "<null>"},
      {"consent changed in between",
       {prompt("h", "Decision: revoked idea."), Json{{"hook_event_name", "consent"}}, end("Stop", "h")}, "<null>"},
  };
  for (const auto& c : cases) {
    // All four tables are emptied, so neither a memory nor a known turn from an earlier case can
    // influence the next.
    h.exec("DELETE FROM shared_memories; DELETE FROM shared_origins; DELETE FROM shared_turns; "
           "DELETE FROM shared_checkpoints");
    for (const auto& e : c.events) {
      // "consent" is a marker of this table and is not sent as a hook event. It stands for a
      // consent change between prompt and stop.
      if (e.value("hook_event_name", "") == "consent") {
        runtime.consent_changed();
        continue;
      }
      (void)send(e);
    }
    EXPECT_EQ(captured_prompts(), c.memories) << c.what;
    // Nothing may stay pending after a case, whether its prompt was captured, dropped or absent.
    EXPECT_EQ(runtime.pending_turns(), 0u) << c.what;
  }
}

TEST_F(HookCapture, TheCapturedReplyIsCutToEightThousandCharacters) {
  edit_preferences(runtime, [](Preferences& p) { p.transcript_context = true; });
  (void)send(prompt("long", "Decision: the parser is hand written."));
  (void)send(end("Stop", "long", std::string(9'000, 'x')));
  // Number 2 is the reply, after the prompt as 1. Its fingerprint hashes the role, a zero byte and
  // the text, so 8,000 of the 9,000 characters sent must remain. The zero byte is built as a
  // string of length one, since a "\0" literal would append nothing.
  EXPECT_EQ(h.one_text("SELECT fingerprint FROM shared_turns WHERE source_seq=2"),
            sha256_hex("assistant" + std::string(1, '\0') + std::string(8'000, 'x')));
}

}  // namespace
}  // namespace qv::shared_memory::testing
