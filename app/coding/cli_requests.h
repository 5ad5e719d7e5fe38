#pragma once
// One request to a coding-agent program for one text answer, without streaming or tools:
// what the model request routine asks of a companion whose engine is such a program. Each
// engine is started with its own arguments, configuration and environment for a single
// answer (the quick flag picks the cheapest model and lowest effort where it has a switch),
// and its answer is read from its output or its answer file.
//
// Thread safety: requests are independent; each has its own turn folder. The Codex and
// OpenCode homes are shared and not locked.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/async/task.h"
#include "app/coding/cli_engine.h"
#include "app/core/result.h"

namespace qv::coding {

struct CliRequestEngine {
  std::string name;      // first in every message: "{} took too long."
  std::string provider;  // an id of `cli_engines()`; any other runs Claude Code
  std::string model;     // empty: the program's default
};

struct OneShotLaunch {
  EngineLaunch launch;
  std::string prompt;
  std::filesystem::path answer_file;  // "last.txt" in the turn folder
};

// The engine's command and prompt for one request, its files written into `turn_folder`.
Result<OneShotLaunch> prepare_one_shot(const CliRequestEngine& engine, const std::filesystem::path& program,
                                       const std::filesystem::path& turn_folder, const std::string& system,
                                       const std::string& user, bool quick);

// Runs file work off the I/O threads, on the runtime's blocking pool; empty: in place.
using FileWork = std::function<Task<void>(std::function<void()>)>;

// The trimmed answer, or a sentence for the person naming the engine. The exit status is not
// looked at; the child is killed when `limit` passes or the task is abandoned. The search for
// the program, the request's folders and files, the answer file and the removal of the turn
// folder are `file_work`.
Task<Result<std::string>> run_cli_engine(std::chrono::milliseconds limit, CliRequestEngine engine, std::string system,
                                         std::string user, bool quick, FileWork file_work = {});

}  // namespace qv::coding
