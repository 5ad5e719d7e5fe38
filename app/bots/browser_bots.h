#pragma once
// The companions' bot browsers as the rest of the program reaches them: the program's one
// registry (`BrowserBots`, managed state) of headless Chromium runtimes, keyed by companion
// id, plus the shared "reader" browser of the web tools. The program makes it at start,
// closes idle browsers from a timer and closes them all at exit.
//
// Thread safety: every function may be called from any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/bots/browser_runtime.h"
#include "app/core/json.h"
#include "app/core/shared_json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::ipc {
class StateRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::bots {

// The Chromium executable: QUONVELLI_BROWSER_STAGE (the program, or a folder holding
// "chromium" or "chrome"), else "chromium" on the PATH; a sentence when none is there.
Result<std::string> find_browser_stage();

// Whether `find_browser_stage` finds one now; each turn asks. Under the same two settings
// (QUONVELLI_BROWSER_STAGE and PATH) a search finds something for as long as the program it
// found last is still there: one look at that program spares the walk along the PATH.
class BrowserStageSearch {
 public:
  bool found();

 private:
  struct Found {
    std::optional<std::string> stage_setting;  // QUONVELLI_BROWSER_STAGE
    std::optional<std::string> path_setting;   // PATH
    std::string program;
  };
  qv::Mutex mu_;
  std::optional<Found> last_ GUARDED_BY(mu_);
};

// The settings the program starts with: the found stage, profiles below the local folder,
// and the proxy passwords read from `credentials` when a browser starts.
BrowserConfig default_browser_config(settings::Credentials credentials = settings::Credentials());

// One request to the browser of `key` (a companion id, or "reader"), started when needed.
Task<Result<OrderedJson>> send_browser_request(BrowserBots& bots, std::string key, std::string operation,
                                               OrderedJson arguments);

// ---- The `computer_browser` tool ----

// The tool definition: name `computer_browser`, description and input schema.
SharedJson browser_tool_definition();
// The runtime request of a tool call: the known argument keys and the operation.
OrderedJson browser_request_args(const OrderedJson& arguments, std::string_view operation);
// Runs the request on the companion's browser under its browser lock; refused while the
// person holds control.
Task<Result<OrderedJson>> browser_tool_call(BrowserBots& bots, std::string companion_id, OrderedJson request,
                                            bool person_has_control);
// The refused local or private address when the failure is such a refusal.
std::optional<std::string> check_browser_address(std::string_view failure);
// Under the companion's browser lock, stops the step its browser runs now; a failure only
// writes a log line.
Task<void> run_browser_interrupt(BrowserBots& bots, std::string companion_id);

// The approval card of a local or private address.
struct PrivateAddressApproval {
  std::string tool;
  std::string summary;
  std::string detail;
  OrderedJson arguments;
};
PrivateAddressApproval private_address_approval(std::string_view origin);

// The refusal when the approval gate cannot ask the user.
std::string private_address_refusal(std::string_view origin);

// Asks, outside a tool call, whether a bot browser may open the private address `origin`.
// Such an ask has no conversation to show its card in, so it is refused with
// `private_address_refusal`; a tool call asks the person through its own turn instead.
Task<Result<void>> approve_private_address(ipc::StateRegistry& state, ipc::EventSink& events, std::string origin);

// ---- Per companion files ----

// The companion's browser connection settings file, and its private profile folder.
std::filesystem::path browser_connection_file(std::string_view companion_id);
std::filesystem::path browser_profile_folder(const BrowserBots& bots, std::string_view companion_id);
// The credential store entry of the companion's browser proxy password.
std::string browser_proxy_password_entry(std::string_view companion_id);

// At a companion's removal: closes its browser, removes its profile folder and its
// connection file. Failures are ignored, as the removal goes on regardless.
void remove_companion_browser(BrowserBots& bots, std::string_view companion_id);

}  // namespace qv::bots
