// The island's check-in commands against a real checkins.db and settings.json in a temporary
// data folder, with the desktop's state scripted and the clock set by the test.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/async/runtime.h"
#include "app/checkins/island.h"
#include "app/checkins/store.h"
#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/settings/settings.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::checkins {
namespace {

// Ten o'clock leaves room on both sides of the default quiet hours: adding 2 hours gives noon,
// adding 13 gives 23:00.
constexpr std::int64_t kTen = 1'797'328'800'000;  // 2026-12-15 10:00 UTC
constexpr std::int64_t kHour = 3'600'000;

// Fixture that calls the command functions directly, without a window or a running program. Tests
// move time through now_, the desktop through desktop_ and idle_, and the policy through
// set_policy, then compare a command's answer with the rows left in the database.
class IslandCheckins : public ::testing::Test {
 protected:
  IslandCheckins() : tz_("TZ", "UTC"), runtime_(1, 1), context_{&state_, &sink_, &runtime_} {
    ::tzset();
    // The raw pointers are taken before ownership moves into services_, so a test can still script
    // the desktop afterwards. They stay valid as long as services_ keeps these two objects.
    auto notifications = std::make_unique<platform::ScriptedNotificationState>();
    auto idle = std::make_unique<platform::ScriptedIdleTime>();
    desktop_ = notifications.get();
    idle_ = idle.get();
    services_.notifications = std::move(notifications);
    services_.idle = std::move(idle);
    // The lambda reads now_ at each call, so assigning now_ in a test moves the clock for the next
    // command without setting anything up again.
    services_.clock.now_ms = [this] { return static_cast<std::uint64_t>(now_); };
    set_policy([](settings::Policy&) {});
  }
  ~IslandCheckins() override { ::tzset(); }

  // The change runs after the two defaults, so a test can switch enabled off again. It starts from
  // the current settings, so fields set by an earlier call remain.
  void set_policy(const std::function<void(settings::Policy&)>& change) {
    settings::Settings s = shared_.settings();
    s.checkins.enabled = true;
    s.checkins.companion_id = "ada";
    change(s.checkins);
    shared_.store(std::move(s));
  }

  // A note raised now for the check-in companion; its id.
  std::int64_t raise(std::string source, std::string source_id, std::string conversation = "conv-1",
                     std::string companion = "ada") {
    auto db = services_.store.open();
    EXPECT_TRUE(db);
    // The insert gets its own copy of the policy, with the note's companion and no muted sources.
    // That lets a test store a note for another companion, or from a source the live policy mutes,
    // and then see how poll treats it.
    settings::Policy p = shared_.settings().checkins;
    p.companion_id = companion;
    p.muted.clear();
    CheckinRequest r{companion, std::move(source), std::move(source_id), "Something finished for you",
                     std::move(conversation), now_, false};
    // The insert must really add a row, because the row id returned next belongs to the last
    // insert on this connection.
    EXPECT_TRUE(insert_checkin(*db, p, r, now_).value_or(false));
    return db->last_insert_rowid();
  }

  Result<OrderedJson> poll(std::string window = "island", bool in_call = false, bool held = false) {
    ipc::Caller caller(window, context_);
    return checkin_poll(caller, services_, shared_, in_call, held);
  }
  ipc::Caller island() { return ipc::Caller("island", context_); }

  std::vector<std::int64_t> shown_ids(const OrderedJson& answer) {
    std::vector<std::int64_t> ids;
    for (const auto& item : answer.at("items")) ids.push_back(item.at("id").get<std::int64_t>());
    return ids;
  }

  std::string status_of(std::int64_t id) {
    auto db = services_.store.open();
    auto st = db->prepare("SELECT status FROM checkins WHERE id=?1");
    st->bind(1, id);
    return st->step().value_or(false) ? st->text(0) : "";
  }

  // Reads the first column of the first row, so it serves for a single value such as due_at as
  // well as for COUNT. No row gives -1, which a count cannot be.
  std::int64_t count(std::string_view sql) {
    auto db = services_.store.open();
    auto st = db->prepare(sql);
    return st->step().value_or(false) ? st->int64(0) : -1;
  }

