#include "app/channels/imessage/imsg.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/core/code_points.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"
#include "app/platform/process_asio.h"
#include "app/platform/program_search.h"

namespace qv::channels::imessage {

namespace {

using Stream = asio::posix::stream_descriptor;

constexpr auto kAsError = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxLine = 1024 * 1024;
constexpr std::size_t kShownChars = 160;
constexpr std::string_view kMethod = "chats.list";

// Reads until the answer to request 1 (its result or the bridge's error) is in `answer`, or
// the output ends. Both outlive a cancelled read: an answer that came as the bridge exited
// is not lost to the race, and a later read goes on where this one stopped.
Task<void> read_answer(Stream& out, std::string& buffer, std::optional<Result<void>>& answer) {
  for (;;) {
    auto [error, size] = co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, kMaxLine + 2), '\n', kAsError);
    if (error == asio::error::not_found) {  // a line past the limit: skip it whole
      buffer.clear();
      for (;;) {
        auto [skip_error, skipped] = co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, 64 * 1024), '\n', kAsError);
        if (!skip_error) {
          buffer.erase(0, skipped);
          break;
        }
        if (skip_error != asio::error::not_found) co_return;
        buffer.clear();
      }
      continue;
    }
    if (error) co_return;
    const std::string line = buffer.substr(0, size - 1);
    buffer.erase(0, size);
    if (line.size() > kMaxLine) continue;
    const OrderedJson message = parse_ordered_json_or_discarded(line);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned()) continue;
    if (!message.contains("result") && !message.contains("error")) continue;
    if (message["id"].get<std::uint64_t>() != 1) continue;
    if (message.contains("error") && !message["error"].is_null()) {
      const OrderedJson& e = message["error"];
      const std::string why = e.is_object() && e.contains("message") && e["message"].is_string()
                                  ? e["message"].get<std::string>()
                                  : "request failed";
      answer = fail(fmt::format("imsg: {}", cut_chars(why, kShownChars)));
      co_return;
    }
    answer = ok();
    co_return;
  }
}

std::optional<int> exit_code(const platform::ExitStatus& status) {
  if (status.signal != 0 || status.code < 0) return std::nullopt;
  return status.code;
}

}  // namespace

Task<void> keep_imsg_last_error(asio::posix::stream_descriptor err, std::shared_ptr<ImsgLastError> last) {
  // Read to the end however long a line is: only each line's start is kept, and a pipe closed
  // early would end the bridge at its next write.
  constexpr std::size_t kKeptBytes = kShownChars * 4;
  std::array<char, 8192> chunk{};
  std::string line;         // from the line's first non-blank byte, at most kKeptBytes
  bool more_after = false;  // something not blank past what `line` keeps
  const auto end_line = [&] {
    // Blanks inside what is shown stay when the line goes on past it.
    std::string kept = cut_chars(more_after ? line : trim(line), kShownChars);
    if (!kept.empty()) {
      qv::MutexLock lock(last->mu);
      last->line = std::move(kept);
    }
    line.clear();
    more_after = false;
  };
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  for (;;) {
    auto [error, size] = co_await err.async_read_some(asio::buffer(chunk), kAsError);
    for (std::size_t i = 0; i < size; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        end_line();
      } else if (line.size() < kKeptBytes) {
        if (!line.empty() || !blank(c)) line.push_back(c);
      } else if (!blank(c)) {
        more_after = true;
      }
    }
    if (error) break;
  }
  if (!line.empty()) end_line();
  last->ended = true;
}

bool imsg_program_found(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), F_OK) == 0;
  return platform::find_trusted_program(program).has_value();
}

Task<std::string> imessage_stopped_after(std::string name, ImsgEnd end, std::shared_ptr<ImsgLastError> last) {
  // The error pipe's last words may still be on their way (a bridge still running may never
  // close it).
  for (int i = 0; i < 50 && !last->ended && !end.still_running; ++i) co_await sleep_for(std::chrono::milliseconds(20));
  qv::MutexLock lock(last->mu);
  co_return imessage_stopped_text(name, end, last->line);
}

