#include "app/coding_tools/executor.h"

#include <utility>

#include <fmt/format.h>

#include "app/approvals/turn_notes.h"
#include "app/async/blocking.h"
#include "app/core/built_once.h"
#include "app/core/utf8.h"
#include "app/coding_tools/approver.h"
#include "app/coding_tools/arguments.h"
#include "app/coding_tools/delegate.h"
#include "app/coding_tools/file_edit.h"
#include "app/coding_tools/file_read.h"
#include "app/coding_tools/patch.h"
#include "app/coding_tools/search.h"
#include "app/coding_tools/terminal.h"

namespace qv::coding_tools {

namespace {

OrderedJson property(std::string_view type, std::string_view description = {}) {
  OrderedJson p = OrderedJson::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}

OrderedJson definition(std::string_view name, std::string_view description, OrderedJson properties,
                       std::optional<std::vector<std::string>> required) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (required) schema["required"] = *required;
  OrderedJson d = OrderedJson::object();
  d["name"] = name;
  d["description"] = description;
  d["input_schema"] = std::move(schema);
  return d;
}

OrderedJson terminal_definition() {
  OrderedJson p = OrderedJson::object();
  p["command"] = property("string");
  p["timeout_s"] = property("integer", "Default 120, max 600.");
  p["background"] = property("boolean");
  p["workdir"] = property("string", "Directory to run in. Remembered for later calls in this conversation.");
  return definition(
      "terminal",
      "Run a shell command with a tracked process ID. The working directory persists: once a call sets workdir, later "
      "calls in this conversation (and relative file paths) use it. Set background=true for long-running servers or "
      "watchers; use process to read logs, wait, or stop it. Foreground waits up to timeout_s (at most 120 seconds) "
      "and returns the process ID if still running.",
      std::move(p), std::vector<std::string>{"command"});
}

OrderedJson process_definition() {
  OrderedJson p = OrderedJson::object();
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  action["enum"] = {"list", "poll", "wait", "stop"};
  p["action"] = std::move(action);
  p["process_id"] = property("string");
  p["offset"] = property("integer");
  p["wait_s"] = property("integer", "Maximum 120 seconds.");
  return definition("process",
                    "Inspect or control a command from this conversation. Use wait rather than repeated quick polls. "
                    "Stop cancels the tracked command.",
                    std::move(p), std::vector<std::string>{"action"});
}

OrderedJson delegate_definition() {
  OrderedJson p = OrderedJson::object();
  OrderedJson agent = OrderedJson::object();
  agent["type"] = "string";
  agent["enum"] = {"claude", "codex", "opencode"};
  agent["description"] = "Default: whichever is installed.";
  p["agent"] = std::move(agent);
  p["repo"] = property("string", "Path to a git repository.");
  p["prompt"] = property("string", "The task description.");
  return definition(
      "delegate",
      "Hand a whole coding task to an external CLI agent (claude, codex, opencode) running in an isolated git "
      "worktree, like vavedava's coding-agent skill. Returns its output and the branch name. Only for coding work in "
      "a git repository: you read images yourself with file_read.",
      std::move(p), std::vector<std::string>{"repo", "prompt"});
}

OrderedJson file_read_definition() {
  OrderedJson p = OrderedJson::object();
  p["path"] = property("string");
  p["start_line"] = property("integer");
  p["end_line"] = property("integer");
  return definition(
      "file_read",
      "Read a UTF-8 text file, or look at an image. Text comes back as plain text with each line prefixed by its "
      "1-based number and a tab; that prefix is not part of the file. Reads up to 2000 lines from start_line; use "
      "start_line/end_line for other parts of a long file. Read a file before editing or overwriting it. A PNG, JPEG, "
      "GIF or WebP image (up to 3.7 MB) comes back as the image itself, so you see it directly: read photos, "
      "screenshots and scans this way, one file per call.",
      std::move(p), std::vector<std::string>{"path"});
}

OrderedJson file_search_definition() {
  OrderedJson p = OrderedJson::object();
  p["root"] = property("string", "File or directory to search. Defaults to the conversation's working directory.");
  p["query"] = property("string", "Text to find. Literal unless regex is true.");
  p["regex"] = property("boolean", "Treat query as a regular expression.");
  p["case_insensitive"] = property("boolean");
  p["glob"] = property("string", "Only files whose name or path matches, e.g. *.rs or src/**/*.ts.");
  p["max_results"] = property("integer", "Default 100, max 500.");
  return definition(
      "file_search",
      "Search text files under a file or directory root without a shell. With query: returns matching lines as "
      "path:line: text. The query is literal unless regex is true, in which case it follows RE2 syntax, so "
      "alternatives written with | work. With glob and no query: lists matching file paths, newest first. glob "
      "matches the file name (`*.rs`) or, when it contains /, the path under root (`src/**/*.ts`). Skips .git, "
      "node_modules, build output and binary files.",
      std::move(p), std::nullopt);
}

OrderedJson file_write_definition() {
  OrderedJson p = OrderedJson::object();
  p["path"] = property("string");
  p["content"] = property("string");
  return definition("file_write",
                    "Write a whole UTF-8 text file. Creates the file (and missing folders) or replaces an existing "
                    "one; an existing file must have been read with file_read in this conversation and not changed "
                    "since. Prefer file_patch for changing part of a file.",
                    std::move(p), std::vector<std::string>{"path", "content"});
}

OrderedJson file_patch_definition() {
  OrderedJson p = OrderedJson::object();
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  action["enum"] = {"apply", "preview"};
  action["description"] = "Default apply.";
  p["action"] = std::move(action);
  p["path"] = property("string");
  p["old_text"] = property("string");
  p["new_text"] = property("string");
  p["replace_all"] = property("boolean", "Replace every occurrence, e.g. to rename a symbol.");
  p["fingerprint"] = property("string", "Optional SHA-256 from a preview; the edit is refused if the file changed since.");
  return definition(
      "file_patch",
      "Replace exact text in an existing file in one call. Read the file with file_read first. old_text must match "
      "the file, including indentation, without the line-number prefix; it must identify one place unless "
      "replace_all is true. If there is no exact match, the edit retries ignoring typographic quote, dash and space "
      "variants and trailing whitespace. The file's CRLF or LF line endings are kept. action=preview only shows the "
      "diff and writes nothing.",
      std::move(p), std::vector<std::string>{"path", "old_text", "new_text"});
}

OrderedJson apply_patch_definition() {
  OrderedJson p = OrderedJson::object();
  p["patch"] = property("string", "The full patch text.");
  return definition(
      "apply_patch",
      "Create, update, move or delete files with one patch in the apply_patch format. The patch starts with `*** "
      "Begin Patch` and ends with `*** End Patch`. Each file section is `*** Add File: <path>` followed by lines "
      "starting with +, `*** Delete File: <path>`, or `*** Update File: <path>` (optionally followed by `*** Move "
      "to: <path>`) with hunks. A hunk starts with `@@` (optionally followed by a line that locates it, such as a "
      "function signature), then context lines starting with a space, removed lines starting with -, and added lines "
      "starting with +. Give about three lines of context around each change. Paths are relative to the working "
      "directory or absolute.",
      std::move(p), std::vector<std::string>{"patch"});
}

extension::ToolTraits reading_traits() {
  extension::ToolTraits t;
  t.explores = true;
  t.prefetch = extension::Prefetch::always;
  return t;
}

extension::ToolTraits command_traits() {
  extension::ToolTraits t;
  t.ends_hand_off = true;
  return t;
}

extension::ToolTraits editing_traits(extension::FileEdit edit) {
  extension::ToolTraits t;
  t.ends_hand_off = true;
  t.edits = edit;
  return t;
}

// The search with its root resolved in the conversation's working folder.
tools::ToolResult search_in_folder(const WorkingFolders& folders, std::string_view conversation,
                                   const OrderedJson& arguments) {
  OrderedJson copy = arguments.is_object() ? arguments : OrderedJson::object();
  const std::optional<std::string> given = text_argument(arguments, "root");
  const bool named = given && !trim(*given).empty();
  const std::filesystem::path root = named ? resolve_tool_path(folders.get(conversation), *given) : folders.get(conversation);
  copy["root"] = display_path(root);
  return search_files(copy, program_fence(folders));
}

// The `process` tool: list, poll, wait for or stop the conversation's own processes.
Task<tools::ToolResult> run_process_tool(const CodingServices& services, std::string conversation,
                                         OrderedJson arguments) {
  const std::string id = text_or_empty(arguments, "process_id");
  const std::string action = text_or_empty(arguments, "action");
  if (services.processes == nullptr) co_return json_result(OrderedJson{{"error", std::string(coding::kUnknownProcess)}});
  coding::CodingProcesses& processes = *services.processes;
  Result<OrderedJson> answer = fail("Unknown process action.");
  if (action == "list") {
    answer = OrderedJson{{"processes", processes.list(conversation)}};
  } else if (action == "poll") {
    answer = processes.output(id, conversation, count_argument(arguments, "offset").value_or(0));
  } else if (action == "wait") {
    Task<Result<OrderedJson>> waiting = processes.wait(id, conversation, count_argument(arguments, "wait_s").value_or(30));
    answer = co_await std::move(waiting);
  } else if (action == "stop") {
    answer = processes.stop(id, conversation);
  }
  if (!answer) co_return json_result(OrderedJson{{"error", answer.error().message}});
  co_return json_result(*answer);
}

std::string conversation_of(const tools::ToolCallInput& call) {
  if (!call.conversation_id.empty()) return call.conversation_id;
  return call.context != nullptr ? call.context->thread_key : std::string();
}

}  // namespace

