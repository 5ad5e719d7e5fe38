#include "app/coding_tools/delegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/coding/cli_engine.h"
#include "app/coding_tools/approver.h"
#include "app/coding_tools/arguments.h"
#include "app/coding_tools/executor.h"
#include "app/coding_tools/file_store.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/platform/program_search.h"

namespace qv::coding_tools {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kAgentTimeLimit = 3600;
constexpr auto kGitTimeLimit = std::chrono::minutes(10);
constexpr std::size_t kDetailChars = 160;
constexpr std::array<std::string_view, 3> kAgents{"claude", "codex", "opencode"};
constexpr std::array<std::string_view, 7> kDetailKeys{"file_path", "path", "command", "pattern", "url", "query", "description"};

tools::ToolResult error(std::string text) { return json_result(OrderedJson{{"error", std::move(text)}}); }

std::vector<std::string> agent_arguments(std::string_view agent) {
  if (agent == "claude")
    return {"--permission-mode", "bypassPermissions", "--print", "--output-format", "stream-json", "--verbose"};
  if (agent == "codex") return {"exec", "--skip-git-repo-check", "-"};
  return {"run"};
}

std::string squeeze_spaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (space) out.push_back(' ');
  return out;
}

std::string tool_use_line(const OrderedJson& item) {
  const std::string* name = item.contains("name") ? item["name"].get_ptr<const std::string*>() : nullptr;
  std::string detail;
  if (auto input = item.find("input"); input != item.end() && input->is_object())
    for (auto key : kDetailKeys)
      if (auto value = input->find(key); value != input->end() && value->is_string()) {
        detail = squeeze_spaces(value->get<std::string>());
        break;
      }
  if (utf8_length(detail) > kDetailChars) detail = cut_chars(detail, kDetailChars - 1) + "…";
  return fmt::format("→ {}{}{}\n", name != nullptr ? *name : std::string("tool"), detail.empty() ? "" : " ", detail);
}

// The folder named `name` directly in the temporary folder, made here and private: the name
// can be guessed, so one that is already there (another user's folder, or a link) is never
// used.
Result<fs::path> private_worktree_folder(std::string_view name) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const fs::path folder = base / name;
  if (::mkdir(folder.c_str(), 0700) != 0)
    return fail(fmt::format("Could not make the worktree folder: {}.", std::strerror(errno)));
  return folder;
}

}  // namespace

std::optional<std::string> stream_json_progress_line(std::string_view line) {
  if (trim(line).empty()) return std::nullopt;
  const OrderedJson event = parse_ordered_json_or_discarded(line);
  if (event.is_discarded()) return std::string(line) + "\n";
  if (!event.is_object()) return std::nullopt;
  if (auto parent = event.find("parent_tool_use_id"); parent != event.end() && !parent->is_null()) return std::nullopt;
  const std::string* type = event.contains("type") ? event["type"].get_ptr<const std::string*>() : nullptr;
  if (type == nullptr) return std::nullopt;
  if (*type == "result") {
    const bool failed = event.contains("is_error") && event["is_error"] == true;
    const std::string* result = event.contains("result") ? event["result"].get_ptr<const std::string*>() : nullptr;
    return fmt::format("\n{}{}\n", failed ? "Failed: " : "", result != nullptr ? trim(*result) : std::string());
  }
  if (*type != "assistant") return std::nullopt;
  const OrderedJson::json_pointer at("/message/content");
  if (!event.contains(at) || !event[at].is_array()) return std::nullopt;
  std::string added;
  for (const auto& item : event[at]) {
    if (!item.is_object()) continue;
    const std::string* kind = item.contains("type") ? item["type"].get_ptr<const std::string*>() : nullptr;
    if (kind == nullptr) continue;
    if (*kind == "tool_use") {
      added += tool_use_line(item);
    } else if (*kind == "text") {
      const std::string* text = item.contains("text") ? item["text"].get_ptr<const std::string*>() : nullptr;
      if (text == nullptr) continue;
      if (std::string trimmed = trim(*text); !trimmed.empty()) added += trimmed + "\n";
    }
  }
  if (added.empty()) return std::nullopt;
  return added;
}

