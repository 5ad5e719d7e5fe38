#include "app/tools/web/bot_reader.h"

#include "app/async/runtime.h"
#include "app/bots/browser_bots.h"
#include "app/core/log.h"
#include "app/ipc/state.h"

namespace qv::tools::web {

namespace {

// The reader's lock, its guard kept until `unlock`; only the holder touches `held`.
struct ReaderLock {
  std::shared_ptr<AsyncMutex> mutex;
  std::optional<AsyncMutex::Guard> held;
};

Task<void> take_lock(bots::BrowserBots* bots, std::shared_ptr<ReaderLock> lock) {
  std::shared_ptr<AsyncMutex> mutex = bots->browser_lock("reader");
  AsyncMutex::Guard guard = co_await mutex->lock();
  lock->mutex = std::move(mutex);
  lock->held.emplace(std::move(guard));
}

// The bots' "reader" session, whose lock is held from `lock` to `unlock`.
class BotsReader final : public BrowserReader {
 public:
  explicit BotsReader(bots::BrowserBots* bots) : bots_(bots) {}
  bool available() const override { return bots::find_browser_stage().ok(); }
  Task<Result<OrderedJson>> send(std::string session, std::string operation, OrderedJson arguments) const override {
    return bots::send_browser_request(*bots_, std::move(session), std::move(operation), std::move(arguments));
  }
  Task<void> lock() const override { return take_lock(bots_, lock_); }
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
