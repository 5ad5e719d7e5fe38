/*
 * Asks an engine one question and gives back its trimmed answer. A request finds the program,
 * makes a turn folder, builds the engine's arguments, environment and prompt, runs it within the
 * limit and reads the answer from its output or, for Codex, from a file. The turn folder holds
 * files the program reads or writes, so its guard sits in the outermost coroutine and is dropped
 * only after the answer has been read. Preparing, reading and removing go through the caller's
 * file worker when there is one.
 */
#include "app/coding/cli_requests.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/coding/cli_bridge.h"
#include "app/coding/cli_events.h"
#include "app/coding/cli_turns.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"

namespace qv::coding {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::string& system, const std::string& user) { return system + "\n\n" + user; }

// An empty model adds neither the option nor a value, which leaves the choice to the program.
void add_model(std::vector<std::string>& args, const char* option, const std::string& model) {
  if (model.empty()) return;
  args.emplace_back(option);
  args.push_back(model);
}

// The answer the engine gave, before trimming.
Result<std::string> raw_answer(const CliRequestEngine& engine, const OneShotLaunch& shot, const std::string& out) {
  if (engine.provider == "opencode-cli" || engine.provider == "gemini-cli")
    return collect_stream_answer(engine.provider, lossy_utf8(out));
  // Codex is told by "-o" to write its answer to this file, so its standard output is not used. An
  // unreadable file gives an empty answer, which `ask_engine` turns into "returned no answer."
  if (engine.provider == "codex-cli") return read_file(shot.answer_file).value_or(std::string());
  const OrderedJson document = parse_ordered_json_or_discarded(out);
  if (document.is_discarded()) return fail(fmt::format("{} returned no answer.", engine.name));
  if (!document.is_object()) return std::string();
  if (document.value("is_error", OrderedJson()) == true) {
    auto result = document.find("result");
    if (result != document.end() && result->is_string()) return fail(result->get<std::string>());
    return fail(std::string(kClaudeCodeReportedError));
  }
  auto result = document.find("result");
  return result != document.end() && result->is_string() ? result->get<std::string>() : std::string();
}

}  // namespace

