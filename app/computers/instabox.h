#pragma once
// A companion's InstaBox machine: the one client of the InstaBox API, the machine found by
// the name derived from the companion and checked as the bot's own, the service's change
// operations awaited, shell commands run through the machine's exec endpoint, the desktop
// bridge script installed there and run once per action, and the wake from any state to a
// desktop that can be captured.
//
// Thread safety: plain asynchronous functions; only the bridge record is shared, behind its
// own lock.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/computers/cloud.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::computers {

inline constexpr std::string_view kInstaBoxNoKey = "Add your InstaBox API key in the Computer card first.";

// ---- The client ----
struct InstaBoxRequest {
  std::string method;
  std::string path;
  std::optional<OrderedJson> body;
  std::chrono::seconds limit{30};
  RepeatedKeys repeated_keys = RepeatedKeys::last_wins;
};

Result<std::string> instabox_api_key(const CloudAccess& access);
// The same off the I/O thread.
Task<Result<std::string>> instabox_key(const CloudAccess& access);
Task<Result<CloudAnswer>> instabox_request(const CloudAccess& access, InstaBoxRequest request);
Task<Result<Json>> instabox_json(const CloudAccess& access, InstaBoxRequest request);
std::string instabox_error_message(const CloudAccess& access, int status, const Json& body);

// ---- Machines and operations ----
struct InstaBoxMachine {
  std::string id;
  std::string state;
  bool ready = false;
};

std::string instabox_machine_name(std::string_view companion_id);
Task<Result<std::optional<InstaBoxMachine>>> find_instabox_machine(CloudAccess access, std::string companion_id);
Task<Result<void>> wait_instabox_operation(CloudAccess access, Json answer, std::string label, int seconds);
std::string instabox_quota_message(const CloudAccess& access, int status, const Json& body,
                                   const std::optional<Json>& usage);

// ---- Commands ----
struct InstaBoxCommand {
  std::string machine_id;
  std::string command;
  std::optional<std::string> input;
  unsigned limit = 30;
};
struct InstaBoxOutcome {
  std::string out;
  std::string err;
  std::int64_t exit_code = -1;
  bool timed_out = false;
};
Task<Result<InstaBoxOutcome>> instabox_exec_raw(CloudAccess access, InstaBoxCommand command);
Task<Result<std::string>> instabox_exec(CloudAccess access, InstaBoxCommand command);

// ---- The desktop bridge ----
Task<Result<void>> install_instabox_desktop(CloudAccess access, std::string machine_id);
Task<Result<OrderedJson>> run_instabox_desktop(CloudAccess access, std::string machine_id, OrderedJson request,
                                               unsigned limit);
Task<Result<OrderedJson>> instabox_capture(CloudAccess access, std::string machine_id);

// ---- Wake ----
Task<Result<void>> ensure_instabox_machine(CloudAccess access, std::string companion_id, bool may_create);

}  // namespace qv::computers
