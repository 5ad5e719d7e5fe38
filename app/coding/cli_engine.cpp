/*
 * Runs a coding agent's program once, feeding it a prompt on standard input and collecting its
 * output until it ends or a time limit passes. It also holds the table of known engines and
 * prepares what a run needs on disk: a shared working folder, a new folder for each turn, the
 * files in it, and a Codex home with a copy of the user's sign-in. run_engine_program starts the
 * child and races the pipe exchange against a timer; a timeout or a refused prompt kills the
 * child. OutputTail separately keeps just the end of a stream, line by line.
 */
#include "app/coding/cli_engine.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/platform/process_asio.h"
#include "app/platform/program_search.h"
#include "app/platform/sha256.h"

namespace qv::coding {

namespace fs = std::filesystem;
using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// In each model list the entry with the empty id stands first and means that no model option is
// passed.
constexpr CliModelOption kClaudeModels[] = {
    {"", "Claude Code default"}, {"sonnet", "Sonnet"}, {"opus", "Opus"}, {"haiku", "Haiku"}};
constexpr CliModelOption kCodexModels[] = {
    {"", "Codex default"}, {"gpt-5-codex", "gpt-5-codex"}, {"gpt-5", "gpt-5"}};
constexpr CliModelOption kOpenCodeModels[] = {{"", "OpenCode default"}};
constexpr CliModelOption kGeminiModels[] = {
    {"", "Gemini CLI default"}, {"gemini-2.5-pro", "gemini-2.5-pro"}, {"gemini-2.5-flash", "gemini-2.5-flash"}};

// The first entry is also the fallback for unknown ids, so reordering the table changes what
// find_cli_engine returns for them.
constexpr CliEngine kEngines[] = {
    {"claude-code", "Claude Code", "Claude Code (your login)", "claude",
     "Install Claude Code and sign in with `claude` once.", kClaudeModels},
    {"codex-cli", "Codex CLI", "Codex CLI (your login)", "codex", "Install the Codex CLI and run `codex login` once.",
     kCodexModels},
    {"opencode-cli", "OpenCode", "OpenCode (your login)", "opencode",
     "Install OpenCode and run `opencode auth login` once.", kOpenCodeModels},
    {"gemini-cli", "Gemini CLI", "Gemini CLI (your login)", "gemini",
     "Install the Gemini CLI and sign in with `gemini` once.", kGeminiModels},
};

// An unset variable and an empty one give the same result, so callers only test for empty.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Without HOME the paths become relative to the current folder; prepare_codex_home checks HOME
// itself to avoid that.
fs::path home_dir() {
  const std::string home = env_text("HOME");
  return home.empty() ? fs::path(".") : fs::path(home);
}

// Used for failures at the turn's own folder and files; failures to make the shared folders give
// the bare system text instead.
Error turn_failure(const std::error_code& ec) {
  return fail(fmt::format("Could not prepare the CLI turn: {}", ec.message()));
}

using platform::sha256_hex;

// Whether the descriptor is ready for `what`; false when the wait failed (closed, cancelled).
Task<bool> ready(Descriptor& stream, Descriptor::wait_type what) {
  auto [ec] = co_await stream.async_wait(what, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// When `refused` is set, `status` has not been filled in, because nobody has waited for the child
// yet.
struct Exchanged {
  std::string out;
  std::optional<std::string> refused;  // why the prompt could not be written whole
  platform::ExitStatus status;
};

// Feeds `prompt` to the child while taking everything it writes, so neither side can block
// the other on a full pipe; returns once the output ends, or at once when the child stops
// taking its input before the whole prompt is in.
Task<Exchanged> exchange(Descriptor& in, Descriptor& out, std::string_view prompt) {
  Exchanged done;
  std::string& got = done.out;
  std::size_t sent = 0;
  // Closing the input is how the child learns that the prompt is over; with nothing to send, that
  // has to happen before the loop, which closes it only after a write.
  if (prompt.empty()) in.close();
  // Our own non-blocking mode, so a read or a write with nothing to do gives would_block
  // instead of waiting.
  if (in.is_open()) in.non_blocking(true);
  out.non_blocking(true);
  char buffer[8192];
  for (;;) {
    // Waiting for either side matters: a child that prints before it has read everything would
    // fill its output pipe while we wait to write. Once the input is closed, only the output is
    // left to wait for.
    if (in.is_open()) {
      auto readable = ready(out, Descriptor::wait_read);
      auto writable = ready(in, Descriptor::wait_write);
      (void)co_await first_of(std::move(readable), std::move(writable));
    } else {
      (void)co_await ready(out, Descriptor::wait_read);
    }
    if (in.is_open()) {
      error_code ec;
      // A write may take only part of the prompt. If 65536 of 100000 bytes go in, `sent` is 65536
      // and the next round offers the remaining 34464; the input closes when `sent` reaches
      // 100000.
      std::size_t n = in.write_some(asio::buffer(prompt.data() + sent, prompt.size() - sent), ec);
      sent += n;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        done.refused = ec.message();
        co_return done;
      }
      if (sent == prompt.size()) in.close();
    }
    error_code ec;
    // Tried on each round, even when only the input woke the wait; then it gives would_block with
    // zero bytes, and the append adds nothing.
    std::size_t n = out.read_some(asio::buffer(buffer), ec);
    got.append(buffer, n);
    if (ec == asio::error::eof) break;
    // Other read errors end the exchange like an end of output, keeping what was already read.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;
  }
  co_return done;
}

// Waits for the exit only after the output has ended. After a refusal it returns without waiting,
// since the child may still be running, and run_engine_program kills it first.
Task<Exchanged> exchange_and_wait(platform::ChildProcess& child, Descriptor& in, Descriptor& out,
                                  std::string_view prompt) {
  Exchanged done = co_await exchange(in, out, prompt);
  if (done.refused) co_return done;
  done.status = co_await platform::async_wait_exit(child);
  co_return done;
}

Task<void> wait_for(std::chrono::milliseconds limit) { co_await sleep_for(limit); }

// The first byte of the last `keep` bytes of `text` that starts a character.
std::size_t tail_start(std::string_view text, std::size_t keep) {
  if (text.size() <= keep) return 0;
  // May land inside a character, so the loop moves forward, never back: the kept part can be
  // shorter than `keep` but not longer. Keeping 1 byte of "aé" (3 bytes) starts at 2, a
  // continuation byte, and moves on to 3, leaving nothing.
  std::size_t at = text.size() - keep;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

std::span<const CliEngine> cli_engines() { return kEngines; }

const CliEngine& find_cli_engine(std::string_view id) {
  for (const auto& engine : kEngines)
    if (engine.id == id) return engine;
  return kEngines[0];
}

std::optional<fs::path> find_cli_program(std::string_view program) { return platform::find_trusted_program(program); }

Result<fs::path> cli_work_dir() {
  const fs::path work = local_app_dir() / "cli-work";
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return fail(ec.message());
  return work;
}

Result<fs::path> new_cli_turn_dir() {
  const fs::path root = local_app_dir() / "cli-turns";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(ec.message());
  const fs::path folder = root / ("t" + random_hex(24).substr(0, 32));
  // create_directory returns false without an error when the folder already exists. That counts as
  // a failure here, so two turns never share a folder.
  if (!fs::create_directory(folder, ec)) return turn_failure(ec ? ec : std::make_error_code(std::errc::file_exists));
  return folder;
}

Result<fs::path> write_turn_file(const fs::path& folder, std::string_view name, std::string_view bytes) {
  const fs::path file = folder / std::string(name);
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return turn_failure(std::error_code(errno, std::system_category()));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // Saved at once because fclose may change errno; the error below uses this value for a failed
  // write and the current errno for a failed close. The close is checked since buffered bytes may
  // reach the disk only then.
  const int write_errno = errno;
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) return turn_failure(std::error_code(written ? errno : write_errno, std::system_category()));
  keep_file_private(file);
  return file;
}

// A missing sign-in is not an error: the home is returned as it stands, and Codex itself reports
// that it is not signed in. Only failing to create the folder fails.
Result<fs::path> prepare_codex_home() {
  const fs::path home = local_app_dir() / "codex-home";
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return fail(ec.message());
  std::string user = env_text("CODEX_HOME");
  // CODEX_HOME wins over the default ".codex" folder under HOME; with neither set there is nothing
  // to copy from.
  if (user.empty() && !env_text("HOME").empty()) user = (home_dir() / ".codex").string();
  if (user.empty()) return home;
  auto signed_in = read_file(fs::path(user) / "auth.json", Links::follow);
  if (!signed_in) return home;
  // What the last copy was taken from: a token Codex refreshed in our copy survives until the
  // user signs in again, and then the new sign-in replaces it.
  const fs::path copied_from = home / ".auth-source";
  const std::string source = sha256_hex(*signed_in);
  const bool have_copy = fs::is_regular_file(home / "auth.json", ec);
  // Compares the user's file with the hash noted at the last copy, not with our copy, which Codex
  // may have changed since. An unreadable note reads as empty, matches no hash and leads to a new
  // copy.
  if (have_copy && read_file(copied_from).value_or(std::string()) == source) return home;
  // The note is written only after the copy succeeded. The other order could record a sign-in that
  // was never copied, and later runs would then skip it.
  if (write_file_atomic(home / "auth.json", *signed_in, 0600)) (void)write_file_atomic(copied_from, source, 0600);
  return home;
}

// Gives the string entries of "env" in the user's Claude Code settings. A missing file, broken
// JSON or an unexpected shape gives an empty list, and values that are not strings are skipped, so
// a bad settings file never stops a turn.
std::vector<std::pair<std::string, std::string>> claude_settings_env() {
  std::vector<std::pair<std::string, std::string>> out;
  auto text = read_file(home_dir() / ".claude" / "settings.json");
  if (!text) return out;
  while (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
  OrderedJson settings = parse_ordered_json_or_discarded(*text);
  if (settings.is_discarded() || !settings.is_object()) return out;
  auto env = settings.find("env");
  if (env == settings.end() || !env->is_object()) return out;
  for (auto it = env->begin(); it != env->end(); ++it)
    if (it->is_string()) out.emplace_back(it.key(), it->get<std::string>());
  return out;
}

Result<std::unique_ptr<platform::ChildProcess>> start_engine_program(const EngineLaunch& launch, platform::Stdio err) {
  auto work = cli_work_dir();
  if (!work) return work.error();
  platform::SpawnOptions options;
  options.argv.push_back(launch.program.string());
  options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
  options.cwd = *work;
  // Assigning by name lets a later entry replace an earlier one, which claude_setup relies on for
  // its timeout.
  for (const auto& [name, value] : launch.env) options.env[name] = value;
  options.in = platform::Stdio::pipe;
  options.out = platform::Stdio::pipe;
  options.err = err;
  return platform::spawn_process(options);
}

// The exchange borrows the child, both descriptors and the prompt, so they live in this
// coroutine's frame until the race is decided. A start failure is the only error returned; a
// timeout or a refused prompt comes back as a flagged result.
Task<Result<EngineOutput>> run_engine_program(EngineLaunch launch, std::string prompt, std::chrono::milliseconds limit) {
  auto started = start_engine_program(launch);
  if (!started) co_return started.error();
  // Going out of scope kills the group, also when the task is abandoned mid-wait.
  std::unique_ptr<platform::ChildProcess> child = std::move(*started);
  auto executor = co_await asio::this_coro::executor;
  Descriptor in = platform::pipe_stream(executor, std::move(child->stdin_pipe()));
  Descriptor out = platform::pipe_stream(executor, std::move(child->stdout_pipe()));
  EngineOutput result;
  auto running = exchange_and_wait(*child, in, out, prompt);
  auto timer = wait_for(limit);
  auto which = co_await first_of(std::move(running), std::move(timer));
  if (which.index() == 0) {
    Exchanged& done = std::get<0>(which);
    result.out = std::move(done.out);
    result.status = done.status;
    if (done.refused) {
      // Killed before the wait, because a child that stopped reading may keep running and the wait
      // would then block.
      child->kill();
      result.status = child->wait();
      result.prompt_refused = std::move(done.refused);
    }
    co_return result;
  }
  // The timer won, so the exchange is abandoned along with what it had read: a timed-out result
  // has a status but no output.
  child->kill();
  result.status = child->wait();
  result.timed_out = true;
  co_return result;
}

// Drops the carriage return of a CRLF ending and makes the text valid UTF-8 before the tail is
// measured, since replacing bad bytes can change its length.
void OutputTail::keep_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  tail_ += lossy_utf8(line);
  tail_ += '\n';
  if (tail_.size() > kOutputTailBytes) tail_.erase(0, tail_start(tail_, kOutputTailBytes));
}

// Bytes may be split anywhere, so an unfinished line waits in `line_`. Feeding "ab" and then
// "c\nd" keeps the line "abc" and leaves "d" waiting for the next feed or for finish.
void OutputTail::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      line_.append(bytes);
      // Only the end of a long line can reach the tail.
      if (line_.size() > 2 * kOutputTailBytes) line_.erase(0, tail_start(line_, kOutputTailBytes));
      return;
    }
    line_.append(bytes.substr(0, end));
    keep_line(line_);
    line_.clear();
    bytes.remove_prefix(end + 1);
  }
}

// Call it once the stream has ended, or a last line without a newline is missing from the tail.
// Clearing the line makes a second call harmless.
void OutputTail::finish() {
  if (!line_.empty()) keep_line(line_);
  line_.clear();
}

// Takes over the descriptor and reads until it ends; a read error also ends it, and the tail
// gathered so far is returned in both cases.
Task<std::string> read_output_tail(platform::UniqueFd stream) {
  auto executor = co_await asio::this_coro::executor;
  Descriptor reader = platform::pipe_stream(executor, std::move(stream));
  OutputTail tail;
  char buffer[8192];
  for (;;) {
    auto [ec, n] = co_await reader.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Fed before the error is checked, so bytes delivered together with an error still count; zero
    // bytes change nothing.
    tail.feed(std::string_view(buffer, n));
    if (ec) break;
  }
  tail.finish();
  co_return tail.text();
}

}  // namespace qv::coding