Result<OneShotLaunch> prepare_one_shot(const CliRequestEngine& engine, const fs::path& program,
                                       const fs::path& turn_folder, const std::string& system, const std::string& user,
                                       bool quick) {
  OneShotLaunch shot;
  shot.launch.program = program;
  // Set for every engine, though only the Codex arguments name it.
  shot.answer_file = turn_folder / "last.txt";
  auto& args = shot.launch.args;
  auto& env = shot.launch.env;
  if (engine.provider == "opencode-cli") {
    const fs::path home = local_app_dir() / "opencode-home";
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) return fail(ec.message());
    OrderedJson config = OrderedJson::object();
    config["$schema"] = kOpenCodeSchema;
    config["tools"] = OrderedJson{{"*", false}};
    config["permission"] = OrderedJson{{"*", "deny"}};
    config["share"] = "disabled";
    config["autoupdate"] = false;
    // A one-shot request keeps no session: its store stays in memory, clear of the one a turn
    // running beside it writes (two runs on one store fail each other on its migrations).
    env = {{"XDG_CONFIG_HOME", home.string()},
           {"OPENCODE_CONFIG_CONTENT", config.dump()},
           {"OPENCODE_DB", ":memory:"},
           {"OPENCODE_DISABLE_CLAUDE_CODE", "1"},
           {"OPENCODE_DISABLE_AUTOUPDATE", "1"}};
    // `run` refuses "--standalone" (it prints its help and exits), so the flag stays out.
    args = {"run", "--format", "json"};
    // `quick` changes nothing for this engine; the selected model is used either way.
    add_model(args, "-m", engine.model);
    shot.prompt = joined(system, user);
  } else if (engine.provider == "gemini-cli") {
    OrderedJson settings = OrderedJson::object();
    settings["mcp"]["allowed"] = OrderedJson::array();
    settings["tools"]["exclude"] = OrderedJson::array();
    for (const char* tool : gemini_builtin_tools()) settings["tools"]["exclude"].push_back(tool);
    settings["telemetry"]["enabled"] = false;
    settings["privacy"]["usageStatisticsEnabled"] = false;
    // The program finds this file through the environment below, so the turn folder has to stay
    // until the run is over.
    auto file = write_turn_file(turn_folder, "gemini.json", settings.dump());
    if (!file) return file.error();
    env = {{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", file->string()}, {"GEMINI_CLI_TRUST_WORKSPACE", "true"}};
    args = {"--output-format", "stream-json", "--allowed-mcp-server-names", "none"};
    // A quick request uses a fixed model in place of the selected one.
    if (quick) {
      args.insert(args.end(), {"-m", "gemini-2.5-flash"});
    } else {
      add_model(args, "-m", engine.model);
    }
    shot.prompt = joined(system, user);
  } else if (engine.provider == "codex-cli") {
    auto home = prepare_codex_home();
    if (!home) return home.error();
    env = {{"CODEX_HOME", home->string()}};
    args = {"exec", "--json", "--ephemeral", "--ignore-user-config", "--skip-git-repo-check", "-s", "read-only",
            "-c", fmt::format("model_reasoning_effort=\"{}\"", quick ? "low" : "medium"),
            "-c", "approval_policy=\"never\"", "-o", shot.answer_file.string()};
    // A quick request names no model and asks for low reasoning effort instead.
    if (!quick) add_model(args, "-m", engine.model);
    // The dash makes Codex read its prompt from standard input; it is the positional argument and
    // comes after the options.
    args.emplace_back("-");
    shot.prompt = joined(system, user);
  } else {
    // The system text travels in a file here, so standard input carries the user text alone, where
    // the other engines get both joined.
    auto file = write_turn_file(turn_folder, "system.txt", system);
    if (!file) return file.error();
    args = {"-p", "--output-format", "json", "--setting-sources", "", "--strict-mcp-config", "--tools", "",
            "--no-session-persistence", "--system-prompt-file", file->string()};
    if (quick) {
      args.insert(args.end(), {"--model", "haiku", "--effort", "low"});
    } else {
      add_model(args, "--model", engine.model);
    }
    env = claude_settings_env();
    shot.prompt = user;
  }
  return shot;
}

namespace {

// Without a file worker the work runs at once on the caller's thread. In both cases it is finished
// when the await returns, which lets the callers' lambdas capture locals by reference.
Task<void> on(const FileWork& file_work, std::function<void()> work) {
  if (file_work)
    co_await file_work(std::move(work));
  else
    work();
}

// The program, the request's turn folder (held by `turn` from here on) and its command.
Result<OneShotLaunch> prepare_request(const CliRequestEngine& engine, const std::string& system,
                                      const std::string& user, bool quick, std::optional<CliTurnGuard>& turn) {
  // An unknown provider gets the Claude Code row, which matches the last branch of
  // `prepare_one_shot`.
  const CliEngine& row = find_cli_engine(engine.provider);
  auto program = find_cli_program(row.program);
  if (!program) return fail(fmt::format("{} is not installed on this computer.", engine.name));
  // Creates the folder the program will be started in, so a failure shows before a turn folder is
  // made.
  if (auto work = cli_work_dir(); !work) return work.error();
  auto folder = new_cli_turn_dir();
  if (!folder) return folder.error();
  // The guard takes the folder before any file is written to it, so a failure in
  // `prepare_one_shot` still leaves it to be removed.
  turn.emplace(nullptr, std::string(), *folder);
  return prepare_one_shot(engine, *program, turn->folder(), system, user, quick);
}

Task<Result<std::string>> ask_engine(std::chrono::milliseconds limit, const CliRequestEngine& engine,
                                     const std::string& system, const std::string& user, bool quick,
                                     const FileWork& file_work, std::optional<CliTurnGuard>& turn) {
  // A placeholder that the lambda overwrites before it is looked at.
  Result<OneShotLaunch> shot = fail("");
  std::function<void()> prepare = [&] { shot = prepare_request(engine, system, user, quick, turn); };
  co_await on(file_work, std::move(prepare));
  if (!shot) co_return shot.error();
  auto ran = co_await run_engine_program(shot->launch, shot->prompt, limit);
  if (!ran) co_return fail(fmt::format("{} could not start: {}", engine.name, ran.error().message));
  // Checked before the refused prompt and before the output is read, so a run that was cut off
  // never passes partial output as an answer.
  if (ran->timed_out) co_return fail(fmt::format("{} took too long.", engine.name));
  if (ran->prompt_refused) co_return fail(fmt::format("{} did not take the prompt: {}", engine.name, *ran->prompt_refused));
  Result<std::string> raw = fail("");
  std::function<void()> read = [&] { raw = raw_answer(engine, *shot, ran->out); };
  co_await on(file_work, std::move(read));
  if (!raw) co_return raw.error();
  std::string answer = trim(*raw);
  if (answer.empty()) co_return fail(fmt::format("{} returned no answer.", engine.name));
  co_return answer;
}

}  // namespace

Task<Result<std::string>> run_cli_engine(std::chrono::milliseconds limit, CliRequestEngine engine, std::string system,
                                         std::string user, bool quick, FileWork file_work) {
  // Held here rather than in `ask_engine`, so each of its early returns leaves the folder to the
  // one removal below.
  std::optional<CliTurnGuard> turn;
  Result<std::string> answer = co_await ask_engine(limit, engine, system, user, quick, file_work, turn);
  // Removing the turn folder is file work too; an abandoned request removes it in place.
  std::function<void()> drop = [&turn] { turn.reset(); };
  co_await on(file_work, std::move(drop));
  co_return answer;
}

}  // namespace qv::coding
