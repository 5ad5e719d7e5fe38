#pragma once
// The `check_back` tool: a companion sets itself a watch (a clock time or an event), lists
// its open watches or cancels one. Arguments are cleaned and held to their limits before
// anything is stored; a refusal is {"error": sentence} and stores nothing.
//
// Thread safety: each call opens its own routines.db connection and closes it on return.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/checkbacks/ports.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/extension/tools.h"
#include "app/routines/store.h"
#include "app/tools/dispatch.h"
#include "app/tools/tool_list.h"

namespace qv::checkbacks {

struct CheckBack;

inline constexpr std::string_view kAboutLabel = "what to look at (`about`)";
inline constexpr std::string_view kDoneWhenLabel = "when the watch is done (`done_when`)";
inline constexpr std::string_view kSecretRefusal =
    "A check-back cannot hold a secret. Name the thing to look at, not its credentials.";

SharedJson check_back_tool_definition();

// The argument cleaned of control characters (line feeds kept) and trimmed; refused when
// empty, too long, or holding a secret (the whole text, and the text without path-like words).
Result<std::string> clean_watch_text(const OrderedJson* argument, std::size_t max_chars, std::string_view label);
// A JSON number of minutes in milliseconds, rounded and saturated; none for anything else.
std::optional<std::int64_t> minutes_arg_ms(const OrderedJson* argument);
// An RFC 3339 date-time with an offset in Unix milliseconds; none when absent or not text.
Result<std::optional<std::int64_t>> time_arg_ms(const OrderedJson* argument, std::string_view label);

// What the tool shows of a watch, times in the short local form.
OrderedJson check_back_view(const CheckBack& watch, std::int64_t now_ms);
std::string next_look_sentence(const CheckBack& watch, std::int64_t now_ms);

struct ToolServices {
  // routines.db, where the watches are; the program's store, or one of these services' own.
  std::shared_ptr<const routines::RoutinesStore> store = std::make_shared<const routines::RoutinesStore>();
  // Whether the companion may poll the app operation; null: `check_poll_source`.
  std::shared_ptr<const SourceCheck> sources;
  const TimeSource* time = &system_time();
  AsyncRuntime* runtime = nullptr;  // routines.db is used on its blocking pool; none: in place
};

// The compact JSON answer of one call.
std::string check_back_tool(const ToolServices& s, std::string_view companion_id, std::string_view conversation_id,
                            std::string_view call_id, const OrderedJson& arguments);

// The `check_back` tool as a family: offered to the person's own chat and calls while `on`
// answers yes (the `checkBacks` setting; empty: never); a watch set or cancelled tells the
// front end with "check-backs-changed".
std::unique_ptr<extension::ToolFamily> check_back_tool_family(ToolServices services, std::function<bool()> on);

}  // namespace qv::checkbacks
