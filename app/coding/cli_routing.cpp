/*
 * Asks an installed coding-agent program for one small decision and turns its reply into a JSON
 * object. Control runs straight down `cli_routing_decision`: choose the engine, make a turn
 * folder, write the files the program needs, start it, feed it the prompt and wait. Claude Code's
 * reply comes from standard output through `parse_structured_answer`, Codex's from an answer file
 * in the turn folder. Failures at each step collapse into an empty optional, so a caller can't
 * tell which step gave up.
 */
#include "app/coding/cli_routing.h"

#include <filesystem>

#include <fmt/format.h>

#include "app/coding/cli_engine.h"
#include "app/coding/cli_turns.h"
#include "app/core/files.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"

namespace qv::coding {

namespace fs = std::filesystem;

namespace {

// Only these two serve routing decisions, in this order.
constexpr std::string_view kRoutingEngines[] = {"claude-code", "codex-cli"};

std::optional<std::string> read_text(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The parser reports bad text as a discarded value rather than by throwing. Valid JSON of another
// kind, such as `[1]` or `"yes"`, is turned down as well.
std::optional<OrderedJson> json_object(std::string_view text) {
  OrderedJson parsed = parse_ordered_json_or_discarded(trim(text));
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<std::string> first_installed_cli_engine() {
  for (std::string_view id : kRoutingEngines)
    if (find_cli_program(find_cli_engine(id).program)) return std::string(id);
  return std::nullopt;
}

std::optional<OrderedJson> parse_structured_answer(std::string_view output) {
  auto document = json_object(output);
  if (!document) return std::nullopt;
  // Tested first, because an error report may also carry a "result" text that must not be taken
  // for a decision.
  if (auto error = document->find("is_error"); error != document->end() && *error == true) return std::nullopt;
  // A "structured_output" that is null or not an object doesn't end the search; "result" is tried
  // next.
  if (auto structured = document->find("structured_output"); structured != document->end() && structured->is_object())
    return *structured;
  auto result = document->find("result");
  if (result == document->end() || !result->is_string()) return std::nullopt;
  // For a "result" of "```json\n{\"a\":1}\n```" the loops below cut the seven characters of the
  // opening fence and then the closing backticks; `json_object` trims the line breaks that are
  // left.
  std::string text = trim(result->get<std::string>());
  while (text.starts_with("```json")) text.erase(0, 7);
  while (!text.empty() && text.front() == '`') text.erase(0, 1);
  while (!text.empty() && text.back() == '`') text.pop_back();
  return json_object(text);
}

std::optional<OrderedJson> cli_routing_decision(std::string_view input, const OrderedJson& schema,
                                                std::chrono::milliseconds limit) {
  auto engine = first_installed_cli_engine();
  if (!engine) return std::nullopt;
  const bool codex = *engine == "codex-cli";
  auto program = find_cli_program(find_cli_engine(*engine).program);
  if (!program) return std::nullopt;
  auto folder = new_cli_turn_dir();
  if (!folder) return std::nullopt;
  // With no registry and no key the guard only removes the folder, on every return from here on.
  // It is declared before `child`, so the child is destroyed first and the folder after it.
  const CliTurnGuard turn(nullptr, std::string(), *folder);
  const fs::path answer_file = turn.folder() / "last.json";

  EngineLaunch launch;
  launch.program = *program;
  std::string prompt;
  if (codex) {
    auto schema_file = write_turn_file(turn.folder(), "schema.json", schema.dump());
    if (!schema_file) return std::nullopt;
    auto home = prepare_codex_home();
    if (!home) return std::nullopt;
    launch.env.emplace_back("CODEX_HOME", home->string());
    // The final "-" makes Codex read the prompt from standard input, and "-o" names the file that
    // is read back once it has ended.
    launch.args = {"exec", "--json", "--ephemeral", "--ignore-user-config", "--skip-git-repo-check",
                    "-s", "read-only", "-c", "model_reasoning_effort=\"low\"", "-c", "approval_policy=\"never\"",
                    "--output-schema", schema_file->string(), "-o", answer_file.string(), "-"};
    // This branch passes no system prompt argument, so the system text leads the prompt itself.
    prompt = fmt::format("{}\n\n{}", kRoutingSystemText, input);
  } else {
    auto system_file = write_turn_file(turn.folder(), "system.txt", kRoutingSystemText);
    if (!system_file) return std::nullopt;
    launch.env = claude_settings_env();
    launch.args = {"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                    "--setting-sources", "", "--strict-mcp-config", "--tools", "", "--no-session-persistence",
                    "--system-prompt-file", system_file->string(), "--json-schema", schema.dump()};
    prompt = std::string(input);
  }
  auto child = start_engine_program(launch);
  if (!child) return std::nullopt;
  auto ran = platform::communicate(**child, prompt, limit);
  // An answer written before a timeout or a failing exit status is discarded, not used.
  if (ran.timed_out || !ran.status.success()) return std::nullopt;
  if (codex) {
    auto text = read_text(answer_file);
    return text ? json_object(*text) : std::nullopt;
  }
  return parse_structured_answer(lossy_utf8(ran.out));
}

}  // namespace qv::coding
