/*
 * Puts a companion's cloud computer to rest through its service's web interface.
 * pause_cloud_computer picks the service by runtime name, and both services then follow one order:
 * key, lookup, running state, request, check of the outcome. The early exits before the request
 * are successes, so a caller may ask for a pause without knowing the computer's state.
 */
#include "app/computers/pause.h"

#include "app/computers/daytona.h"
#include "app/computers/instabox.h"
#include "app/computers/runtimes.h"

namespace qv::computers {

using namespace std::chrono_literals;

// False stands for any failure to get the key, not just a missing one.
Task<bool> instabox_configured(const CloudAccess& access) {
  Result<std::string> key = co_await instabox_key(access);
  co_return key.ok();
}

Task<bool> daytona_configured(const CloudAccess& access) {
  Result<std::string> key = co_await daytona_key(access);
  co_return key.ok();
}

namespace {

Task<Result<void>> pause_instabox(CloudAccess access, std::string companion_id) {
  const bool configured = co_await instabox_configured(access);
  if (!configured) co_return ok();
  Result<std::optional<InstaBoxMachine>> found = co_await find_instabox_machine(access, companion_id);
  if (!found) co_return std::move(found).error();
  // Only the exact state "running" is suspended; a machine in any other state is left as it is.
  if (!*found || (*found)->state != "running") co_return ok();
  InstaBoxRequest post;
  post.method = "POST";
  post.path = "/v1/machines/" + (*found)->id + "/suspend";
  post.limit = 60s;
  Result<Json> answer = co_await instabox_json(access, std::move(post));
  if (!answer) co_return std::move(answer).error();
  // The suspend request's answer is handed on to be waited for, so success here means the
  // operation ended well and not merely that it was accepted.
  Result<void> done = co_await wait_instabox_operation(access, std::move(*answer), "pause this computer", 120);
  co_return done;
}

Task<Result<void>> pause_daytona(CloudAccess access, DaytonaOs os, std::string companion_id) {
  const bool configured = co_await daytona_configured(access);
  if (!configured) co_return ok();
  Result<std::optional<DaytonaSandbox>> found = co_await find_daytona_sandbox(access, companion_id, os);
  if (!found) co_return std::move(found).error();
  if (!*found || (*found)->state != daytona_running_state(os)) co_return ok();
  // The id becomes part of the request's address, so it is checked before the address is built.
  if (!valid_service_id((*found)->id)) co_return fail(std::string(kDaytonaBadId));
  const std::string address = daytona_sandbox_url(access, os, (*found)->id);
  const bool linux = os == DaytonaOs::linux;
  DaytonaRequest post;
  post.method = "POST";
  post.url = address + (linux ? "/pause" : "/stop");
  post.limit = 60s;
  Result<CloudAnswer> answer = co_await daytona_request(access, std::move(post));
  if (!answer) co_return std::move(answer).error();
  // A Linux sandbox that answers the pause with 409 is stopped instead. The second answer replaces
  // the first, so 409 then 200 succeeds, while 409 then 500 fails below. On Windows and macOS a
  // 409 is an error straight away.
  if (answer->status == 409 && linux) {
    DaytonaRequest stop;
    stop.method = "POST";
    stop.url = address + "/stop";
    stop.limit = 60s;
    answer = co_await daytona_request(access, std::move(stop));
    if (!answer) co_return std::move(answer).error();
  }
  if (answer->status < 200 || answer->status > 299) co_return fail(daytona_error_message(answer->status, answer->body));
  // Forgotten only after the service agreed; a failed pause keeps what is known of the desktop.
  forget_daytona_desktop(access, companion_id);
  co_return ok();
}

}  // namespace

Task<Result<void>> pause_cloud_computer(CloudAccess access, std::string runtime, std::string companion_id) {
  if (auto os = daytona_os_of(runtime)) {
    Result<void> paused = co_await pause_daytona(std::move(access), *os, std::move(companion_id));
    co_return paused;
  }
  Result<void> paused = co_await pause_instabox(std::move(access), std::move(companion_id));
  co_return paused;
}

}  // namespace qv::computers
