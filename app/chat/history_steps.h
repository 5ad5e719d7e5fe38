#pragma once
// The steps under a reply in the history view: each tool call with its outcome, context
// compactions, the shared-memory recall and the decision-model consultation of a turn, and
// the steps a background worker reported. Pure functions over a copy of the messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/chat/messages.h"
#include "app/core/json.h"
#include "app/extension/connectors.h"

namespace qv::chat {

struct HistoryStep {
  std::string id;
  std::string kind;
  std::string tool_name;
  std::string status = "ok";  // "ok", "failed", "blocked" or "interrupted"
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::uint64_t> saved_tokens;
  std::optional<std::uint64_t> tokens_before;
  std::optional<std::uint64_t> tokens_after;
  std::optional<std::string> output;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> detail;
  std::optional<std::string> target;
  std::optional<std::int64_t> ended_at_ms;
  std::optional<std::string> worker_task_id;
};

// The step's keys in order ("id", "kind", "toolName", "status", ...), absent ones left out.
OrderedJson history_step_json(const HistoryStep& step);

// A step a background worker recorded; none without a text `id`.
std::optional<HistoryStep> read_worker_step(const OrderedJson& value);

// One entry of the view being built, with the stored message it came from.
struct ViewEntry {
  OrderedJson json;
  std::size_t source = 0;
};

// Collects the steps of the stored messages and attaches each group to its turn's entry:
// the entry's `steps` (a list, present on every regular entry) and `runId` are updated. Calls
// of saved MCP connections' tools are named after `mcp_connections`.
void attach_reply_steps(const std::vector<StoredMessage>& messages, const std::vector<std::string>& turns,
                        std::span<const extension::McpConnectionNames> mcp_connections,
                        std::vector<ViewEntry>& entries);

}  // namespace qv::chat
