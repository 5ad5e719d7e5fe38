#pragma once
// A companion's Daytona computer: the one client of the Daytona API and of each sandbox's
// toolbox address, the sandbox lookup by remembered id or by the bot's labels, the start-up
// from any state to a desktop that can be captured, and every desktop action of the bot's
// computer tools carried out as toolbox requests. Refusals become sentences for the person.
//
// Thread safety: plain asynchronous functions; the desktop memory of `CloudAccess` is locked
// per map for one step at a time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/computers/cloud.h"
#include "app/computers/runtimes.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::computers {

inline constexpr std::string_view kDaytonaNoKey = "Add your Daytona API key in the Computer card first.";
inline constexpr std::string_view kDaytonaBadDescription = "Daytona returned an unexpected sandbox description.";
inline constexpr std::string_view kDaytonaBadId = "Daytona returned an unexpected sandbox id.";

enum class DaytonaSize { small, medium, large };

std::string_view daytona_os_text(DaytonaOs os);
std::string_view daytona_os_display(DaytonaOs os);
std::string_view daytona_running_state(DaytonaOs os);
std::optional<DaytonaSize> parse_daytona_size(std::string_view text);

// ---- The client ----
struct DaytonaRequest {
  std::string method;
  std::string url;
  std::vector<http::HttpHeader> headers;
  std::optional<OrderedJson> body;
  std::chrono::seconds limit{30};
};

DaytonaRequest daytona_call(std::string method, std::string url, std::chrono::seconds limit,
                            std::optional<OrderedJson> body = std::nullopt);

Result<std::string> daytona_api_key(const CloudAccess& access);
// The same off the I/O thread.
Task<Result<std::string>> daytona_key(const CloudAccess& access);
Task<Result<CloudAnswer>> daytona_request(const CloudAccess& access, DaytonaRequest request);
Task<Result<Json>> daytona_request_json(const CloudAccess& access, DaytonaRequest request);
std::string daytona_error_message(int status, const Json& body);

// ---- Remembered sandboxes (computers.db) ----
std::optional<std::string> stored_daytona_sandbox(std::string_view companion_id, DaytonaOs os);
Result<void> remember_daytona_sandbox(std::string_view companion_id, DaytonaOs os, std::string_view sandbox_id);
// Deletes the row; its failure is the store's sentence, which the caller logs.
Result<void> forget_daytona_sandbox(std::string_view companion_id, DaytonaOs os);

// ---- Sandboxes ----
struct DaytonaSandbox {
  std::string id;
  std::string state;  // lower case; empty when missing
  std::optional<std::string> toolbox;
};

OrderedJson daytona_label_object(std::string_view companion_id, DaytonaOs os);
std::optional<DaytonaSandbox> read_daytona_sandbox(DaytonaOs os, const Json& value);
Result<void> check_daytona_labels(const Json& sandbox, std::string_view companion_id, DaytonaOs os);
std::string daytona_sandbox_url(const CloudAccess& access, DaytonaOs os, std::string_view id);
Task<Result<std::optional<DaytonaSandbox>>> find_daytona_sandbox(CloudAccess access, std::string companion_id,
                                                                  DaytonaOs os);

// ---- Start-up ----
struct DaytonaCreate {
  std::string url;
  OrderedJson body;
};
DaytonaCreate daytona_create_request(const CloudAccess& access, std::string_view companion_id, DaytonaOs os,
                                     DaytonaSize size);
Result<std::string> daytona_toolbox_base(const CloudAccess& access, const DaytonaSandbox& sandbox);
Task<Result<DaytonaSandbox>> ensure_daytona_computer(CloudAccess access, std::string companion_id, DaytonaOs os,
                                                     bool may_create);

// ---- Desktop queries ----
struct DaytonaShot {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct DaytonaWindow {
  std::string title;
  bool active = false;
};
Task<Result<DaytonaShot>> daytona_screenshot(CloudAccess access, std::string toolbox, std::optional<double> scale);
Task<Result<OrderedJson>> daytona_capture(CloudAccess access, std::string key, std::string toolbox);
Task<Result<std::vector<DaytonaWindow>>> daytona_list_windows(CloudAccess access, std::string toolbox);
Task<Result<void>> daytona_press_keys(CloudAccess access, std::string toolbox, std::string keys, DaytonaOs os);
std::string daytona_key_name(std::string_view piece, DaytonaOs os);

// ---- Desktop actions ----
Task<Result<OrderedJson>> run_daytona_action(CloudAccess access, std::string companion_id, std::string toolbox,
                                             DaytonaOs os, OrderedJson args);

// Forgets the companion's capture sizes, scale and pressed pointer.
void forget_daytona_desktop(const CloudAccess& access, std::string_view companion_id);

}  // namespace qv::computers