  std::string app_log() {
    std::ifstream in(local_app_dir() / "quonvelli.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Members are built in this order and destroyed in reverse. The temporary folders and the time
  // zone come first, and context_ follows the three objects it points to, so they outlive it.
  test::TempAppDirs dirs_;
  test::ScopedEnv tz_;
  AsyncRuntime runtime_;
  ipc::StateRegistry state_;
  test::RecordingSink sink_;
  ipc::DispatchContext context_;
  settings::Shared shared_;
  CheckinServices services_;
  platform::ScriptedNotificationState* desktop_ = nullptr;
  platform::ScriptedIdleTime* idle_ = nullptr;
  std::int64_t now_ = kTen;
};

// No note has been raised, so id 1 does not exist. Getting the sentence instead of false or null
// shows that the window is checked before the note is looked up.
TEST_F(IslandCheckins, OnlyTheIslandHandlesThem) {
  const std::string sentence = "Only the island handles check-ins.";
  ipc::Caller workspace("workspace", context_);
  EXPECT_EQ(poll("workspace").error().message, sentence);
  EXPECT_EQ(checkin_open(workspace, services_.store, shared_, 1).error().message, sentence);
  EXPECT_EQ(checkin_snooze(workspace, services_, shared_, 1).error().message, sentence);
  EXPECT_EQ(checkin_dismiss(workspace, services_.store, shared_, 1).error().message, sentence);
  EXPECT_EQ(checkin_mute(workspace, services_.store, shared_, "reply_ready").error().message, sentence);
}

// Poll treats the switched-off state as a normal empty answer, which the island can ask for
// repeatedly, while the four reactions return an error.
TEST_F(IslandCheckins, OffAnswersEmptyWithoutTouchingTheStoreAndReactionsRefuse) {
  set_policy([](settings::Policy& p) { p.enabled = false; });
  auto answer = poll();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->dump(), R"({"companionId":"","items":[],"fresh":false})");
  // Nothing in this test has opened the store before, so a database file here could come only from
  // the poll.
  EXPECT_FALSE(std::filesystem::exists(checkins_db_path()));
  EXPECT_EQ(checkin_open(island(), services_.store, shared_, 1).error().message, "Check-ins are off.");
  EXPECT_EQ(checkin_snooze(island(), services_, shared_, 1).error().message, "Check-ins are off.");
  EXPECT_EQ(checkin_dismiss(island(), services_.store, shared_, 1).error().message, "Check-ins are off.");
  EXPECT_EQ(checkin_mute(island(), services_.store, shared_, "reply_ready").error().message, "Check-ins are off.");
}

TEST_F(IslandCheckins, PollShowsDueNotesAsOneBatchAndLaterNotesJoinIt) {
  const std::int64_t first = raise("task_finished", "t1");
  auto answer = poll();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->at("companionId"), "ada");
  EXPECT_EQ(answer->at("fresh"), true);
  ASSERT_EQ(answer->at("items").size(), 1u);
  // Comparing the dumped text fixes the order of the keys as well as their values. The id is 1
  // because each test starts with a new database.
  EXPECT_EQ(answer->at("items")[0].dump(),
            R"({"id":1,"source":"task_finished","title":"Something finished for you","conversationId":"conv-1",)"
            R"("status":"shown"})");
  EXPECT_NE(app_log().find("check-in: signal shown"), std::string::npos);

  auto again = poll();
  // Fresh is true only when the poll put something new on show; the same batch is still listed in
  // full.
  EXPECT_EQ(again->at("fresh"), false);
  EXPECT_EQ(shown_ids(*again), std::vector<std::int64_t>{first});

  // Busy and within the gap: a new note still joins the batch on show, with no new signal.
  desktop_->set(platform::NotificationState::fullscreen);
  // One minute is far inside the 180 minute gap, so the gap alone would already hold back a new
  // batch.
  now_ += 60'000;
  const std::int64_t second = raise("task_failed", "t2");
  auto joined = poll();
  EXPECT_EQ(joined->at("fresh"), true);
  EXPECT_EQ(shown_ids(*joined), (std::vector<std::int64_t>{first, second}));
  // One signal row for two notes means the joined note does not use up the daily limit. Both also
  // carry the same shown_at, although they came on show a minute apart.
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkin_signals"), 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT shown_at) FROM checkins"), 1);
}

