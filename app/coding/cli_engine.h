#pragma once
// The coding-agent programs a companion can use as its engine (Claude Code, Codex, OpenCode,
// the Gemini CLI) and what every run of one shares: the table of engines, the search for an
// engine's program, the folders of the runs in the local folder ("cli-work", "cli-turns",
// "codex-home"), the private Codex home, the environment from Claude Code's settings, the
// start of an engine program with the run's prompt on its standard input, and the reader
// that keeps the tail of an output stream.
//
// Thread safety: any number of runs may go at once, from any thread; each has a turn folder
// of its own with a random name created exclusively. Nothing here takes a lock.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/platform/process.h"

namespace qv::coding {

struct CliModelOption {
  std::string_view id;  // empty: no model argument, the program's own default
  std::string_view label;
};

struct CliEngine {
  std::string_view id;       // the provider id a companion selects
  std::string_view name;     // first in every message of a run: "{} took too long."
  std::string_view label;    // the entry in provider lists
  std::string_view program;  // the file name looked for on the search path
  std::string_view install_hint;
  std::span<const CliModelOption> models;
};

// claude-code, codex-cli, opencode-cli, gemini-cli, in this order.
std::span<const CliEngine> cli_engines();
// The row whose id is exactly `id`; any other id gives the first row (claude-code).
const CliEngine& find_cli_engine(std::string_view id);

// The engine's program on the search path, or none when it is not installed. Only folders
// named by absolute PATH entries that no other user can write to are searched.
std::optional<std::filesystem::path> find_cli_program(std::string_view program);

// The local folder's "cli-work", created with its parents: every engine program's current
// folder. Fails with the system's error text.
Result<std::filesystem::path> cli_work_dir();
// A new folder "cli-turns/t{32 hex digits}", created exclusively; an existing folder of that
// name fails with "Could not prepare the CLI turn: {}".
Result<std::filesystem::path> new_cli_turn_dir();
// Creates (or truncates) `folder/name` with `bytes`, private to this user; the file's path,
// or "Could not prepare the CLI turn: {}".
Result<std::filesystem::path> write_turn_file(const std::filesystem::path& folder, std::string_view name,
                                              std::string_view bytes);

// The private Codex home, the local folder's "codex-home", created with its parents. The
// user's sign-in ("auth.json" of $CODEX_HOME, else of ~/.codex) is copied in, private to this
// user, when the home has none and again whenever the user's file has changed since the last
// copy; a copy Codex refreshed itself is kept while the user's file stays the same. A failed
// copy is ignored.
Result<std::filesystem::path> prepare_codex_home();

// The string members of the "env" object of Claude Code's user settings
// (~/.claude/settings.json, a byte-order mark skipped), in order; empty on any failure.
std::vector<std::pair<std::string, std::string>> claude_settings_env();

// One start of an engine program.
struct EngineLaunch {
  std::filesystem::path program;  // as find_cli_program gave it
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // over the inherited environment
};

// Starts the program in `cli_work_dir` with its standard input and output piped and its
// standard error as `err` says, in a process group of its own that dies with this program.
Result<std::unique_ptr<platform::ChildProcess>> start_engine_program(const EngineLaunch& launch,
                                                                     platform::Stdio err = platform::Stdio::null);

struct EngineOutput {
  platform::ExitStatus status;
  std::string out;         // every byte of standard output
  bool timed_out = false;  // `limit` passed first and the program was killed
  // The system's error when the program stopped taking its input before the whole prompt
  // was in (it was killed then). A prompt that fits the pipe can be taken by a program that
  // never reads it.
  std::optional<std::string> prompt_refused;
};

// Starts the program, gives it `prompt` on its standard input (then closes it) while
// reading its standard output to the end, and waits for its exit, all within `limit`. A
// failed write of the prompt ends the run there.
// Abandoning the task kills the program's process group.
Task<Result<EngineOutput>> run_engine_program(EngineLaunch launch, std::string prompt, std::chrono::milliseconds limit);

inline constexpr std::size_t kOutputTailBytes = 4000;

// The last lines of an output stream, kept to at most `kOutputTailBytes` bytes of valid text.
class OutputTail {
 public:
  // Bytes as they arrive; a line ends at a line feed (a carriage return before it is dropped)
  // and is kept followed by one line feed, invalid UTF-8 replaced.
  void feed(std::string_view bytes);
  // The end of the stream: an unfinished last line counts as a line.
  void finish();
  const std::string& text() const { return tail_; }

 private:
  void keep_line(std::string_view line);
  std::string line_;
  std::string tail_;
};

// Reads the stream (a pipe from a child, taken over and closed at the end) to its end or a
// read error and gives its tail. Never stops early, so the program writing it never blocks
// on a full pipe.
Task<std::string> read_output_tail(platform::UniqueFd stream);

}  // namespace qv::coding
