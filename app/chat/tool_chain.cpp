/*
 * Carries one tool call from raw arguments to a reported result. The arguments are parsed,
 * repaired and checked before anything runs; a call that fails the check is reported as "blocked"
 * and never as "started". A call that passes is reported as "started", run, compared with the disk
 * if it wrote a file, and then reported as "completed" or "failed". Along the way the run is
 * marked as having read outside content and the addresses in such results are recorded, which
 * later decides whether a fetch goes to an unseen address. The executor at the end binds this path
 * to a turn's context.
 */
#include "app/chat/tool_chain.h"

#include <filesystem>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/core/clock.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/tools/call_check.h"
#include "app/tools/names.h"

namespace qv::chat {
namespace {

// What the reports of one call carry.
struct Bookkeeping {
  // Borrowed, not owned: the turn's context has to outlive each report made through it.
  const tools::TurnToolContext* context = nullptr;
  std::string conversation_id;
  std::string call_id;
  std::string run_id;  // the background run id, else empty
  std::uint64_t round = 0;
  // The name shown to the windows; for connector calls it is the resolved name, not the one the
  // model called.
  std::string label;
  std::optional<std::string> action;
  std::uint64_t started_at = 0;
};

// Lets through only short words of a to z and underscore, so free text from the model does not
// reach the progress event: "list" is kept, "List" and anything over 16 bytes give none.
std::optional<std::string> action_of(const OrderedJson& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("action");
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() > 16) return std::nullopt;
  for (char c : text)
    if (!(c >= 'a' && c <= 'z') && c != '_') return std::nullopt;
  return text;
}

void report_tool_phase(const Bookkeeping& b, std::string_view phase, std::optional<std::string> text,
                       const OrderedJson& extra) {
  if (b.context->events == nullptr) return;
  OrderedJson p = OrderedJson::object();
  p["conversationId"] = b.conversation_id;
  p["toolCallId"] = b.call_id;
  p["runId"] = b.run_id;
  p["round"] = b.round;
  p["toolName"] = b.label;
  p["kind"] = tools::canonical_tool_name(b.label);
  p["phase"] = phase;
  p["text"] = json_or_null(text);
  p["action"] = json_or_null(b.action);
  p["startedAtMs"] = b.started_at;
  if (b.context->background_task_id) p["backgroundTaskId"] = *b.context->background_task_id;
  // Merged last, so an extra field replaces a standard one of the same key. The finished report
  // relies on this to put its own "kind" over the one derived from the tool name.
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  b.context->events->emit_all("chat-progress", p);
}

// A fetch of an address that no text the run (or a run that started it) read has shown,
// once the run has read outside content (the fetch itself counts: it is marked before this
// is asked). An address that is not a text is not asked about.
bool fetch_url_is_unseen(const Chat& chat, const std::string& run_id, const OrderedJson& arguments) {
  if (!arguments.is_object()) return false;
  auto url = arguments.find("url");
  if (url == arguments.end() || !url->is_string()) return false;
  // Until the run has read outside content no address counts as unseen, so the recorded addresses
  // are not consulted.
  if (!chat.threads.outside_content_seen(run_id)) return false;
  return !chat.seen_addresses.seen(chat.threads.lineage(run_id), url->get_ref<const std::string&>(), now_unix_ms());
}

// A write that reported success but left nothing on disk gets `verification`.
void check_write_on_disk(extension::FileEdit edit, const OrderedJson& arguments, const tools::ToolPaths* paths,
                         std::string_view conversation, tools::ToolResult& result) {
  if (edit != extension::FileEdit::whole_file && edit != extension::FileEdit::in_place) return;
  OrderedJson value = parse_ordered_json_or_discarded(result.text);
  // Only a result that claims success is examined; a failed one already tells the model that
  // nothing was written.
  if (!value.is_object() || value.value("ok", false) != true) return;
  if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string()) return;
  // A relative path points into the conversation's working folder, as the coding tools read it;
  // without them only an absolute path can be checked.
  const std::string& given = arguments["path"].get_ref<const std::string&>();
  const std::filesystem::path path = paths != nullptr ? paths->resolve(conversation, given) : std::filesystem::path(given);
  if (!path.is_absolute()) return;
  std::error_code ec;
  // symlink_status does not follow links, so a link left at the path is judged as a link and
  // counts as not being a file, even when its target exists.
  const auto status = std::filesystem::symlink_status(path, ec);
  const bool missing = ec || !std::filesystem::exists(status);
  const bool not_file = !missing && (std::filesystem::is_directory(status) || std::filesystem::is_symlink(status));
  std::optional<std::string> problem;
  const std::string shown = path.string();
  if (edit == extension::FileEdit::whole_file) {
    if (missing) {
      problem = fmt::format("The write reported success but `{}` is not on disk. Inspect the path before claiming the write.", shown);
    } else if (not_file) {
      problem = fmt::format(
          "The write reported success but `{}` is not a file on disk. Inspect the path before claiming the write.", shown);
    } else if (std::filesystem::file_size(path, ec) == 0 && !ec && arguments.contains("content") &&
               arguments["content"].is_string() && !arguments["content"].get_ref<const std::string&>().empty()) {
      problem = fmt::format(
          "The write reported success but `{}` is empty on disk. Inspect it before claiming the file was written.", shown);
    }
  } else if (missing || not_file) {
    problem = fmt::format("The patch reported success but `{}` is not on disk. Inspect the target before claiming the change.", shown);
  }
  if (!problem) return;
  // The note is added beside "ok", which stays true; without a problem the result text is left
  // exactly as the tool gave it.
  value["verification"] = *problem;
  result.text = value.dump();
}

}  // namespace