TEST_F(IslandCheckins, ClosedGateHoldsNotesBackAndLogsEachReasonOnce) {
  // An unavailable notification state counts as busy, as the log line checked below shows, so not
  // knowing the desktop's state holds notes back.
  desktop_->set(platform::NotificationState::unavailable);
  const std::int64_t id = raise("task_finished", "t1");
  EXPECT_TRUE(shown_ids(poll().value()).empty());
  EXPECT_TRUE(shown_ids(poll().value()).empty());
  EXPECT_EQ(status_of(id), "pending");
  desktop_->set(platform::NotificationState::accepts);
  idle_->set(11 * 60'000);
  EXPECT_TRUE(shown_ids(poll().value()).empty());
  // 659'999 ms divided down to whole minutes is 10, which is still within the limit; 660'000 ms is
  // 11 and was refused just above.
  idle_->set(10 * 60'000 + 59'999);  // still ten whole minutes
  EXPECT_EQ(shown_ids(poll().value()), std::vector<std::int64_t>{id});
  const std::string log = app_log();
  auto occurrences = [&](std::string_view line) {
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // Two polls ran into Busy but left one line: a reason is logged when it first holds notes back,
  // not at each poll, which keeps frequent polling from filling the log.
  EXPECT_EQ(occurrences("check-in: waiting, gate closed (Busy)"), 1u);
  EXPECT_EQ(occurrences("check-in: waiting, gate closed (Idle)"), 1u);
  EXPECT_EQ(poll(std::string("island"), /*in_call=*/true)->at("fresh"), false);
}

TEST_F(IslandCheckins, NeedsYouPassesTheLimitsButNotBusyOrQuiet) {
  // An allowance of zero closes the gate for an ordinary note at any hour, so whatever is shown
  // later in this test got past the limit through the urgent note.
  set_policy([](settings::Policy& p) { p.max_per_day = 0; });
  const std::int64_t plain = raise("task_finished", "t1");
  EXPECT_TRUE(shown_ids(poll().value()).empty());
  EXPECT_EQ(status_of(plain), "pending");

  const std::int64_t urgent = raise("check_back_needs_you", "w1");
  // A held island counts as Busy, and that holds back even a note that needs the person.
  EXPECT_TRUE(shown_ids(poll(std::string("island"), false, /*held=*/true).value()).empty());
  now_ = kTen + 13 * kHour;  // 23:00, quiet hours
  EXPECT_TRUE(shown_ids(poll().value()).empty());
  // Noon is outside the quiet hours and nothing is busy, so the daily limit is the one obstacle
  // left. The urgent note lifts it for the plain note too.
  now_ = kTen + 2 * kHour;
  // The whole due list goes with it.
  EXPECT_EQ(shown_ids(poll().value()), (std::vector<std::int64_t>{plain, urgent}));
}

TEST_F(IslandCheckins, ReactionsMoveOnlyNotesOnShow) {
  const std::int64_t a = raise("task_finished", "a", "conv-a");
  const std::int64_t b = raise("task_finished", "b", "conv-b");
  const std::int64_t c = raise("task_finished", "c", "conv-c");
  ASSERT_EQ(shown_ids(poll().value()).size(), 3u);
  // Raised after the poll, so it is stored but has never been on show.
  const std::int64_t pending = raise("routine_result", "p", "conv-p");

  // A note that is not on show, or an id that does not exist, is no error: open answers null and
  // the other two answer false, and the row keeps its status.
  EXPECT_EQ(checkin_open(island(), services_.store, shared_, pending).value(), OrderedJson(nullptr));
  EXPECT_EQ(checkin_snooze(island(), services_, shared_, pending).value(), false);
  EXPECT_EQ(checkin_dismiss(island(), services_.store, shared_, pending).value(), false);
  EXPECT_EQ(checkin_open(island(), services_.store, shared_, 999).value(), OrderedJson(nullptr));
  EXPECT_EQ(status_of(pending), "pending");

  EXPECT_EQ(checkin_dismiss(island(), services_.store, shared_, a).value(), true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkin_signals WHERE outcome='dismissed'"), 1);
  // The three notes came on show in one batch and share its signal, so opening b replaces the
  // outcome that dismissing a had left there.
  EXPECT_EQ(checkin_open(island(), services_.store, shared_, b).value(), OrderedJson("conv-b"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkin_signals WHERE outcome='opened'"), 1);
  EXPECT_EQ(checkin_open(island(), services_.store, shared_, b).value(), OrderedJson(nullptr));  // already opened

  EXPECT_EQ(checkin_snooze(island(), services_, shared_, c).value(), true);
  EXPECT_EQ(status_of(c), "snoozed");
  // The third note raised has id 3. Snoozed at 10:00, it is due again at 13:00.
  EXPECT_EQ(count("SELECT due_at FROM checkins WHERE id=3"), kTen + 3 * kHour);
}

TEST_F(IslandCheckins, StaleNotesExpireAfterADayForEveryCompanion) {
  const std::int64_t mine = raise("task_finished", "m");
  // Belongs to a companion the policy does not name, so the poll never lists it; it is here to
  // show that expiry covers it all the same.
  const std::int64_t theirs = raise("task_finished", "o", "conv-9", "bob");
  ASSERT_EQ(shown_ids(poll().value()), std::vector<std::int64_t>{mine});
  ASSERT_TRUE(checkin_snooze(island(), services_, shared_, mine).value());
  // Exactly 24 hours after both notes were raised. Age counts from the due time: bob's note was
  // due at 10:00 and is a full day old, while the snoozed one was due at 13:00 and is 21 hours
  // old.
  now_ = kTen + 24 * kHour;
  (void)poll();
  EXPECT_EQ(status_of(theirs), "expired");
  EXPECT_EQ(status_of(mine), "shown");  // snoozed until 13:00, shown again at the next poll
  ASSERT_TRUE(checkin_snooze(island(), services_, shared_, mine).value());
  // The second snooze made the note due at kTen + 27 hours. One millisecond short of a day after
  // that, it is shown rather than expired.
  now_ = kTen + 24 * kHour + 3 * kHour + 24 * kHour - 1;
  (void)poll();
  EXPECT_EQ(status_of(mine), "shown");
  ASSERT_TRUE(checkin_snooze(island(), services_, shared_, mine).value());
  // The snooze adds 3 hours and the limit is 24, so 27 hours on the note is exactly a day past due
  // and expires.
  now_ += 27 * kHour;
  (void)poll();
  EXPECT_EQ(status_of(mine), "expired");
}

TEST_F(IslandCheckins, MutedSourcesAreNeverShown) {
  set_policy([](settings::Policy& p) { p.muted = {"task_failed"}; });
  const std::int64_t muted = raise("task_failed", "f1");
  EXPECT_TRUE(shown_ids(poll().value()).empty());
  // A source muted in the policy is passed over by the poll, not dismissed. Its note stays pending
  // until the daily expiry, which takes no notice of muting.
  EXPECT_EQ(status_of(muted), "pending");
  now_ += 24 * kHour;
  (void)poll();
  EXPECT_EQ(status_of(muted), "expired");
}

TEST_F(IslandCheckins, MuteDismissesTheSourceAndKeepsItOnceInSettings) {
  const std::int64_t failed = raise("task_failed", "f1");
  const std::int64_t finished = raise("task_finished", "f2");
  EXPECT_EQ(checkin_mute(island(), services_.store, shared_, "nope").error().message, "Unknown check-in source.");
  ASSERT_TRUE(checkin_mute(island(), services_.store, shared_, "task_failed"));
  // The repeated mute succeeds and does not list the source twice, but it still announces the
  // settings, hence two events below. The refused source sent none.
  ASSERT_TRUE(checkin_mute(island(), services_.store, shared_, "task_failed"));
  EXPECT_EQ(status_of(failed), "dismissed");
  EXPECT_EQ(status_of(finished), "pending");
  EXPECT_EQ(shared_.settings().checkins.muted, std::vector<std::string>{"task_failed"});
  EXPECT_EQ(settings::load_settings().checkins.muted, std::vector<std::string>{"task_failed"});
  std::lock_guard lock(sink_.mu);
  ASSERT_EQ(sink_.events.size(), 2u);
  EXPECT_EQ(sink_.events[0].first, "settings-changed");
  EXPECT_EQ(sink_.events[0].second.at("checkins").at("muted"), Json::array({"task_failed"}));
}

// Order of work in a mute: the notes are dismissed, the live settings change, the file is written,
// and the windows are told last. A failed write therefore returns an error and sends no event, but
// the source stays muted in this process.
TEST_F(IslandCheckins, MuteKeepsTheSourceInTheLiveSettingsWhenTheWriteFails) {
  const std::int64_t failed = raise("task_failed", "f1");
  // A folder where settings.json belongs: the atomic replace cannot put a file there.
  std::filesystem::create_directories(settings::settings_path() / "in-the-way");
  auto muted = checkin_mute(island(), services_.store, shared_, "task_failed");
  ASSERT_FALSE(muted);
  EXPECT_EQ(shared_.settings().checkins.muted, std::vector<std::string>{"task_failed"});
  EXPECT_EQ(status_of(failed), "dismissed");  // the notes went first
  std::lock_guard lock(sink_.mu);
  EXPECT_TRUE(sink_.events.empty());
}

}  // namespace
}  // namespace qv::checkins
