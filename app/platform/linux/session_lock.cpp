#include "app/platform/session_lock.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/platform/process.h"

namespace qv::platform {

namespace {

class LogindSessionLock final : public SessionLock {
 public:
  bool locked() override {
    const char* session = std::getenv("XDG_SESSION_ID");
    if (session == nullptr || *session == '\0') return false;
    auto loginctl = find_on_path("loginctl");
    if (!loginctl) return false;
    SpawnOptions spawn;
    spawn.argv = {*loginctl, "show-session", session, "-p", "LockedHint", "--value"};
    spawn.in = Stdio::null;
    spawn.err = Stdio::null;
    auto out = run_process(std::move(spawn), "", std::chrono::seconds(2));
    if (!out || out->timed_out || out->status.code != 0) return false;
    return out->out.starts_with("yes");
  }
};

}  // namespace

std::unique_ptr<SessionLock> open_session_lock() { return std::make_unique<LogindSessionLock>(); }

}  // namespace qv::platform