Task<tools::ToolResult> execute_tool_call(Chat* chat, const tools::TurnToolContext& context, std::string run_id,
                                          std::string conversation_id, ToolChainCall call,
                                          const tools::ToolPaths* paths) {
  // `context.tools` must not be null here; tool_chain_executor turns such a call away first. The
  // context is taken by reference into a coroutine, so the caller has to keep it alive until the
  // task is done.
  const tools::ToolList& list = *context.tools;
  const tools::ToolEntry* listed = tools::find_tool(list, call.name);
  // An unlisted tool gets default traits and goes on to the check below. The traits are a copy,
  // used again after the call has run.
  const extension::ToolTraits traits = listed != nullptr ? listed->traits : extension::ToolTraits{};
  if (traits.unreported) {
    tools::ToolCallInput input{call.name, call.arguments, run_id, conversation_id, call.call_id, false, &context};
    co_return co_await tools::run_turn_tool(input);
  }
  Bookkeeping b;
  b.context = &context;
  b.conversation_id = conversation_id;
  b.call_id = call.call_id;
  // Empty for a normal turn, so windows can tell a background run's calls by this field.
  b.run_id = context.background_task_id ? run_id : std::string();
  b.round = call.round;
  // The action and the connector label are taken from the arguments as they arrived, which must
  // happen before these are moved into the parser.
  b.action = action_of(call.arguments);
  b.started_at = now_unix_ms();
  b.label = call.name;
  if (call.name == "connector_call" || call.name.starts_with("mcp_")) {
    const Json plain = Json(call.arguments);
    std::span<const tools::McpConnectionNames> saved;
    // The view is filled only when the turn has connectors; otherwise the name is resolved against
    // an empty list.
    if (context.connectors != nullptr) saved = context.connectors->mcp_connections();
    b.label = tools::resolve_connector_call_name(call.name, &plain, saved);
  }

  OrderedJson arguments = tools::parse_argument_text(std::move(call.arguments));
  // Repair comes before the check, so arguments that can be brought into the schema's shape are
  // not refused. It needs a listed tool with an `input_schema`; other calls are checked as parsed.
  if (listed != nullptr && listed->definition->is_object())
    if (auto schema = listed->definition->find("input_schema"); schema != listed->definition->end())
      tools::repair_tool_arguments(*schema, arguments);
  if (auto failed = tools::check_tool_call(list, call.name, arguments)) {
    report_tool_phase(b, "blocked", *failed, OrderedJson{{"endedAtMs", now_unix_ms()}});
    co_return tools::error_result(*failed);
  }
  const Json plain_arguments = Json(arguments);
  auto summary = tools::tool_call_summary_fields(call.name, plain_arguments);
  report_tool_phase(b, "started", std::nullopt, OrderedJson{{"target", json_or_null(summary)}});

  // The turn loop asks whether outside content was read by run, so the mark goes there. A
  // fetch is marked before its address is looked at: the first page the companion picks
  // itself asks as well.
  using Outside = extension::OutsideRead;
  // Marked before the run for this kind of tool, since the call itself counts as contact with the
  // outside. A tool for which only the result counts is marked after it has run.
  if (traits.reads_outside == Outside::call_and_result && chat != nullptr)
    chat->threads.mark_outside_content(run_id, now_unix_ms());
  // The arguments move into `input` here; everything below must read them from there.
  tools::ToolCallInput input{call.name, std::move(arguments), run_id, conversation_id, call.call_id, false, &context};
  if (traits.approval == extension::ApprovalClass::writes_and_unseen_addresses && chat != nullptr)
    input.unseen_url = fetch_url_is_unseen(*chat, run_id, input.arguments);

  tools::ToolResult result = co_await tools::run_turn_tool(input);

  if (traits.reads_outside != Outside::none && chat != nullptr) {
    chat->threads.mark_outside_content(run_id, now_unix_ms());
    // Addresses in the result become known to the run and those that started it, so a later fetch
    // of a link found on this page is not treated as unseen.
    chat->seen_addresses.record(chat->threads.lineage(run_id), result.text, now_unix_ms());
  }
  // The coding tools read a call without a conversation as one of its thread.
  check_write_on_disk(traits.edits, input.arguments, paths, conversation_id.empty() ? context.thread_key : conversation_id,
                      result);

  const bool failed = tool_result_is_error(result.text);
  OrderedJson extra = OrderedJson::object();
  extra["endedAtMs"] = now_unix_ms();
  OrderedJson value = parse_ordered_json_or_discarded(result.text);
  // Stays null unless the result is an object with a whole number under `exit_code`; most file
  // tools would report null here.
  extra["exitCode"] = value.is_object() && value.contains("exit_code") && value["exit_code"].is_number_integer()
                          ? value["exit_code"]
                          : OrderedJson(nullptr);
  if (!failed && traits.edits != extension::FileEdit::none)
    if (auto diff = tool_result_diff_excerpt(result.text)) extra["output"] = *diff;
  if (!failed && listed != nullptr && listed->family != nullptr)
    if (auto shown = listed->family->step_shown(call.name, result.text)) {
      if (shown->label) extra["kind"] = *shown->label;
      extra["output"] = std::move(shown->output);
    }
  std::optional<std::string> text;
  // Only a failure carries text, cut to 400 characters for the windows; the model still receives
  // the full result.
  if (failed) text = cut_chars(result.text, 400);
  report_tool_phase(b, failed ? "failed" : "completed", std::move(text), extra);
  co_return result;
}

