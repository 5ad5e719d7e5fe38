#include "hook/src/main/event_reader.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "app/coding/hook_questions.h"
#include "hook/src/main/text.h"

namespace qv::hook {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kHookEventAliases = {{
    {"preToolUse", "PreToolUse"},
    {"pre_tool_use", "PreToolUse"},
    {"BeforeTool", "PreToolUse"},
    {"BeforeToolSelection", "PreToolUse"},
    {"postToolUse", "PostToolUse"},
    {"post_tool_use", "PostToolUse"},
    {"AfterTool", "PostToolUse"},
    {"AfterModel", "PostToolUse"},
    {"PostInvocation", "PostToolUse"},
    {"postToolUseFailure", "PostToolUseFailure"},
    {"beforeSubmitPrompt", "UserPromptSubmit"},
    {"user_prompt_submit", "UserPromptSubmit"},
    {"userPromptSubmitted", "UserPromptSubmit"},
    {"BeforeAgent", "UserPromptSubmit"},
    {"PreInvocation", "UserPromptSubmit"},
    {"stop", "Stop"},
    {"agentStop", "Stop"},
    {"AfterAgent", "Stop"},
    {"sessionStart", "SessionStart"},
    {"session_start", "SessionStart"},
    {"startup", "SessionStart"},
    {"sessionEnd", "SessionEnd"},
    {"session_end", "SessionEnd"},
    {"exit", "SessionEnd"},
    {"notification", "Notification"},
    {"preCompact", "Notification"},
    {"PreCompact", "Notification"},
    {"PostCompact", "Notification"},
    {"subagentStop", "SubagentStop"},
    {"subagentStart", "SubagentStart"},
}};

// The received names that tell a cursor agent when no known harness is given.
constexpr std::array<std::string_view, 17> kCursorHookEvents = {
    "stop",        "sessionStart",         "sessionEnd",          "beforeSubmitPrompt", "preToolUse",
    "postToolUse", "postToolUseFailure",   "subagentStart",       "subagentStop",       "preCompact",
    "beforeShellExecution", "afterShellExecution", "beforeMCPExecution", "afterMCPExecution",
    "afterFileEdit", "afterAgentResponse", "afterAgentThought",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kToolInputKeyCopies = {{
    {"CommandLine", "command"},
    {"FilePath", "file_path"},
    {"Path", "path"},
    {"Url", "url"},
    {"Query", "query"},
    {"Pattern", "pattern"},
}};

constexpr std::array<std::pair<const char*, const char*>, 5> kTerminalContextKeys = {{
    {"term_program", "TERM_PROGRAM"},
    {"wt_session", "WT_SESSION"},
    {"term_session_id", "TERM_SESSION_ID"},
    {"vscode_pid", "VSCODE_PID"},
    {"session_pid", "CLAUDE_CODE_SSE_PORT"},
}};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

std::string_view canonical_event_name(std::string_view received) {
  for (const auto& [from, to] : kHookEventAliases)
    if (from == received) return to;
  return received;
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_string(const Json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The first element of a non-empty array when it is a non-empty string.
const Json* first_non_empty_string(const Json* array) {
  if (array == nullptr || !array->is_array() || array->empty()) return nullptr;
  const Json& first = array->front();
  return non_empty_string(&first) ? &first : nullptr;
}

std::optional<Json> find_tool_name(const Json& event) {
  for (const char* key : {"tool_name", "toolName"})
    if (const Json* v = member(event, key); non_empty_string(v)) return *v;
  if (const Json* call = member(event, "toolCall"); call && call->is_object())
    if (const Json* name = member(*call, "name"); name && name->is_string()) return *name;
  if (const Json* v = member(event, "tool"); non_empty_string(v)) return *v;
  return std::nullopt;
}

std::optional<Json> find_session_id(const Json& event) {
  for (const char* key : {"session_id", "conversationId", "conversation_id", "sessionId", "GEMINI_SESSION_ID"})
    if (const Json* v = member(event, key); non_empty_string(v)) return *v;
  return std::nullopt;
}

std::optional<Json> find_working_folder(const Json& event) {
  for (const char* key : {"cwd", "workdir"})
    if (const Json* v = member(event, key); non_empty_string(v)) return *v;
  for (const char* key : {"workspacePaths", "workspace_roots"})
    if (const Json* v = first_non_empty_string(member(event, key))) return *v;
  return std::nullopt;
}

std::optional<Json> find_tool_input(const Json& event) {
  if (const Json* args = member(event, "toolArgs")) {
    if (args->is_object()) return *args;
    if (args->is_string())
      if (auto parsed = parse_json(args->get_ref<const std::string&>()); parsed && parsed->is_object())
        return parsed;
  }
  if (const Json* call = member(event, "toolCall"); call && call->is_object())
    if (const Json* args = member(*call, "args"); args && args->is_object()) return *args;
  return std::nullopt;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return {};
  return value;
}

std::optional<std::string> current_folder() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.data()));
      return lossy_utf8(buffer);
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

bool string_is(const Json& object, std::string_view key, std::string_view text) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace

HookArgs parse_hook_args(const std::vector<std::string>& argv) {
  HookArgs args;
  bool have_event = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--agent" || arg == "--harness") {
      std::string value = i + 1 < argv.size() ? argv[++i] : std::string();
      (arg == "--agent" ? args.agent : args.harness) = std::move(value);
    } else if (arg == "--ask") {
      args.ask = true;
    } else if (!have_event && !arg.empty()) {
      args.event = arg;
      have_event = true;
    }
  }
  return args;
}

