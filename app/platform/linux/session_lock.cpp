/*
 * Tells whether the desktop session is locked by running loginctl for the session named in
 * XDG_SESSION_ID. Each call starts a new process and nothing is cached; without a clear "yes" the
 * answer is false.
 */
#include "app/platform/session_lock.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/platform/process.h"
#include "app/platform/program_search.h"

namespace qv::platform {

namespace {

class LogindSessionLock final : public SessionLock {
 public:
  bool locked() override {
    const char* session = std::getenv("XDG_SESSION_ID");
    if (session == nullptr || *session == '\0') return false;
    // A planted loginctl answering "no" would keep the vault open in a locked session.
    auto loginctl = find_trusted_program("loginctl");
    if (!loginctl) return false;
    SpawnOptions spawn;
    spawn.argv = {loginctl->string(), "show-session", session, "-p", "LockedHint", "--value"};
    spawn.in = Stdio::null;
    spawn.err = Stdio::null;
    // The caller waits for this, so a hanging loginctl is given up after two seconds.
    auto out = run_process(std::move(spawn), "", std::chrono::seconds(2));
    if (!out || out->timed_out || out->status.code != 0) return false;
    // The output ends with a newline, so comparing it whole with "yes" would fail.
    return out->out.starts_with("yes");
  }
};

}  // namespace

std::unique_ptr<SessionLock> open_session_lock() { return std::make_unique<LogindSessionLock>(); }

}  // namespace qv::platform
