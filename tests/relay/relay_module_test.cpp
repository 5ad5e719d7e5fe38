// The relay's services as the running program builds them from its managed state.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "app/async/runtime.h"
#include "app/checkbacks/record.h"
#include "app/core/clock.h"
#include "app/ipc/state.h"
#include "app/relay/module.h"
#include "app/routines/scheduler.h"
#include "app/routines/store.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(RelayInTheProgram, AnAgentsStopIsLookedAtByAPassAtOnce) {
  test::TempAppDirs dirs;
  auto store = std::make_shared<routines::RoutinesStore>();
  {
    auto db = store->open();
    ASSERT_TRUE(db) << db.error().message;
    checkbacks::NewCheckBack w;
    w.about = "the api tests";
    w.done_when = "they pass";
    w.wake.kind = checkbacks::CheckBackWake::Kind::event;
    w.wake.event = "agent_stopped";
    w.every_ms = 3'600'000;
    w.until_at = static_cast<std::int64_t>(now_unix_ms()) + 86'400'000;
    w.max_checks = 4;
    ASSERT_TRUE(checkbacks::create_check_back(*db, "quon", "conv-1", "call-1", w, now_unix_ms()));
  }
  ipc::StateRegistry state;
  ASSERT_TRUE(state.manage(store));
  auto requests = std::make_shared<routines::PassRequests>();
  ASSERT_TRUE(state.manage(requests));

  // A scheduler whose own rounds are an hour apart: only a requested pass can come in time.
  std::promise<void> passed;
  std::atomic<bool> once{false};
  // A host that is never paused and only hears the check-backs' step that ends every pass.
  struct PassHeard final : routines::SchedulerHost {
    std::function<void()> heard;
    bool paused_all() const override { return false; }
    std::string routine_quiet() const override { return ""; }
    void start_webhook_listener() const override {}
    void check_backs(Db&, std::int64_t) const override { heard(); }
  };
  auto host = std::make_shared<PassHeard>();
  host->heard = [&] {
    if (!once.exchange(true)) passed.set_value();
  };
  routines::SchedulerServices scheduler;
  scheduler.runs.store = store;
  scheduler.host = host;
  routines::RoutineScheduler running(std::move(scheduler), {.first = 1h, .between = 1h});
  requests->attach(&running);

  test::RecordingSink events;
  AsyncRuntime async(1, 1);
  const relay::RelayServices services = relay::program_services(state, events, async);
  ASSERT_TRUE(services.stops);
  services.stops->agent_stopped(OrderedJson::parse(R"({"hook_event_name":"Stop","cwd":"/home/ada/Work/Api"})"));
  EXPECT_EQ(passed.get_future().wait_for(30s), std::future_status::ready);
  requests->attach(nullptr);
}

}  // namespace
}  // namespace qv
