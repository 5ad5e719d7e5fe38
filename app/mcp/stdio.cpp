// The child-process transport: the program search, the launch line, and one JSON-RPC
// message per line over the child's standard input and output.

#include <unistd.h>

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/text.h"
#include "app/mcp/client.h"
#include "app/mcp/transport.h"
#include "app/platform/process_asio.h"
#include "app/platform/program_search.h"

namespace qv::mcp {
namespace {

// A line the child writes may hold one whole message; past this the session ends.
constexpr std::size_t kMaxLineBytes = 64u * 1024 * 1024;

// Keeps empty parts: "a::b" split at ':' gives "a", "" and "b", and an empty text gives one empty
// part. Both callers skip the empty ones.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

// An unset PATH leaves `path` without a value, which `find_program` reports differently from a
// PATH that has no match. HOME is used when USERPROFILE is unset or empty.
ProgramSearch program_search_from_environment() {
  ProgramSearch search;
  if (const char* p = std::getenv("PATH")) search.path = p;
  if (const char* e = std::getenv("PATHEXT")) search.pathext = e;
  if (const char* u = std::getenv("USERPROFILE"); u && *u) search.profile = u;
  else if (const char* h = std::getenv("HOME")) search.profile = h;
  return search;
}

// A command containing a slash or backslash is returned unchanged, without a search or a check
// that it exists, so a wrong path surfaces when the process is started.
Result<std::string> find_program(std::string_view command, const ProgramSearch& search) {
  std::string name(command);
  if (name.find_first_of("/\\") != std::string::npos) return name;
  if (!search.path) return Error("no path to search and provided name is not an absolute path");
  std::vector<std::string> extensions;
  if (search.pathext)
    for (auto& e : split(*search.pathext, ';'))
      if (!e.empty()) extensions.push_back(e);
  // With PATHEXT ".EXE;.CMD", `npx` is tried as `npx.EXE` and then `npx.CMD`, while `npx.cmd`
  // already ends in a listed extension, compared without case, and is tried as it stands.
  bool has_extension = std::any_of(extensions.begin(), extensions.end(), [&](const std::string& e) {
    return name.size() >= e.size() && ascii_lower(name.substr(name.size() - e.size())) == ascii_lower(e);
  });
  std::vector<std::string> candidates;
  if (extensions.empty() || has_extension) candidates.push_back(name);
  else
    for (const auto& e : extensions) candidates.push_back(name + e);
  // Folders are the outer loop, so an earlier folder wins over an earlier extension.
  for (std::string dir : split(*search.path, ':')) {
    if (dir.empty()) continue;  // never the current folder
    if (dir.starts_with("~")) dir = search.profile + dir.substr(1);
    for (const auto& candidate : candidates) {
      std::string full = dir.ends_with("/") ? dir + candidate : dir + "/" + candidate;
      // A relative folder, or one another account could have put the program in, is passed.
      if (platform::is_trusted_program(full)) return full;
    }
  }
  return Error("cannot find binary path");
}

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged. Text
// without blanks or quotes passes as is; an empty argument becomes `""`, since it would otherwise
// vanish from the line.
std::string windows_quote_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: n of them become 2n+1, the last one escaping
    // the quote. So `a\"b` becomes `"a\\\"b"`, while the backslash in `a\b c` stays single.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that they don't escape the closing quote: `a b\` becomes
  // `"a b\\"`.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::optional<std::string> batch_escape_arg(std::string_view arg) {
  // Line breaks and NUL end a cmd.exe line early; nothing can carry them through.
  if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  // Every argument is quoted, so cmd.exe reads & | < > ^ ( ) as text; a quote is doubled,
  // "%" cannot expand, and backslashes before the closing quote stay backslashes.
  std::string out = "\"";
  // The run of backslashes just before the current character. They are already in `out`, so
  // appending the same number again doubles them.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      out += c;
      continue;
    }
    if (c == '"') {
      out.append(backslashes, '\\');
      out += "\"\"";
    } else if (c == '%') {
      // cmd.exe keeps the first "%" and reads `%cd:~,%` as an empty substring of its `cd`
      // variable, so `50%` arrives as `50%`. This substring form needs the command extensions that
      // `/e:ON` turns on in `plan_launch`.
      out += "%%cd:~,%";
    } else {
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes, '\\');
  out += '"';
  return out;
}

