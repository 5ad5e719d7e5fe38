/*
 * Rebuilds, from the stored messages of a thread, the steps shown with each reply: tool calls,
 * context compactions, and the decision-model and shared-memory marks. `attach_reply_steps` runs a
 * `Collector` over the messages in order; calls open steps in a group per run and turn, and later
 * results find their step through the turn and call id and finish it. Each group is then placed on
 * a view entry of its turn. Message order matters, since a result whose call has not been seen yet
 * is dropped. Separately, `history_step_json` and `read_worker_step` convert single steps to and
 * from JSON.
 */
#include "app/chat/history_steps.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "app/chat/remember_tool.h"
#include "app/checkbacks/step_summary.h"
#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/providers/redact.h"
#include "app/tools/names.h"

namespace qv::chat {

namespace {

constexpr std::size_t kProcessOutputChars = 4000;
constexpr std::size_t kDetailChars = 400;

// Accepts null, so a lookup can be passed in directly. Fractions such as 3.0 are refused, and an
// unsigned value above INT64_MAX gives none instead of wrapping to a negative number.
std::optional<std::int64_t> signed_of(const OrderedJson* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// The counterpart for counts: -1 gives none rather than a huge unsigned value.
std::optional<std::uint64_t> unsigned_of(const OrderedJson* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::string> optional_text(const OrderedJson& object, std::string_view key) {
  const auto* t = json_text_at(object, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

bool name_like(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  std::size_t pos = 0;
  return tools::scan_name_chars(text, pos);
}

// The last `n` characters of UTF-8 text.
std::string last_chars(std::string_view text, std::size_t n) {
  // Walks back byte by byte and counts only bytes that start a character, so the cut never splits
  // one. With n = 2, "aéb" is four bytes: "b" counts one, the second byte of "é" counts nothing,
  // its first byte counts two, and "éb" is returned.
  std::size_t chars = 0;
  std::size_t at = text.size();
  while (at > 0 && chars < n) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++chars;
  }
  return std::string(text.substr(at));
}

Json plain(const OrderedJson& v) { return Json(v); }

// One tool call in a common form for both message shapes. A missing id or name is an empty string,
// and a missing or unreadable input is null.
struct Call {
  std::string id;
  std::string name;
  OrderedJson input;
};

// `error` holds only what the message part itself marks as failed; `result_status` also judges the
// content.
struct ResultRef {
  std::string call_id;
  OrderedJson content;
  bool error = false;
};

// Steps of one run within one turn. The same run seen in two turns makes two groups.
struct Group {
  std::string run;
  std::string turn;
  std::vector<HistoryStep> steps;
};

// Holds references to the messages and turns, which must outlive it. `attach_reply_steps` fills it
// by position, so reordering the members breaks that initialisation.
struct Collector {
  const std::vector<StoredMessage>& messages;
  const std::vector<std::string>& turns;
  std::span<const extension::McpConnectionNames> mcp_connections;
  bool private_thread = false;
  std::vector<Group> groups;
  // From turn and call id to the group index and step index. Indices are stored because both
  // vectors grow while collecting, which would invalidate pointers. The turn is part of the key so
  // that a call id reused in another turn does not match.
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> calls;

  // Groups are only appended, in the order first seen, so an index handed out earlier stays valid.
  std::size_t group_of(const std::string& run, const std::string& turn) {
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (groups[g].run == run && groups[g].turn == turn) return g;
    groups.push_back({run, turn, {}});
    return groups.size() - 1;
  }

  void compaction(std::size_t i, const std::string& run, const OrderedJson& record) {
    HistoryStep step;
    step.id = fmt::format("compact-{}", i);
    step.kind = "compaction";
    step.tool_name = "context_compaction";
    step.started_at_ms = signed_of(json_value_at(messages[i], "quonvelli_at"));
    if (record.is_object()) {
      // The saving is set only if the count really fell: 12000 before and 3000 after saves 9000.
      // With 3000 before and 3500 after it stays unset, since the unsigned subtraction would wrap.
      step.tokens_before = unsigned_of(json_value_at(record, "tokensBefore"));
      step.tokens_after = unsigned_of(json_value_at(record, "tokensAfter"));
      if (step.tokens_before && step.tokens_after && *step.tokens_after < *step.tokens_before)
        step.saved_tokens = *step.tokens_before - *step.tokens_after;
    }
    groups[group_of(run, turns[i])].steps.push_back(std::move(step));
  }

  // Reads two shapes: "tool_use" parts inside `content`, and a `tool_calls` list beside it. Calls
  // without an id or name are kept, so each still becomes a step.
  static std::vector<Call> calls_of(const OrderedJson& m) {
    std::vector<Call> out;
    if (const OrderedJson* content = json_value_at(m, "content"); content && content->is_array()) {
      for (const auto& part : *content) {
        const auto* type = json_text_at(part, "type");
        if (!type) continue;
        const auto* name = json_text_at(part, "name");
        // Of the calls run on the provider's side, only web searches count.
        if (*type != "tool_use" && !(*type == "server_tool_use" && name && *name == "web_search")) continue;
        const auto* id = json_text_at(part, "id");
        const OrderedJson* input = json_value_at(part, "input");
        out.push_back({id ? *id : "", name ? *name : "", input ? *input : OrderedJson(nullptr)});
      }
    }
    if (const OrderedJson* list = json_value_at(m, "tool_calls"); list && list->is_array()) {
      for (const auto& call : *list) {
        const auto* id = json_text_at(call, "id");
        const OrderedJson* function = json_value_at(call, "function");
        const auto* name = function ? json_text_at(*function, "name") : nullptr;
        const auto* arguments = function ? json_text_at(*function, "arguments") : nullptr;
        // Here the arguments are JSON text. Text that does not parse becomes null, so later code
        // never handles a discarded value.
        OrderedJson input = nullptr;
        if (arguments) input = parse_ordered_json_or_discarded(*arguments);
        if (input.is_discarded()) input = nullptr;
        out.push_back({id ? *id : "", name ? *name : "", std::move(input)});
      }
    }
    return out;
  }

  void call_steps(std::size_t i, const std::string& run) {
    const auto found = calls_of(messages[i]);
    for (std::size_t k = 0; k < found.size(); ++k) {
      const auto& call = found[k];
      // These calls make no step and are not indexed, so their results find nothing to finish.
      if (call.name == "message_companion" || call.name == "send_message") continue;
      const Json input = plain(call.input);
      // A name that fails the check is shown as plain "tool". Connector calls are then resolved to
      // a display name, which needs the input and the known connections.
      std::string display = name_like(call.name) ? call.name : "tool";
      if (display == "connector_call" || display.starts_with("mcp_"))
        display = tools::resolve_connector_call_name(display, &input, mcp_connections);
      HistoryStep step;
      // The fallback id is built from positions: the second call of message 4 becomes "step-4-1".
      step.id = name_like(call.id) ? call.id : fmt::format("step-{}-{}", i, k);
      step.kind = tools::canonical_tool_name(display);
      step.tool_name = display;
      // A call counts as interrupted until its result is read, so one that never got a result
      // keeps this status.
      step.status = "interrupted";
      step.started_at_ms = signed_of(json_value_at(messages[i], "quonvelli_at"));
      if (!private_thread) step.target = tools::tool_call_summary_fields(display, input);
      const auto g = group_of(run, turns[i]);
      groups[g].steps.push_back(std::move(step));
      // Keyed by the call's raw id, not the step's fallback id, because results name the raw one.
      // If an id repeats within a turn, the later call takes the entry. The step must already be
      // pushed, as its index is the size less one.
      calls[{turns[i], call.id}] = {g, groups[g].steps.size() - 1};
    }
  }

  // A "tool" message is one result as a whole. Otherwise results are parts of `content`:
  // "tool_result" in user messages and "web_search_tool_result" in assistant messages. Other parts
  // are passed over.
  static std::vector<ResultRef> results_of(const OrderedJson& m, const std::string& role) {
    std::vector<ResultRef> out;
    if (role == "tool") {
      const auto* id = json_text_at(m, "tool_call_id");
      const OrderedJson* content = json_value_at(m, "content");
      out.push_back({id ? *id : "", content ? *content : OrderedJson(nullptr), false});
      return out;
    }
    const OrderedJson* content = json_value_at(m, "content");
    if (!content || !content->is_array()) return out;
    for (const auto& part : *content) {
      const auto* type = json_text_at(part, "type");
      if (!type) continue;
      const bool user_result = role == "user" && *type == "tool_result";
      const bool search_result = role == "assistant" && *type == "web_search_tool_result";
      if (!user_result && !search_result) continue;
      const auto* id = json_text_at(part, "tool_use_id");
      const OrderedJson* body = json_value_at(part, "content");
      bool error = false;
      if (user_result) {
        const OrderedJson* flag = json_value_at(part, "is_error");
        error = flag && flag->is_boolean() && flag->get<bool>();
      } else {
        // A search result is judged by its error code instead of an `is_error` flag.
        error = tool_error_code(part).has_value();
      }
      out.push_back({id ? *id : "", body ? *body : OrderedJson(nullptr), error});
    }
    return out;
  }

  // A denied text gives "blocked" and an interrupted or cancelled error gives "interrupted", each
  // at once and ahead of any failure flag. Otherwise a failure in one text marks the whole result:
  // {"exit_code": 1} gives "failed", {"error": "Cancelled"} gives "interrupted". Text that is not
  // JSON adds nothing beyond the denial test, so with no flag it counts as "ok".
  static std::string result_status(const ResultRef& result) {
    std::vector<std::string> texts;
    if (result.content.is_string()) {
      texts.push_back(result.content.get<std::string>());
    } else if (result.content.is_array()) {
      for (const auto& part : result.content)
        if (const auto* t = json_text_at(part, "text")) texts.push_back(*t);
    }
    bool flag = result.error;
    for (const auto& text : texts) {
      if (tool_result_denied(text)) return "blocked";
      auto parsed = parse_ordered_json_or_discarded(text);
      if (parsed.is_discarded()) continue;
      if (const auto* error = json_text_at(parsed, "error")) {
        const auto lower = to_lower(*error);
        if (lower == "interrupted" || lower == "cancelled") return "interrupted";
      }
      if (tool_result_is_error(text)) flag = true;
      if (auto code = signed_of(json_value_at(parsed, "exit_code")); code && *code != 0) flag = true;
    }
    return flag ? "failed" : "ok";
  }

  // Completes the step opened by `call_steps`; `i` is the message that holds the result, whose
  // time becomes the end time.
  void finish(HistoryStep& step, const ResultRef& result, std::size_t i) {
    step.ended_at_ms = signed_of(json_value_at(messages[i], "quonvelli_at"));
    step.status = result_status(result);
    const std::string text = content_text(result.content);
    auto parsed = parse_ordered_json_or_discarded(text);
    if (parsed.is_discarded()) parsed = nullptr;
    step.exit_code = signed_of(json_value_at(parsed, "exit_code"));
    if (!private_thread) {
      if (step.tool_name == "process" || step.tool_name == "terminal") {
        // The end of the output is kept rather than the start. Output that is only white space
        // leaves the field unset, which lets the error detail below be used instead.
        const auto* output = json_text_at(parsed, "output");
        const std::string kept = output ? trim_end(*output) : std::string();
        if (!kept.empty()) step.output = providers::redact_secrets(last_chars(kept, kProcessOutputChars));
      } else if (step.tool_name == "apply_patch" || step.tool_name == "file_write" || step.tool_name == "file_patch") {
        step.output = tool_result_diff_excerpt(text);
      }
      // The error text stands in only when a blocked or failed step has no output to show. It is
      // cut from the front to `kDetailChars` characters.
      if ((step.status == "blocked" || step.status == "failed") && !step.output) {
        if (const auto* error = json_text_at(parsed, "error"); error && !error->empty())
          step.detail = providers::redact_secrets(cut_chars(*error, kDetailChars));
      }
    }
    if (step.tool_name == "check_back" && step.status == "ok" && !private_thread)
      if (auto summary = checkbacks::check_back_step_summary(text)) step.output = *summary;
    if (step.tool_name == "remember" && step.status == "ok") {
      if (auto memory = memory_tool_result_text(text)) {
        step.kind = memory->first;
        step.output = memory->second;
      }
    }
  }

  // A result counts only if its call was seen earlier in the same turn. If several results name
  // one call, each is applied in turn and the last decides the status.
  void result_steps(std::size_t i, const std::string& role) {
    for (const auto& result : results_of(messages[i], role)) {
      auto it = calls.find({turns[i], result.call_id});
      if (it == calls.end()) continue;
      finish(groups[it->second.first].steps[it->second.second], result, i);
    }
  }

  void collect() {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      const auto* run_text = json_text_at(m, "quonvelli_run_id");
      // A message without a run id is grouped under its turn id, so its steps still share one
      // group per turn.
      const std::string run = run_text ? *run_text : turns[i];
      // Read before the role is checked, so a compaction record is picked up from a message
      // without a role too.
      if (const OrderedJson* record = json_value_at(m, "quonvelli_compaction")) compaction(i, run, *record);
      const auto* role = json_text_at(m, "role");
      if (!role) continue;
      // Calls come before results because an assistant message can hold a web search and its
      // result together; in the other order that result would find no step.
      if (*role == "assistant") call_steps(i, run);
      result_steps(i, *role);
    }
  }
};

OrderedJson* entry_field(ViewEntry& entry, std::string_view key) {
  auto it = entry.json.find(key);
  return it != entry.json.end() ? &*it : nullptr;
}

bool entry_is(const ViewEntry& e, std::string_view role, const std::string& turn) {
  return e.json.value("role", "") == role && e.json.value("requestId", "") == turn;
}

// Prefers the reply of this very run, then a reply of the turn that names no run, and last the
// person's own message, so steps of a run without a reply are still shown. Null means that the
// turn has no entry. The pointer goes into `entries` and is valid only while that vector does not
// change size.
ViewEntry* target_of(std::vector<ViewEntry>& entries, const Group& group) {
  for (auto& e : entries)
    if (entry_is(e, "assistant", group.turn) && e.json.contains("runId") && e.json["runId"] == group.run) return &e;
  for (auto& e : entries)
    if (entry_is(e, "assistant", group.turn) && !e.json.contains("runId")) return &e;
  for (auto& e : entries)
    if (entry_is(e, "user", group.turn)) return &e;
  return nullptr;
}

HistoryStep fixed_step(std::string id, std::string kind, std::string tool, std::optional<std::int64_t> at) {
  HistoryStep step;
  step.id = std::move(id);
  step.kind = std::move(kind);
  step.tool_name = std::move(tool);
  step.started_at_ms = at;
  return step;
}

}  // namespace

// The id, kind, tool name and status are written for every step. The other fields are left out
// when unset, so a reader must treat a missing key, not null, as "unknown".
OrderedJson history_step_json(const HistoryStep& s) {
  OrderedJson o;
  o["id"] = s.id;
  o["kind"] = s.kind;
  o["toolName"] = s.tool_name;
  o["status"] = s.status;
  if (s.started_at_ms) o["startedAtMs"] = *s.started_at_ms;
  if (s.saved_tokens) o["savedTokens"] = *s.saved_tokens;
  if (s.tokens_before) o["tokensBefore"] = *s.tokens_before;
  if (s.tokens_after) o["tokensAfter"] = *s.tokens_after;
  if (s.output) o["output"] = *s.output;
  if (s.exit_code) o["exitCode"] = *s.exit_code;
  if (s.detail) o["detail"] = *s.detail;
  if (s.target) o["target"] = *s.target;
  if (s.ended_at_ms) o["endedAtMs"] = *s.ended_at_ms;
  if (s.worker_task_id) o["workerTaskId"] = *s.worker_task_id;
  return o;
}

// Reads a step back from JSON; only the id is required. Token counts are not read, and a value of
// the wrong type is treated as missing.
std::optional<HistoryStep> read_worker_step(const OrderedJson& value) {
  const auto* id = json_text_at(value, "id");
  if (!id) return std::nullopt;
  HistoryStep step;
  step.id = *id;
  const auto status = optional_text(value, "status").value_or("");
  // Only the three unsuccessful statuses are taken over. Anything else, a missing status included,
  // becomes "ok".
  step.status = status == "interrupted" || status == "blocked" || status == "failed" ? status : "ok";
  step.kind = optional_text(value, "kind").value_or("tool");
  step.tool_name = optional_text(value, "toolName").value_or("");
  step.started_at_ms = signed_of(json_value_at(value, "startedAtMs"));
  step.exit_code = signed_of(json_value_at(value, "exitCode"));
  step.ended_at_ms = signed_of(json_value_at(value, "endedAtMs"));
  step.output = optional_text(value, "output");
  step.detail = optional_text(value, "detail");
  step.target = optional_text(value, "target");
  step.worker_task_id = optional_text(value, "workerTaskId");
  return step;
}

// `turns` must hold one turn id per message, at the same index, and each entry's `source` must be
// a valid index into `messages`. The entries are changed in place.
void attach_reply_steps(const std::vector<StoredMessage>& messages, const std::vector<std::string>& turns,
                        std::span<const extension::McpConnectionNames> mcp_connections,
                        std::vector<ViewEntry>& entries) {
  Collector collector{messages, turns, mcp_connections, has_private_message(messages), {}, {}};
  collector.collect();
  for (auto& group : collector.groups) {
    const OrderedJson* shared_memory = nullptr;
    const OrderedJson* decisions = nullptr;
    std::optional<std::int64_t> at;
    bool user_found = false;
    // Only the first user entry of the turn is consulted; its stored message carries the
    // shared-memory and decision records.
    for (auto& e : entries) {
      if (!entry_is(e, "user", group.turn)) continue;
      user_found = true;
      shared_memory = json_value_at(messages[e.source], "quonvelli_shared_memory");
      decisions = json_value_at(messages[e.source], "quonvelli_decisions");
      if (const OrderedJson* a = entry_field(e, "at")) at = signed_of(a);
      break;
    }
    // The marks added below need a time: the one of the person's message, or the start of the
    // group's first step when that is missing.
    if (!user_found || !at) at = group.steps.empty() ? std::nullopt : group.steps.front().started_at_ms;
    ViewEntry* target = target_of(entries, group);
    if (target == nullptr) continue;
    OrderedJson& steps = target->json["steps"];
    if (!steps.is_array()) steps = OrderedJson::array();
    const bool held_steps = !steps.empty();
    // Collects what must stand ahead of the steps the entry already holds. An empty decision list
    // or a memory count of 0 adds no mark. The run is part of each id, so two runs placed on one
    // entry do not clash.
    OrderedJson front = OrderedJson::array();
    if (decisions && decisions->is_array() && !decisions->empty())
      front.push_back(history_step_json(
          fixed_step(fmt::format("decision-model:{}", group.run), "decision_model", "decision_model", at)));
    if (shared_memory && shared_memory->is_object())
      if (auto count = signed_of(json_value_at(*shared_memory, "count")); count && *count > 0)
        front.push_back(
            history_step_json(fixed_step(fmt::format("memory:{}", group.run), "memory", "shared_memory", at)));
    for (auto& s : steps) front.push_back(std::move(s));
    steps = std::move(front);
    target->json["runId"] = held_steps ? target->json["requestId"] : OrderedJson(group.run);
    for (const auto& s : group.steps) steps.push_back(history_step_json(s));
  }
}

}  // namespace qv::chat