std::vector<tools::ToolOffer> coding_tool_offers() {
  std::vector<tools::ToolOffer> offers;
  offers.push_back({built_once<terminal_definition>(), command_traits()});
  offers.push_back({built_once<process_definition>(), extension::ToolTraits{}});
  offers.push_back({built_once<file_read_definition>(), reading_traits()});
  offers.push_back({built_once<file_search_definition>(), reading_traits()});
  offers.push_back({built_once<file_write_definition>(), editing_traits(extension::FileEdit::whole_file)});
  offers.push_back({built_once<file_patch_definition>(), editing_traits(extension::FileEdit::in_place)});
  offers.push_back({built_once<apply_patch_definition>(), editing_traits(extension::FileEdit::patch_text)});
  offers.push_back({built_once<delegate_definition>(), command_traits()});
  return offers;
}

Task<tools::ToolResult> run_coding_tool(const CodingServices& services, const tools::ToolCallInput& call) {
  const std::string conversation = conversation_of(call);
  // Only a turn that records where its request came from runs on a teammate's request: an
  // owner's channel chat without "always ask" is the person's own.
  const bool teammate = services.notes != nullptr && services.notes->find(conversation).has_value();
  const Approver approver{services.approvals, &call, teammate};
  EditServices edit;
  edit.folders = &services.state->folders;
  edit.memory = &services.state->memory;
  edit.runtime = services.runtime;
  edit.approve = approver;
  edit.log = services.log;

  if (call.name == "terminal") {
    tools::ToolResult result = co_await run_terminal(services, call, conversation, teammate);
    co_return result;
  }
  if (call.name == "process") {
    if (teammate) {
      OrderedJson shown = call.arguments.is_object() ? call.arguments : OrderedJson::object();
      auto refusal = co_await approver("Process", std::move(shown));
      if (refusal) co_return json_result(OrderedJson{{"error", *refusal}});
    }
    tools::ToolResult result = co_await run_process_tool(services, conversation, call.arguments);
    co_return result;
  }
  if (call.name == "delegate") {
    if (teammate)
      co_return json_result(OrderedJson{{"error", "A teammate's request cannot spawn a subagent on this computer."}});
    tools::ToolResult result = co_await run_delegate(services, call, conversation);
    co_return result;
  }
  if (call.name == "file_read") {
    if (teammate) {
      OrderedJson shown = call.arguments.is_object() ? call.arguments : OrderedJson::object();
      auto refusal = co_await approver("Read", std::move(shown));
      if (refusal) co_return json_result(OrderedJson{{"error", *refusal}});
    }
    // A file on a hung mount may never answer: a stop or the exit leaves the read behind.
    auto read = [state = services.state, conversation, arguments = call.arguments] {
      return run_file_read(state->folders, state->memory, conversation, arguments);
    };
    tools::ToolResult result = co_await run_abandonable_on(services.runtime, std::move(read));
    co_return result;
  }
  if (call.name == "file_write") {
    tools::ToolResult result = co_await run_file_write(edit, conversation, call.arguments);
    co_return result;
  }
  if (call.name == "file_patch") {
    tools::ToolResult result = co_await run_file_patch(edit, conversation, call.arguments);
    co_return result;
  }
  if (call.name == "file_search") {
    if (teammate) {
      OrderedJson shown = call.arguments.is_object() ? call.arguments : OrderedJson::object();
      auto refusal = co_await approver("Search", std::move(shown));
      if (refusal) co_return json_result(OrderedJson{{"error", *refusal}});
    }
    auto search = [state = services.state, conversation, arguments = call.arguments] {
      return search_in_folder(state->folders, conversation, arguments);
    };
    tools::ToolResult result = co_await run_abandonable_on(services.runtime, std::move(search));
    co_return result;
  }
  if (call.name == "apply_patch") {
    tools::ToolResult result = co_await run_apply_patch(edit, conversation, call.arguments);
    co_return result;
  }
  co_return json_result(OrderedJson{{"error", fmt::format("unknown tool: {}", call.name)}});
}

}  // namespace qv::coding_tools
