// The refusals of a background task a turn schedules come before the autonomy limit is
// claimed, so a call that cannot run never uses up a run of the limit.
#include "app/companion_runs/subagent_background.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/background/start_queue.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/settings/settings.h"
#include "tests/support/temp_dir.h"

namespace qv::companion_runs {
namespace {

// Calls schedule_background_task on a ChatApp that has just settings and a start queue, with a
// claim callback that records its calls and refuses each one. Every case takes this valid request
// and spoils a single field, so the error that comes back belongs to that field. The record must
// stay empty through those cases and through the pause, and the last call, which passes the
// checks, must leave exactly one claim.
BackgroundTaskRequest valid_request() {
  BackgroundTaskRequest r;
  r.companion_id = "quon";
  r.parent_key = "quon:conversation";
  r.conversation_id = "conversation-1";
  r.child_key = "quon:conversation#subagent:1";
  r.label = "Flights";
  r.prompt = "Find flights to Lisbon";
  r.acknowledgment = "I'll look for flights.";
  r.agent = "general";
  r.run_key = "run-1";
  return r;
}

TEST(BackgroundSchedule, EveryRefusalComesBeforeTheClaimOfTheLimit) {
  test::TempAppDirs dirs;
  settings::Settings s = settings::default_settings();
  settings::Shared shared(s);
  auto starts = std::make_shared<background::StartQueue>();
  chat::ChatApp app;
  app.shared = &shared;
  app.starts = starts.get();

  std::vector<std::string> claims;
  // A returned string is the refusal, so even a valid request ends in an error here. The recorded
  // entry is kind and label joined by a colon, "task:Flights" for the valid request.
  const ClaimRun claim = [&](std::string_view kind, std::string_view label) -> std::optional<std::string> {
    claims.push_back(std::string(kind) + ":" + std::string(label));
    return std::string("The autonomy limit holds this run.");
  };
  struct Case {
    std::string name;
    std::function<void(BackgroundTaskRequest&)> change;
    std::string error;
  };
  // The long label has 81 letters, one over the limit of 80, and the cases with only spaces show
  // that blank text counts as missing.
  const std::vector<Case> cases = {
      {"no label", [](BackgroundTaskRequest& r) { r.label = "  "; },
       "Give the task a short label of at most 80 characters."},
      {"a long label", [](BackgroundTaskRequest& r) { r.label = std::string(81, 'l'); },
       "Give the task a short label of at most 80 characters."},
      {"no prompt", [](BackgroundTaskRequest& r) { r.prompt = ""; },
       "The task needs a prompt of at most 16000 characters."},
      {"no acknowledgment", [](BackgroundTaskRequest& r) { r.acknowledgment = " "; },
       "A background task needs one short acknowledgment for the user, at most 500 characters."},
      {"no conversation", [](BackgroundTaskRequest& r) { r.conversation_id = ""; },
       "This conversation is no longer open. Send the request again."},
      {"no scheduling run", [](BackgroundTaskRequest& r) { r.run_key = " "; },
       "The turn that scheduled this task is gone. Send the request again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundTaskRequest r = valid_request();
    c.change(r);
    auto scheduled = schedule_background_task(app, std::move(r), claim);
    ASSERT_FALSE(scheduled);
    EXPECT_EQ(scheduled.error().message, c.error);
    // The record is shared by all cases and not cleared between them. The front of it is read only
    // when the check fails, and then it has an entry.
    EXPECT_TRUE(claims.empty()) << claims.front();
  }

  settings::Settings paused = s;
  paused.paused_all = true;
  // The app reads the settings through its pointer to shared, so the stored pause holds for the
  // next call without building a new app.
  shared.store(paused);
  auto held_by_pause = schedule_background_task(app, valid_request(), claim);
  ASSERT_FALSE(held_by_pause);
  EXPECT_TRUE(claims.empty());
  // With the pause still stored, the last call would be refused before it could claim.
  shared.store(s);

  // A call that passes every check is the one that claims, and the limit's answer is its own.
  auto held = schedule_background_task(app, valid_request(), claim);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "The autonomy limit holds this run.");
  EXPECT_EQ(claims, std::vector<std::string>{"task:Flights"});
}

}  // namespace
}  // namespace qv::companion_runs