bool exits_with_status_one(std::string_view name) { return name == "preToolUse" || name == "subagentStart"; }

std::optional<NormalisedHookEvent> read_hook_event(std::string_view input, const std::vector<std::string>& argv) {
  if (input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);
  if (input.empty()) return std::nullopt;
  auto parsed = parse_json(input);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json event = std::move(*parsed);
  const HookArgs args = parse_hook_args(argv);

  if (!args.agent.empty()) event["quonvelli_agent"] = args.agent;

  const Json* named = member(event, "hook_event_name");
  const std::string received = non_empty_string(named) ? named->get<std::string>() : args.event;

  event.erase("quonvelli_harness");
  std::string harness;
  if (args.harness == "claude" || args.harness == "codex" || args.harness == "cursor") harness = args.harness;
  else if (contains(kCursorHookEvents, received)) harness = "cursor";
  if (!harness.empty()) event["quonvelli_harness"] = harness;

  const auto tool_name = find_tool_name(event);
  const auto session_id = find_session_id(event);
  const auto folder = find_working_folder(event);
  auto tool_input = find_tool_input(event);
  if (tool_name) event["tool_name"] = *tool_name;
  if (session_id) event["session_id"] = *session_id;
  if (folder) event["cwd"] = *folder;
  if (!event.contains("tool_input") && tool_input) {
    for (const auto& [from, to] : kToolInputKeyCopies)
      if (auto it = tool_input->find(from); it != tool_input->end()) (*tool_input)[std::string(to)] = Json(*it);
    event["tool_input"] = std::move(*tool_input);
  }

  NormalisedHookEvent out;
  out.companion_run = non_empty_string(member(event, "quonvelli_agent"));
  out.exit_status = exits_with_status_one(received) ? 1 : 0;

  std::string canonical(canonical_event_name(received));
  if (canonical == "Stop" && string_is(event, "status", "error")) canonical = "StopFailure";

  const bool ask_user_question = string_is(event, "tool_name", "AskUserQuestion");
  const Json* input_value = member(event, "tool_input");
  if (!out.companion_run && harness != "cursor" && harness != "codex" &&
      (canonical == "PermissionRequest" || (canonical == "PreToolUse" && args.ask)) && ask_user_question &&
      input_value != nullptr && coding::validate_question_input(*input_value))
    out.questions = *input_value;
  if (ask_user_question && (canonical == "PermissionRequest" || args.ask) && !out.questions) return std::nullopt;

  out.base_event_name = canonical;
  out.event_name = canonical;
  if (out.questions) {
    event["quonvelli_question_event"] = canonical;
    out.event_name = "PermissionRequest";
  }
  event["hook_event_name"] = out.event_name;

  if (!event.contains("session_id"))
    if (const Json* conversation = member(event, "conversation_id")) event["session_id"] = Json(*conversation);
  event.erase("tool_response");
  event.erase("transcript_path");

  if (out.event_name == "PermissionRequest" && !out.questions && !out.companion_run &&
      (harness == "claude" || harness.empty())) {
    const Json* suggestions = member(event, "permission_suggestions");
    if (suggestions != nullptr && suggestions->is_array() && !suggestions->empty()) {
      out.permission_suggestions = *suggestions;
      event["quonvelli_can_remember"] = true;
    }
  }

  if (!non_empty_string(member(event, "cwd"))) {
    const Json* roots = member(event, "workspace_roots");
    if (roots && roots->is_array() && !roots->empty() && roots->front().is_string()) {
      event["cwd"] = Json(roots->front());
    } else if (auto here = current_folder()) {
      event["cwd"] = *here;
    }
  }

  for (const auto& [key, variable] : kTerminalContextKeys)
    if (!event.contains(key)) event[key] = env_text(variable);

  clip_long_strings(event);
  out.request_line = dump_json(event);
  out.request_line.push_back('\n');
  return out;
}

}  // namespace qv::hook
