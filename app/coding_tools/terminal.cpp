/*
 * Runs a shell command for a conversation once it has been approved. `run_terminal` refuses
 * destructive texts, settles the time limit and the folder, asks for approval with a detail text
 * that may carry a shadowing warning, then starts the process and either returns its id or waits
 * for its record. The conversation's remembered folder is shared between calls: it is the base for
 * a relative `workdir` and changes after approval, so a refused call leaves it alone. Failures
 * return a JSON error.
 */
#include "app/coding_tools/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/approvals/action.h"
#include "app/approvals/text.h"
#include "app/coding_tools/approver.h"
#include "app/coding_tools/arguments.h"
#include "app/coding_tools/executor.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/platform/program_search.h"

namespace qv::coding_tools {

namespace {

constexpr std::uint64_t kDefaultLimit = 120;
constexpr std::uint64_t kLongestLimit = 600;

// The folders the shell searches for a bare name: the child's PATH, which keeps only the
// folders the trusted search accepts (so never an empty or "." entry), or the shell's own
// default when none is left.
std::vector<std::string_view> shell_search_folders(std::string_view child_path) {
  if (child_path.empty()) child_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<std::string_view> out;
  for (std::size_t from = 0; from <= child_path.size();) {
    std::size_t colon = child_path.find(':', from);
    if (colon == std::string_view::npos) colon = child_path.size();
    out.push_back(child_path.substr(from, colon - from));
    from = colon + 1;
  }
  return out;
}

// Both tests are needed, because the execute permission is also set on folders that may be
// entered. Links are followed, so a link to a program counts.
bool runnable_file(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

tools::ToolResult error(std::string text) { return json_result(OrderedJson{{"error", std::move(text)}}); }

}  // namespace

// In seconds: missing gives 120, 0 becomes 1 and 900 becomes 600.
std::uint64_t terminal_time_limit(const OrderedJson& arguments) {
  const auto given = count_argument(arguments, "timeout_s");
  if (!given) return kDefaultLimit;
  return std::clamp<std::uint64_t>(*given, 1, kLongestLimit);
}

// Names the file in the working folder that the shell would pick for the command's first word, or
// nothing. It repeats the shell's lookup: with "/p:/usr/bin" to search and a runnable "ls" in
// both, "ls -l" run in "/p" warns, while the reverse order does not. An answer of nothing also
// covers commands `safe_read_command` does not accept and a folder that cannot be resolved.
std::optional<std::string> shadowing_warning(std::string_view command, const std::filesystem::path& folder,
                                             std::string_view path) {
  if (!approvals::safe_read_command(command)) return std::nullopt;
  std::size_t start = command.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = command.find_first_of(" \t\r\n", start);
  std::string word(command.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  // The shell drops these quotes before its lookup, so "ls" in quotes must be searched for as
  // plain ls.
  word.erase(std::remove(word.begin(), word.end(), '"'), word.end());
  // A word with a slash names its file directly and is not looked up along the search path.
  if (word.empty() || word.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  // The shell runs its own built-in commands without looking for a file.
  static constexpr std::string_view kBuiltIn[] = {"[",    "cd",   "command", "echo",  "false", "printf",
                                                   "pwd",  "read", "test",    "true",  "type",  "umask"};
  if (std::find(std::begin(kBuiltIn), std::end(kBuiltIn), word) != std::end(kBuiltIn)) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path working = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  // The file the shell will run is the first runnable one along its search: a warning only
  // when that one lies in the working folder.
  const std::string child_path = platform::trusted_search_path(path);
  for (std::string_view entry : shell_search_folders(child_path)) {
    if (entry.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(entry) / word;
    if (!runnable_file(candidate)) continue;
    // Both folders are compared in canonical form, so a search entry that reaches the working
    // folder through a link is still recognised.
    const std::filesystem::path holder = std::filesystem::canonical(std::filesystem::path(entry), ec);
    // The first runnable file settles the answer. Going on after a hit elsewhere would warn about
    // a file the shell never reaches.
    if (ec || holder != working) return std::nullopt;
    return display_path(working / word);
  }
  return std::nullopt;
}

// The warning is added to the text the person reads and does not stop the command. An empty
// command is shown as "Bash".
std::string terminal_approval_detail(std::string_view command, const std::filesystem::path& folder,
                                     std::string_view path) {
  std::string detail = command.empty() ? std::string("Bash") : approvals::first_line_summary(command);
  if (auto file = shadowing_warning(command, folder, path))
    detail = fmt::format("{}\n\nThe working folder holds {}, which the shell runs instead of the installed program.",
                         detail, *file);
  return detail;
}

platform::SpawnOptions shell_command(std::string_view command, const std::filesystem::path& folder) {
  platform::SpawnOptions options;
  // The command is one argument after "-c", so it needs no quoting here, and pipes, variables and
  // redirections are left to the shell.
  options.argv = {"/bin/sh", "-c", std::string(command)};
  options.cwd = folder;
  return options;
}

// `services` and `call` are references used again after the waits, so the caller must keep both
// alive until the task ends.
Task<tools::ToolResult> run_terminal(const CodingServices& services, const tools::ToolCallInput& call,
                                     std::string conversation, bool teammate) {
  const OrderedJson& arguments = call.arguments;
  const std::string command = text_or_empty(arguments, "command");
  // Comes before the approval, so a text that triggers a rule is refused without asking anyone.
  if (auto pattern = find_dangerous_pattern(command)) {
    services.log->line(fmt::format("ui  terminal blocked ({})", *pattern));
    co_return error(fmt::format("blocked: {}", *pattern));
  }
  const std::uint64_t limit = terminal_time_limit(arguments);
  const bool background = switch_argument(arguments, "background");
  std::optional<std::string> workdir = text_argument(arguments, "workdir");
  if (workdir) {
    *workdir = trim(*workdir);
    if (workdir->empty()) workdir.reset();
  }
  WorkingFolders& folders = services.state->folders;
  // A relative `workdir` builds on the remembered folder: after "/p", the value "src" gives
  // "/p/src", and a second approved call with "src" means "/p/src/src".
  const std::filesystem::path chosen = workdir ? resolve_tool_path(folders.get(conversation), *workdir) : folders.get(conversation);
  std::error_code ec;
  // The canonical folder is used for the warning, the process and the remembered value, so all
  // three agree. Resolving it also reports a missing folder before the person is asked.
  const std::filesystem::path folder = std::filesystem::canonical(chosen, ec);
  if (ec) co_return error("workdir does not exist");

  const char* path_value = std::getenv("PATH");
  std::string detail_text = terminal_approval_detail(command, folder, path_value != nullptr ? path_value : "");
  const Approver approve{services.approvals, &call, teammate};
  OrderedJson shown = arguments.is_object() ? arguments : OrderedJson::object();
  Task<std::optional<std::string>> asking = approve("Bash", std::move(shown), std::move(detail_text));
  std::optional<std::string> refusal = co_await std::move(asking);
  // A returned text is the reason for refusing; no text means the command may run.
  if (refusal) co_return error(*refusal);

  // Remembered before the start, so a later call uses the folder even when this start fails.
  if (workdir) folders.set(conversation, folder);
  if (services.processes == nullptr || services.runtime == nullptr) co_return error("Commands cannot start in this program.");
  coding::CodingProcessStart start;
  start.process = shell_command(command, folder);
  start.conversation = conversation;
  // Given to the process itself, so it also applies to a background command, for which this call
  // does not wait.
  start.time_limit_seconds = limit;
  auto started = services.processes->start(*services.runtime, std::move(start));
  if (!started) co_return error(started.error().message);
  const std::string id = *started;
  services.log->line(fmt::format("ui  terminal started: {}", id));
  if (call.context != nullptr && call.context->events != nullptr) {
    try {
      call.context->events->emit_all(
          "chat-process", OrderedJson{{"conversationId", conversation}, {"processId", id}, {"label", "Terminal"}});
    } catch (...) {
      // A window that misses the event finds the process in the list.
    }
  }
  if (background) co_return json_result(OrderedJson{{"process_id", id}, {"running", true}});
  Task<Result<OrderedJson>> waiting =
      services.processes->wait(id, conversation, std::min<std::uint64_t>(limit, coding::kCodingWaitLimitSeconds));
  Result<OrderedJson> waited = co_await std::move(waiting);
  if (!waited) co_return error(waited.error().message);
  OrderedJson record = std::move(*waited);
  if (record.is_object()) record["workdir"] = display_path(folder);
  co_return json_result(record);
}

}  // namespace qv::coding_tools
