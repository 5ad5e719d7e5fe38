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

// The bots' "reader" session, whose lock is held from `lock` to `unlock`.
class BotsReader final : public BrowserReader {
 public:
  explicit BotsReader(bots::BrowserBots* bots) : bots_(bots) {}
  bool available() const override { return bots::find_browser_stage().ok(); }
  Task<Result<OrderedJson>> send(std::string session, std::string operation, OrderedJson arguments) const override {
    return bots::send_browser_request(*bots_, std::move(session), std::move(operation), std::move(arguments));
  }
  Task<bool> lock(std::chrono::milliseconds limit) const override { return lock_within(bots_, lock_, limit); }
  void unlock() const override {
    lock_->held.reset();
    lock_->mutex.reset();
  }
  Task<void> sleep(std::chrono::milliseconds pause) const override { return sleep_for(pause); }

 private:
  bots::BrowserBots* bots_;
  std::shared_ptr<ReaderLock> lock_ = std::make_shared<ReaderLock>();
};

}  // namespace

std::shared_ptr<const BrowserReader> reader_browser(const ipc::StateRegistry* registry) {
  bots::BrowserBots* bots = registry != nullptr ? registry->find<bots::BrowserBots>() : nullptr;
  if (bots == nullptr) return nullptr;
  return std::make_shared<BotsReader>(bots);
}

}  // namespace qv::tools::web
