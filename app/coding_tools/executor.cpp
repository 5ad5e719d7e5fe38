#include "app/coding_tools/executor.h"

#include <utility>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/core/utf8.h"
#include "app/coding_tools/arguments.h"
#include "app/coding_tools/file_edit.h"
#include "app/coding_tools/file_read.h"
#include "app/coding_tools/patch.h"
#include "app/coding_tools/search.h"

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

extension::ToolTraits editing_traits(extension::FileEdit edit) {
  extension::ToolTraits t;
  t.ends_hand_off = true;
  t.edits = edit;
  return t;
}

// The approval step every coding tool goes through: a teammate's request always asks.
struct Approver {
  const CodingServices* services;
  const tools::ToolCallInput* call;
  bool teammate;

  Task<std::optional<std::string>> operator()(std::string kind, OrderedJson detail) const {
    if (services->approvals == nullptr) co_return std::string(tools::kApprovalUnavailable);
    // The card shows the detail the tool built, not the model's raw arguments.
    tools::ToolCallInput shown = *call;
    shown.arguments = detail;
    tools::ApprovalAsk ask{std::move(kind), std::move(detail), &shown, std::nullopt, teammate};
    auto answer = co_await services->approvals->ask(ask);
    co_return answer;
  }
};

// The search with its root resolved in the conversation's working folder.
tools::ToolResult search_in_folder(const WorkingFolders& folders, std::string_view conversation,
                                   const OrderedJson& arguments) {
  OrderedJson copy = arguments.is_object() ? arguments : OrderedJson::object();
  const std::optional<std::string> given = text_argument(arguments, "root");
  const bool named = given && !trim(*given).empty();
  const std::filesystem::path root = named ? resolve_tool_path(folders.get(conversation), *given) : folders.get(conversation);
  // A search shows what it finds: it may not look inside what a read may not open.
  if (path_refused(named ? *given : std::string(), root, PathUse::read))
    return json_result(OrderedJson{{"error", "path is not allowed"}});
  copy["root"] = display_path(root);
  return search_files(copy);
}

std::string conversation_of(const tools::ToolCallInput& call) {
  if (!call.conversation_id.empty()) return call.conversation_id;
  return call.context != nullptr ? call.context->thread_key : std::string();
}

}  // namespace

std::vector<tools::ToolOffer> coding_tool_offers() {
  std::vector<tools::ToolOffer> offers;
  offers.push_back({file_read_definition(), reading_traits()});
  offers.push_back({file_search_definition(), reading_traits()});
  offers.push_back({file_write_definition(), editing_traits(extension::FileEdit::whole_file)});
  offers.push_back({file_patch_definition(), editing_traits(extension::FileEdit::in_place)});
  offers.push_back({apply_patch_definition(), editing_traits(extension::FileEdit::patch_text)});
  return offers;
}

Task<tools::ToolResult> run_coding_tool(const CodingServices& services, const tools::ToolCallInput& call) {
  const bool teammate = call.context != nullptr && call.context->channel_turn;
  const std::string conversation = conversation_of(call);
  const Approver approver{&services, &call, teammate};
  EditServices edit;
  edit.folders = &services.state->folders;
  edit.memory = &services.state->memory;
  edit.runtime = services.runtime;
  edit.approve = approver;
  edit.log = services.log;

  if (call.name == "file_read") {
    if (teammate) {
      OrderedJson shown = call.arguments.is_object() ? call.arguments : OrderedJson::object();
      auto refusal = co_await approver("Read", std::move(shown));
      if (refusal) co_return json_result(OrderedJson{{"error", *refusal}});
    }
    auto read = [&services, &conversation, &call] {
      return run_file_read(services.state->folders, services.state->memory, conversation, call.arguments);
    };
    tools::ToolResult result = co_await run_blocking_on(services.runtime, std::move(read));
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
    auto search = [&services, &conversation, &call] { return search_in_folder(services.state->folders, conversation, call.arguments); };
    tools::ToolResult result = co_await run_blocking_on(services.runtime, std::move(search));
    co_return result;
  }
  if (call.name == "apply_patch") {
    tools::ToolResult result = co_await run_apply_patch(edit, conversation, call.arguments);
    co_return result;
  }
  co_return json_result(OrderedJson{{"error", fmt::format("unknown tool: {}", call.name)}});
}

}  // namespace qv::coding_tools