Result<std::vector<std::string>> split_imsg_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const CodePoint point = code_point_at(text, i);
    const std::int32_t c = point.value;
    const std::string_view unit = text.substr(i, point.size);
    i += point.size;
    if (c == '\'') {
      started = true;
      const auto end = text.find('\'', i);
      if (end == std::string_view::npos) return fail("The Command has an unclosed single quote.");
      word.append(text.substr(i, end - i));
      i = end + 1;
    } else if (c == '"') {
      started = true;
      for (;;) {
        if (i >= text.size()) return fail("The Command has an unclosed double quote.");
        const char d = text[i++];
        if (d == '"') break;
        if (d == '\\') {
          if (i >= text.size()) return fail("The Command has an unclosed double quote.");
          const char e = text[i++];
          if (e != '\\' && e != '"') word.push_back('\\');
          word.push_back(e);
        } else {
          word.push_back(d);
        }
      }
    } else if (is_unicode_space(c)) {
      if (started) words.push_back(std::move(word));
      word.clear();
      started = false;
    } else {
      started = true;
      word.append(unit);
    }
  }
  if (started) words.push_back(std::move(word));
  if (words.empty()) return fail("Enter the Command that runs imsg rpc.");
  return words;
}

std::string imessage_stopped_text(std::string_view name, ImsgEnd end, std::string_view last_stderr) {
  // Nothing said of a bridge that outlived the wait: it has no exit code yet.
  const std::string exit_part = end.exit_code ? fmt::format(" (exit code {})", *end.exit_code) : std::string();
  if (!last_stderr.empty()) return fmt::format("The iMessage command ({}) stopped{}: {}", name, exit_part, last_stderr);
  return fmt::format("The iMessage command ({}) stopped{}.", name, exit_part);
}

Result<ImsgBridgeStart> start_imsg_bridge(const ChannelSettings& settings) {
  auto command = config_text(settings, "command");
  if (!command) return fail("Enter the Command that runs imsg rpc.");
  auto words = split_imsg_command(*command);
  if (!words) return std::move(words).error();
  ImsgBridgeStart out;
  out.command = *command;
  out.program = words->front();
  if (!imsg_program_found(out.program)) return fail(fmt::format("{} was not found. Check the Command.", out.program));
  platform::SpawnOptions options;
  options.argv = std::move(*words);
  options.in = platform::Stdio::pipe;
  auto spawned = platform::spawn_process(options);
  if (!spawned) return fail(fmt::format("Could not start {}. Check the Command.", out.program));
  out.child = std::move(*spawned);
  return out;
}

Task<Result<void>> check_imessage_settings(ChannelSettings settings, ImsgCheckLimits limits) {
  auto started = start_imsg_bridge(settings);
  if (!started) co_return std::move(started).error();
  const std::string program = std::move(started->program);
  // Killed, with whatever it started, when the check ends.
  std::unique_ptr<platform::ChildProcess> child = std::move(started->child);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Stream in = platform::pipe_stream(ex, std::move(child->stdin_pipe()));
  Stream out = platform::pipe_stream(ex, std::move(child->stdout_pipe()));
  auto last = std::make_shared<ImsgLastError>();
  asio::co_spawn(ex, keep_imsg_last_error(platform::pipe_stream(ex, std::move(child->stderr_pipe())), last), asio::detached);

  OrderedJson request = OrderedJson::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = kMethod;
  request["params"] = OrderedJson{{"limit", 1}};
  const std::string line = request.dump() + "\n";
  auto [write_error, written] = co_await asio::async_write(in, asio::buffer(line), kAsError);
  std::string buffer;
  std::optional<Result<void>> answer;
  if (!write_error) {
    // The answer, the limit or the exit, whichever comes first.
    auto answered = first_of(first_of(read_answer(out, buffer, answer), sleep_for(limits.answer)),
                             platform::async_wait_exit(*child));
    auto first = co_await std::move(answered);
    if (answer) co_return std::move(*answer);
    if (first.index() == 1) co_return fail(fmt::format("imsg did not answer {} in time.", kMethod));
  }
  // The bridge exited, closed its output or stopped reading: an answer it wrote before that
  // still counts, else how it ended is the result.
  auto rest = first_of(read_answer(out, buffer, answer), sleep_for(limits.exit));
  co_await std::move(rest);
  if (answer) co_return std::move(*answer);
  auto exited = first_of(platform::async_wait_exit(*child), sleep_for(limits.exit));
  auto after = co_await std::move(exited);
  ImsgEnd end;
  if (after.index() == 0) end.exit_code = exit_code(std::get<0>(after));
  co_return fail(co_await imessage_stopped_after(program, end, last));
}

}  // namespace qv::channels::imessage