// Batch files can't be started directly and cmd.exe parses their line by its own rules, so they
// take the interpreter branch with `batch_escape_arg`; other programs get the ordinary quoting.
// One argument that can't be escaped refuses the whole launch.
Result<LaunchPlan> plan_launch(const std::string& program, const std::vector<std::string>& args) {
  LaunchPlan plan;
  std::string lower = ascii_lower(program);
  if (lower.ends_with(".bat") || lower.ends_with(".cmd")) {
    if (program.find('"') != std::string::npos) return Error("batch file arguments are invalid");
    std::string line = "\"" + program + "\"";
    for (const auto& a : args) {
      auto escaped = batch_escape_arg(a);
      if (!escaped) return Error("batch file arguments are invalid");
      line += " " + *escaped;
    }
    plan.through_interpreter = true;
    // The extra outer quotes are the pair cmd.exe strips after `/c`, leaving the quoted program
    // and arguments intact. `/v:OFF` keeps "!" literal and `/d` skips AutoRun commands.
    plan.argv = {"cmd.exe", "/e:ON", "/v:OFF", "/d", "/c", "\"" + line + "\""};
    plan.command_line = "cmd.exe /e:ON /v:OFF /d /c \"" + line + "\"";
    return plan;
  }
  plan.argv.push_back(program);
  plan.command_line = windows_quote_arg(program);
  for (const auto& a : args) {
    plan.argv.push_back(a);
    plan.command_line += " " + windows_quote_arg(a);
  }
  return plan;
}

namespace detail {
namespace {

using Outbox = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

class StdioTransport : public Transport {
 public:
  // Shared by the transport and both loops, so the pipes and the child outlive the transport until
  // the last loop has finished.
  struct State {
    State(asio::any_io_executor ex, std::unique_ptr<platform::ChildProcess> c)
        : strand(asio::make_strand(ex)), child(std::move(c)), outbox(strand, 64),
          in(platform::pipe_stream(strand, std::move(child->stdin_pipe()))),
          out(platform::pipe_stream(strand, std::move(child->stdout_pipe()))) {}
    // Members are initialised in declaration order: the outbox and the streams are built from
    // `strand` and `child`, so those two must stay above them.
    asio::strand<asio::any_io_executor> strand;
    std::unique_ptr<platform::ChildProcess> child;
    // Holds up to 64 waiting lines; beyond that `send` suspends until the write loop catches up.
    Outbox outbox;
    asio::posix::stream_descriptor in;
    asio::posix::stream_descriptor out;
    // Atomic because `send` and `close` touch it outside the strand.
    std::atomic<bool> closed{false};
  };

  explicit StdioTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~StdioTransport() override { close(); }

  void start(std::shared_ptr<Inbox> inbox) override {
    asio::co_spawn(state_->strand, read_loop(state_, inbox), asio::detached);
    asio::co_spawn(state_->strand, write_loop(state_), asio::detached);
  }

