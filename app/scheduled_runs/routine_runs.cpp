/*
 * Turns a routine into a queued background task and runs the scheduler that decides when. One set
 * of run services, built in `start_routines`, goes to the live runs, the run record and the
 * scheduler, so manual and scheduled runs start tasks the same way. The end of a run comes back
 * through the run record, which books it with the routine.
 */
#include "app/scheduled_runs/routine_runs.h"

#include <utility>

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/connector_calls/polls.h"
#include "app/core/clock.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/routines/runs.h"
#include "app/routines/scheduler.h"
#include "app/routines/webhook.h"
#include "app/settings/settings.h"

namespace qv::scheduled_runs {
namespace {

// A routine run as a background task of its companion, on a thread of its own under the
// companion's conversation.
Result<std::string> start_routine_task(const SideTasks& side, const routines::Routine& r) {
  // Comes first so that a pause or a reached limit refuses the run before a conversation is
  // ensured or a row is written.
  ASSIGN_OR_RETURN(auto settings, claim_side_task(side, "routine", r.name));
  chat::ChatApp& chat_app = *side.chat_app;
  ASSIGN_OR_RETURN(auto prepared, prepare_side_turn(chat_app, settings, r.companion_id, routines::kRoutineRunParagraph));

  // For companion `c1` the parent key is `c1:conversation`, and a run of routine `r7` gets the
  // child key `c1:conversation#routine:r7:` plus a random tail. The tail keeps two runs of one
  // routine on separate threads.
  const std::string parent_key = r.companion_id + ":conversation";
  ASSIGN_OR_RETURN(auto conversation_id, chat::ensure_thread_conversation(*chat_app.chat, parent_key));
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  background::BackgroundTask task;
  task.id = random_hex(16);
  task.companion_id = r.companion_id;
  task.parent_key = parent_key;
  task.conversation_id = conversation_id;
  task.child_key = fmt::format("{}#routine:{}:{}", parent_key, r.id, random_hex(16));
  // The title is limited to 80 characters and the prompt to 16,000, so a longer routine prompt
  // reaches the task cut.
  task.title = cut_chars(r.name, 80);
  task.prompt = cut_chars(r.prompt, 16'000);
  task.acknowledgment = std::string(routines::kRoutineAcknowledgment);
  task.agent = "general";
  task.status = "queued";
  // Both times come from one clock reading, so a new row starts with them equal.
  task.created_at = now;
  task.updated_at = now;
  task.routine_id = r.id;
  // False because a routine's own prompt is not outside content by itself; the mark is set through
  // `mark_outside_content` below, once the task id is known.
  return queue_side_task(side, std::move(task), std::move(prepared), false);
}

// A routine's run as a task of the chat path, with the autonomy limit and the outside
// content mark of its thread.
class SideRoutineTasks final : public routines::RoutineTasks {
 public:
  explicit SideRoutineTasks(SideTasks side) : side_(side) {}
  Result<std::string> start_task(const routines::Routine& r) const override { return start_routine_task(side_, r); }
  // Does nothing when the program keeps no autonomy limit.
  void reset_autonomy() const override {
    if (side_.control != nullptr) side_.control->autonomy.reset(side_.events);
  }
  void mark_outside_content(std::string_view task_id) const override {
    // Builds the thread's key from the task id with the same function `queue_side_task` uses, so
    // both marks land on the same thread.
    side_.chat_app->chat->threads.mark_outside_content(background::background_run_key(task_id), now_unix_ms());
  }

 private:
  const SideTasks side_;
};

// The poll triggers read the companion's connected apps.
class ConnectedAppReads final : public routines::ConnectorReads {
 public:
  explicit ConnectedAppReads(const connector_calls::ConnectorCallServices& calls) : calls_(&calls) {}
  Result<OrderedJson> poll(std::string_view companion_id, std::string_view connector, std::string_view operation,
                           const OrderedJson& input) const override {
    return connector_calls::poll_trigger_runtime(*calls_, companion_id, connector, operation, input);
  }

 private:
  const connector_calls::ConnectorCallServices* calls_;
};

// The live settings' pause and quiet hours, the webhook listener and the check-backs' pass.
class ProgramSchedulerHost final : public routines::SchedulerHost {
 public:
  ProgramSchedulerHost(const settings::Shared& shared, routines::WebhookListener& listener,
                       checkbacks::PassServices check_backs)
      : shared_(&shared), listener_(&listener), check_backs_(std::move(check_backs)) {}
  // Asked of the live settings at each call, so a pause switched on while the scheduler runs is
  // seen the next time it asks.
  bool paused_all() const override { return shared_->settings().paused_all; }
  std::string routine_quiet() const override { return shared_->load().routine_quiet; }
  void start_webhook_listener() const override { listener_->start(); }
  // Works on the database handle and the time the scheduler passes in, so this pass and its caller
  // share one clock reading.
  void check_backs(Db& db, std::int64_t now_ms) const override {
    checkbacks::check_back_pass(check_backs_, db, now_ms);
  }

 private:
  const settings::Shared* shared_;
  routines::WebhookListener* listener_;
  const checkbacks::PassServices check_backs_;
};

struct RunningRoutines {
  routines::PassRequests* requests = nullptr;  // managed state, which outlives this
  std::unique_ptr<routines::WebhookListener> listener;
  std::unique_ptr<routines::RoutineScheduler> scheduler;
  // The order matters. Requests are detached first, so none can reach a scheduler that is going
  // away; then the scheduler goes, since its host holds a plain pointer to the listener; the
  // listener goes last.
  ~RunningRoutines() {
    requests->attach(nullptr);
    scheduler.reset();
    listener.reset();
  }
};

}  // namespace

// The copy is made before the lock is taken, which leaves only a pointer move under it.
void RoutineRunRecord::start(const routines::RunServices& runs) {
  auto kept = std::make_shared<const routines::RunServices>(runs);
  qv::MutexLock lock(mu_);
  runs_ = std::move(kept);
}

void RoutineRunRecord::finish_routine_run(const std::optional<std::string>& routine, std::string_view status,
                                          const std::optional<std::string>& detail) const {
  // The pointer is copied under the lock and used after it is released: the bookkeeping does not
  // hold up other callers, and the services stay alive even if `start` replaces them meanwhile.
  std::shared_ptr<const routines::RunServices> runs;
  {
    qv::MutexLock lock(mu_);
    runs = runs_;
  }
  // An end without a routine id belongs to some other background task and is ignored, as is one
  // that arrives before `start`.
  if (runs != nullptr && routine) routines::finish_routine_run(*runs, *routine, status, detail);
}

std::shared_ptr<void> start_routines(RoutinePieces pieces) {
  const SideTasks side = pieces.side;
  chat::ChatApp* chat_app = side.chat_app;
  routines::RunServices runs;
  runs.store = pieces.store;
  runs.events = side.events;
  runs.tasks = std::make_shared<SideRoutineTasks>(side);
  pieces.live->set(runs);

  pieces.run_ends->start(runs);

  routines::PassRequests* requests = pieces.requests;
  auto running = std::make_shared<RunningRoutines>();
  // Set straight after construction because the destructor dereferences it without a check, even
  // if a later step here throws.
  running->requests = requests;
  routines::WebhookServices hooks;
  hooks.store = pieces.store;
  hooks.events = side.events;
  hooks.passes = requests;
  // Only built here; it starts listening when the scheduler calls `start_webhook_listener` on its
  // host. It has to exist before the host, which takes a reference to it.
  running->listener = std::make_unique<routines::WebhookListener>(std::move(hooks));
  routines::SchedulerServices scheduler;
  scheduler.runs = runs;
  // The listener outlives the scheduler: the running routines let go of the scheduler first.
  scheduler.host = std::make_shared<ProgramSchedulerHost>(*chat_app->shared, *running->listener,
                                                          std::move(pieces.check_backs));
  scheduler.poll.reads = std::make_shared<ConnectedAppReads>(*pieces.calls);
  running->scheduler = std::make_unique<routines::RoutineScheduler>(std::move(scheduler));
  // Attached last, when the scheduler is fully built, so a request for a pass never meets a
  // half-made one.
  requests->attach(running->scheduler.get());
  // Converted to `shared_ptr<void>`, which still runs the `RunningRoutines` destructor when the
  // last holder lets go.
  return running;
}

}  // namespace qv::scheduled_runs