// Sent by the dispatcher when it drops a call on a stop or a new message. The dropped call may
// already have reported "started", so the shared `toolCallId` is what ties the two events
// together.
void report_tool_cancelled(ipc::EventSink* events, const std::string& conversation_id, const std::string& call_id,
                           std::uint64_t round, const std::string& name, const std::string& run_id) {
  if (events == nullptr) return;
  OrderedJson p = OrderedJson::object();
  p["conversationId"] = conversation_id;
  p["toolCallId"] = call_id;
  p["runId"] = run_id;
  p["round"] = round;
  p["toolName"] = name;
  p["kind"] = tools::canonical_tool_name(name);
  p["phase"] = "cancelled";
  p["endedAtMs"] = now_unix_ms();
  events->emit_all("chat-progress", p);
}

tools::ToolExecutor tool_chain_executor(Chat* chat, ipc::EventSink* events, const tools::ToolPaths* paths) {
  // The coroutine reads its captures through the closure, so the executor must outlive the tasks
  // it hands out, as must the chat, sink and paths behind the pointers.
  return [chat, events, paths](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    if (!call.context->tools)
      co_return tools::error_result(fmt::format("Tool {} is unavailable in this turn.", call.name));
    // The incoming context is read-only, so the event sink is set on a copy. The copy lives in
    // this coroutine until the awaited call ends, which keeps the reference passed on valid.
    tools::TurnToolContext turn = *call.context;
    turn.events = events;
    ToolChainCall chain{call.call_id, turn.round, call.name, call.arguments};
    co_return co_await execute_tool_call(chat, turn, call.run_id, call.conversation_id, std::move(chain), paths);
  };
}

}  // namespace qv::chat
