#pragma once
// approvals.jsonl in the local folder: one compact JSON line per recorded decision, newest
// last. Past 1,000,000 bytes the file starts again. Appends take no lock; each line is one
// write in append mode, and every failure is ignored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/approvals/action.h"
#include "app/core/json.h"

namespace qv::approvals {

inline constexpr std::uintmax_t kLogRestartBytes = 1'000'000;

// The ids of the running turn; empty texts outside a turn.
struct TurnScope {
  std::string companion_id;
  std::string conversation_id;
  std::string run_id;
  std::string tool_call_id;
};

struct LoggedDecision {
  std::string decision;  // "allow", "ask" or "deny"
  std::string source;
  std::optional<std::string> rule_id;
  std::string reason;
};

std::filesystem::path approvals_log_path();  // local folder / approvals.jsonl

// The line's object, keys in the file's order; target and detail redacted.
OrderedJson approval_log_record(std::uint64_t at_ms, const std::optional<TurnScope>& scope,
                                const ApprovalAction& action, const LoggedDecision& decision);

void append_approval_log(const std::filesystem::path& path, const OrderedJson& record);

// The lines that parse as JSON objects, oldest first; empty when the file cannot be read.
std::vector<OrderedJson> read_approval_log(const std::filesystem::path& path);

}  // namespace qv::approvals