  // Compact JSON escapes line breaks inside strings, so the added newline is the only one and
  // marks the end of the message. Invalid UTF-8 is replaced instead of throwing. Success means the
  // line was queued, not that the child has read it.
  Task<Result<void>> send(OrderedJson message) override {
    std::string line = message.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
    if (state_->closed) co_return Error("the server's process has ended");
    auto [ec] = co_await state_->outbox.async_send(boost::system::error_code{}, std::move(line),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("the server's process has ended");
    co_return Result<void>{};
  }

  // The exchange makes a second call do nothing, including the destructor's call after an explicit
  // close.
  void close() override {
    if (state_->closed.exchange(true)) return;
    // The child's whole group goes at once; reaping it is left to the state's last owner.
    state_->child->kill();
    // The loops use the outbox and streams on the strand, so closing them is posted there too. The
    // closure holds `state` because the transport may be gone by the time it runs.
    asio::post(state_->strand, [state = state_] {
      state->outbox.close();
      boost::system::error_code ignored;
      state->in.close(ignored);
      state->out.close(ignored);
    });
  }

  std::optional<int> pid() const override { return state_->child->pid(); }

 private:
  static Task<void> read_loop(std::shared_ptr<State> state, std::shared_ptr<Inbox> inbox) {
    std::string buffer;
    std::string reason = "the server closed its output";
    for (;;) {
      // `n` counts up to and including the newline, but the buffer may already hold part of the
      // next message. After reading `{}\r\n{`, `n` is 4, the line is `{}`, and the remaining `{`
      // is kept for the next round.
      auto [ec, n] = co_await asio::async_read_until(state->out, asio::dynamic_buffer(buffer, kMaxLineBytes), '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::not_found) reason = "the server sent a line past the size limit";
        break;
      }
      std::string_view line(buffer.data(), n - 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) (void)take_server_message(line, *inbox);
      buffer.erase(0, n);
    }
    // The exit status is read before the `kill` below, so the reason describes how the child ended
    // by itself. A child that is still running adds nothing to the reason.
    if (auto status = state->child->try_wait()) {
      if (status->signal) reason += fmt::format(" (the process was ended by signal {})", status->signal);
      else reason += fmt::format(" (the process exited with code {})", status->code);
    }
    inbox->closed(reason);
    state->closed = true;
    // A child can close its output and keep running, so it is ended here as well. Closing the
    // outbox wakes the write loop and lets it finish.
    state->child->kill();
    state->outbox.close();
  }

  // The only writer to the child's input, taking one line at a time, so messages from concurrent
  // senders can't interleave. It ends when the outbox closes or a write fails.
  static Task<void> write_loop(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, line] = co_await state->outbox.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, written] = co_await asio::async_write(state->in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

// Returns a transport whose child is already running but whose loops are not; nothing is read or
// written until `start`.
Result<std::unique_ptr<Transport>> open_stdio_transport(asio::any_io_executor executor, const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<std::string>& cwd,
                                                        const std::map<std::string, std::string>& env) {
  auto found = find_program(command, program_search_from_environment());
  if (!found) return Error(fmt::format("Could not find {}: {}", command, found.error().message));
  auto plan = plan_launch(*found, args);
  if (!plan) return Error(fmt::format("Could not launch {}: {}", command, plan.error().message));
  platform::SpawnOptions options;
  options.argv = plan->argv;
  // Checked before the spawn so that a missing folder is reported as such rather than as a failure
  // of the program.
  if (cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*cwd, ec))
      return Error(fmt::format("Could not launch {}: the working directory {} does not exist", command, *cwd));
    options.cwd = *cwd;
  }
  for (const auto& [k, v] : env) options.env[k] = v;
  options.in = platform::Stdio::pipe;
  options.out = platform::Stdio::pipe;
  // The child's error output goes to this program's own, which keeps log text out of the JSON-RPC
  // stream.
  options.err = platform::Stdio::inherit;
  auto child = platform::spawn_process(options);
  if (!child) {
    std::string why = child.error().message;
    // Drops the spawn error's own opening so that the message doesn't say it twice: "Could not
    // start x: no such file." is reduced to "no such file".
    if (auto colon = why.find(": "); why.starts_with("Could not start") && colon != std::string::npos)
      why = why.substr(colon + 2);
    if (why.ends_with('.')) why.pop_back();
    return Error(fmt::format("Could not launch {}: {}", command, why));
  }
  auto state = std::make_shared<StdioTransport::State>(executor, std::move(*child));
  return std::unique_ptr<Transport>(std::make_unique<StdioTransport>(std::move(state)));
}

}  // namespace detail
}  // namespace qv::mcp
