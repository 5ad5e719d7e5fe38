#include "app/tools/web/bot_reader.h"

#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/bots/browser_bots.h"
#include "app/core/log.h"
#include "app/ipc/state.h"

namespace qv::tools::web {

namespace {

// The reader's lock is taken with a time limit, and the guard kept until `unlock`; only the
// holder touches `held`.
struct ReaderLock {
  std::shared_ptr<AsyncMutex> mutex;
  std::optional<AsyncMutex::Guard> held;
};

Task<bool> lock_within(bots::BrowserBots* bots, std::shared_ptr<ReaderLock> lock, std::chrono::milliseconds limit) {
  std::shared_ptr<AsyncMutex> mutex = bots->browser_lock("reader");
  Task<AsyncMutex::Guard> take = mutex->lock();
  Task<void> wait = sleep_for(limit);
  auto first = co_await first_of(std::move(take), std::move(wait));
  if (first.index() != 0) co_return false;
  lock->mutex = std::move(mutex);
  lock->held.emplace(std::move(std::get<0>(first)));
  co_return true;
}

}  // namespace

std::shared_ptr<BrowserReader> reader_browser(const ipc::StateRegistry* registry) {
  bots::BrowserBots* bots = registry != nullptr ? registry->find<bots::BrowserBots>() : nullptr;
  if (bots == nullptr) return nullptr;
  auto reader = std::make_shared<BrowserReader>();
  auto lock = std::make_shared<ReaderLock>();
  reader->available = [] { return bots::find_browser_stage().ok(); };
  reader->send = [bots](std::string session, std::string operation, OrderedJson arguments) {
    return bots::send_browser_request(*bots, std::move(session), std::move(operation), std::move(arguments));
  };
  reader->lock = [bots, lock](std::chrono::milliseconds limit) { return lock_within(bots, lock, limit); };
  reader->unlock = [lock] {
    lock->held.reset();
    lock->mutex.reset();
  };
  reader->sleep = [](std::chrono::milliseconds d) { return sleep_for(d); };
  return reader;
}

}  // namespace qv::tools::web