Task<tools::ToolResult> run_delegate(const CodingServices& services, const tools::ToolCallInput& call,
                                     std::string conversation) {
  const std::string repo = text_or_empty(call.arguments, "repo");
  const std::string prompt = text_or_empty(call.arguments, "prompt");
  if (prompt.size() > kDelegatePromptLimit) co_return error("Delegation prompt is too large; summarize it below 16 KB.");
  std::string agent = text_or_empty(call.arguments, "agent");
  if (agent.empty()) {
    for (auto name : kAgents)
      if (coding::find_cli_program(name)) {
        agent = name;
        break;
      }
    if (agent.empty()) co_return error("no coding agent installed (claude, codex, opencode)");
  }
  if (!coding::find_cli_program(agent)) co_return error(fmt::format("{} not found on PATH", agent));

  OrderedJson shown = OrderedJson::object();
  shown["command"] = fmt::format("{} in worktree of {}", agent, repo);
  shown["prompt"] = prompt;
  shown["repo"] = repo;
  shown["agent"] = agent;
  const Approver approve{services.approvals, &call, false};
  Task<std::optional<std::string>> asking = approve("Delegate", std::move(shown));
  std::optional<std::string> refusal = co_await std::move(asking);
  if (refusal) co_return error(*refusal);

  std::error_code ec;
  const fs::path repository = repo.empty() ? fs::path() : fs::canonical(repo, ec);
  if (repo.empty() || ec) co_return error("Repository not found.");
  const std::string branch = fmt::format("quonvelli-delegate-{}-{}", ::getpid(), next_temporary_number());
  auto made = private_worktree_folder(branch);
  if (!made) co_return error(made.error().message);
  const fs::path worktree = *made;

  // The repository's hooks are code the approval never showed: they do not run.
  const auto git_program = platform::find_trusted_program("git");
  if (!git_program) {
    fs::remove(worktree, ec);
    co_return error("Could not start git: none was found on PATH where only root or this account can change it.");
  }
  platform::SpawnOptions git;
  git.argv = {git_program->string(), "-c", "core.hooksPath=/dev/null", "-C", repository.string(), "worktree", "add", "-b", branch,
              worktree.string()};
  auto run_git = [git = std::move(git)]() mutable {
    return platform::run_process(std::move(git), {}, std::chrono::duration_cast<std::chrono::milliseconds>(kGitTimeLimit));
  };
  Result<platform::ProcessOutput> ran = co_await run_blocking_on(services.runtime, std::move(run_git));
  if (!ran || !ran->status.success()) {
    fs::remove(worktree, ec);
    if (!ran) co_return error(ran.error().message);
    co_return error(fmt::format("git worktree failed: {}", lossy_utf8(ran->err)));
  }

  const OrderedJson place{{"branch", branch}, {"workdir", display_path(worktree)}};
  auto refused = [&](std::string text) {
    OrderedJson out = OrderedJson::object();
    out["error"] = std::move(text);
    out.update(place);
    return json_result(out);
  };
  auto program = coding::find_cli_program(agent);
  if (!program) co_return refused("Agent binary disappeared.");
  if (services.processes == nullptr || services.runtime == nullptr) co_return refused("Commands cannot start in this program.");
  coding::CodingProcessStart start;
  start.process.argv = {program->string()};
  for (auto& a : agent_arguments(agent)) start.process.argv.push_back(std::move(a));
  start.process.cwd = worktree;
  start.conversation = conversation;
  start.time_limit_seconds = kAgentTimeLimit;
  start.input = prompt;
  if (agent == "claude") start.filter = stream_json_progress_line;
  auto started = services.processes->start(*services.runtime, std::move(start));
  if (!started) co_return refused(started.error().message);
  const std::string id = *started;
  services.log->line(fmt::format("ui  delegate started: agent={} process={}", agent, id));
  if (call.context != nullptr && call.context->events != nullptr) {
    try {
      call.context->events->emit_all("chat-process", OrderedJson{{"conversationId", conversation},
                                                                 {"processId", id},
                                                                 {"label", fmt::format("{} · {}", agent, branch)}});
    } catch (...) {
      // A window that misses the event finds the process in the list.
    }
  }
  OrderedJson out = OrderedJson::object();
  out["agent"] = agent;
  out["branch"] = branch;
  out["workdir"] = display_path(worktree);
  out["process_id"] = id;
  out["running"] = true;
  out["next"] = "Use process wait or poll to inspect progress; review the worktree before merging.";
  co_return json_result(out);
}

}  // namespace qv::coding_tools
