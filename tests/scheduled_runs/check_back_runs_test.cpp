// The check-back looks as the running program records them, over a real routines.db in a
// temporary data folder: a cancel the store refuses is logged and changes nothing.
#include <gtest/gtest.h>

#include "app/checkbacks/record.h"
#include "app/routines/ports.h"
#include "app/routines/store.h"
#include "app/scheduled_runs/check_back_runs.h"
#include "app/settings/settings.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::scheduled_runs {
namespace {

// Sends a cancel through CheckBackLookRecord to a store whose check_backs table rejects updates,
// then looks at both sides of the outcome: the row must still be open, and the log must carry the
// store's own reason.
constexpr std::int64_t kNow = 1'797'325'200'000;

// CheckBackLookRecord is built with a pass requester; this one drops the request, so no pass takes
// part in the test.
struct NoPasses final : routines::PassRequester {
  void request() override {}
};

TEST(CheckBackLookRecord, ACancelTheStoreRefusesIsLogged) {
  test::TempAppDirs dirs;
  routines::RoutinesStore store;
  settings::Shared shared;
  NoPasses passes;
  test::RecordingSink events;
  CheckBackLookRecord looks(store, shared, passes);
  looks.start(&events, checkbacks::EndServices{});
  auto db = store.open();
  ASSERT_TRUE(db);
  checkbacks::NewCheckBack w;
  w.about = "the deploy";
  w.done_when = "it is live";
  w.every_ms = 600'000;
  w.until_at = kNow + 86'400'000;
  w.max_checks = 3;
  auto made = checkbacks::create_check_back(*db, "quon", "conv-1", "call-1", w, kNow);
  ASSERT_TRUE(made) << made.error().message;
  // The trigger goes in after the insert and fires on updates alone, so creating the check-back
  // works and the later change of state aborts.
  ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE UPDATE ON check_backs BEGIN SELECT RAISE(ABORT, 'refused'); END"));

  looks.cancel(background::CheckBackWatch{made->id, "quon", "open"}, kNow + 1);
  auto after = checkbacks::load_check_back(*db, made->id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->state, "open");
  const std::string log = dirs.log_text();
  const auto at = log.find("ui  check-back " + made->id + " not cancelled: ");
  ASSERT_NE(at, std::string::npos) << log;
  // Searching from at ties the reason to the cancel's line, not to earlier log text.
  EXPECT_NE(log.find("refused", at), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::scheduled_runs
