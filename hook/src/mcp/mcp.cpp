/*
 * Serves JSON-RPC to a coding agent, one line per message. mcp_main first needs a valid token,
 * then loops: LineReader cuts standard input into lines, handle picks the answer, and the reply
 * goes out as one line. Simple methods are answered here, while tool methods go through forward,
 * which attaches the token and blocks until the relay worker answers or a deadline passes. Since
 * the loop is sequential, a slow tool call holds up the lines behind it.
 */
#include "hook/src/mcp/mcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/coding/hook_questions.h"
#include "hook/src/main/deadlines.h"
#include "hook/src/main/io.h"
#include "hook/src/main/relay_client.h"
#include "hook/src/main/text.h"

namespace qv::hook {
namespace {

// These three codes are defined by JSON-RPC 2.0, so clients interpret them and they must keep
// their values.
constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr int kInternalError = -32603;
constexpr std::size_t kReadChunk = 65536;

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A token file is 48 characters; anything this long is not one.
    if (bytes.size() > 65536) break;
  }
  ::close(fd);
  return bytes;
}

Json result_reply(const Json& id, Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

Json initialize_result(const Json& params) {
  std::string version = "2025-06-18";
  // The client's own version string is echoed back without comparison with a list; the default
  // serves only when it is absent or not a string.
  if (params.is_object())
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) version = it->get<std::string>();
  Json result = Json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  result["serverInfo"] = {{"name", "quonvelli"}, {"version", "0.1.1"}};
  return result;
}

// A forwarded request's answer: the desktop program's result or the error for the agent.
Json forward(const Json& id, const std::string& token, const std::string& method, const Json& params) {
  Json request = Json::object();
  request["quonvelli_kind"] = "mcp";
  request["token"] = token;
  request["method"] = method;
  request["params"] = params;
  // The line feed ends the request. The JSON in front of it is compact and escapes line feeds
  // inside strings, so the whole request stays one line.
  auto channel = start_mcp_exchange(dump_json(request) + "\n");
  // A timeout gives up on the worker but does not stop it; its late outcome lands in a channel
  // nobody reads.
  const auto outcome = channel->receive_for(method == "tools/call" ? kMcpCallWait : kMcpListWait);
  if (!outcome) return jsonrpc_error_reply(id, kInternalError, "Quonvelli did not answer in time.");
  if (!outcome->ok) return jsonrpc_error_reply(id, kInternalError, outcome->text);
  auto reply = parse_json(outcome->text);
  if (!reply) return jsonrpc_error_reply(id, kInternalError, "Quonvelli sent an unreadable answer.");
  if (reply->is_object()) {
    // A string under "error" wins over a "result" beside it. An "error" of another type is passed
    // over and the result is still used.
    if (auto error = reply->find("error"); error != reply->end() && error->is_string())
      return jsonrpc_error_reply(id, kInternalError, error->get<std::string>());
    if (auto result = reply->find("result"); result != reply->end()) return result_reply(id, std::move(*result));
  }
  return jsonrpc_error_reply(id, kInternalError, "Quonvelli sent no result.");
}

// Returning nothing means that no line is written for this message.
std::optional<Json> handle(const std::string& line, const std::string& token) {
  auto message = parse_json(line);
  // The id could not be read from broken JSON, so the reply carries null.
  if (!message) return jsonrpc_error_reply(nullptr, kParseError, "Parse error");
  if (!message->is_object()) return std::nullopt;
  auto method_it = message->find("method");
  auto id_it = message->find("id");
  // A message without an id is a notification, which must not be answered. An id that is present
  // but null still gets a reply.
  if (method_it == message->end() || !method_it->is_string() || id_it == message->end()) return std::nullopt;
  const std::string method = method_it->get<std::string>();
  const Json id = *id_it;
  const Json params = message->contains("params") ? message->at("params") : Json(nullptr);
  if (method == "initialize") return result_reply(id, initialize_result(params));
  if (method == "ping") return result_reply(id, Json::object());
  if (method == "resources/list") return result_reply(id, {{"resources", Json::array()}});
  if (method == "prompts/list") return result_reply(id, {{"prompts", Json::array()}});
  if (method == "tools/list" || method == "tools/call") return forward(id, token, method, params);
  return jsonrpc_error_reply(id, kMethodNotFound, "Method not found");
}

}  // namespace

Json jsonrpc_error_reply(const Json& id, int code, std::string_view message) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = {{"code", code}, {"message", std::string(message)}};
  return reply;
}

std::optional<std::string> read_token_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  const std::string token(coding::trim_white_space(*bytes));
  // The count is taken after trimming, so a file with 48 digits and a final line feed passes.
  if (token.size() != 48) return std::nullopt;
  for (char c : token)
    if (!hex_digit(c)) return std::nullopt;
  return token;
}

// Appends up to one chunk to pending_. The end of the input and a read error both set eof_, so
// next handles them alike.
bool LineReader::fill() {
  const std::size_t old = pending_.size();
  pending_.resize(old + kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, pending_.data() + old, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    pending_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) eof_ = true;
    return n > 0;
  }
}

namespace {

// How many bytes at the end begin a UTF-8 sequence that the next bytes may still complete.
std::size_t open_sequence(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // With the final bytes E2 80, the lead byte is found at back 2 and needs 3, so 2 bytes are
    // held over. With E2 80 A6 it is found at back 3, the sequence is complete and nothing is
    // held.
    return needed > back ? back : 0;
  }
  return 0;
}

}  // namespace

// Takes lines already buffered before it reads more or reports the end. Once a line proves
// oversize, dropping stays set until its line feed or the end of input, and its bytes are checked
// as UTF-8 and thrown away piece by piece.
LineReader::Status LineReader::next(std::string& line) {
  bool dropping = false;
  // Whether the bytes of a dropped line read so far are all UTF-8; a line that is not ends
  // the input like any other, however long it is.
  bool text = true;
  const auto skipped = [&text](std::string_view rest) {
    return text && valid_utf8(rest) ? Status::skipped : Status::invalid;
  };
  for (;;) {
    // The search resumes at scanned_, so bytes already known to hold no line feed are not looked
    // at again after each fill.
    const std::size_t at = pending_.find('\n', scanned_);
    if (at != std::string::npos) {
      if (dropping) {
        const Status status = skipped(std::string_view(pending_).substr(0, at));
        pending_.erase(0, at + 1);
        scanned_ = 0;
        return status;
      }
      line.assign(pending_, 0, at);
      pending_.erase(0, at + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The limit is applied after the carriage return is removed, so a line of exactly limit_
      // bytes followed by CR LF is still accepted.
      return line.size() > limit_ ? skipped(line) : Status::line;
    }
    scanned_ = pending_.size();
    // One byte more than the limit may still be a carriage return before the line feed.
    if (dropping || pending_.size() > limit_ + 1) {
      dropping = true;
      const std::size_t open = open_sequence(pending_);
      text = text && valid_utf8(std::string_view(pending_).substr(0, pending_.size() - open));
      // The start of an unfinished character stays in the buffer to be checked together with the
      // bytes that complete it; a character split between two reads would otherwise look invalid.
      pending_.erase(0, pending_.size() - open);
      scanned_ = pending_.size();
    }
    if (eof_) {
      if (dropping) {
        const Status status = skipped(pending_);
        pending_.clear();
        scanned_ = 0;
        return status;
      }
      if (pending_.empty()) return Status::end;
      line = std::move(pending_);
      // A moved-from string has unspecified content, so it is emptied before the next call relies
      // on it.
      pending_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() > limit_ ? skipped(line) : Status::line;
    }
    fill();
  }
}

int mcp_main(const std::vector<std::string>& args) {
  std::optional<std::string> token;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--token-file") continue;
    if (i + 1 < args.size()) token = read_token_file(args[i + 1]);
    // Only the first --token-file counts, even when its value is missing or bad.
    break;
  }
  if (!token) {
    static constexpr char kMessage[] = "quonvelli-hook mcp: missing or invalid --token-file\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    return 2;
  }
  LineReader reader(STDIN_FILENO);
  std::string line;
  for (;;) {
    const auto status = reader.next(line);
    // Text that is not UTF-8 ends the session with status 0, just like the end of the input.
    if (status == LineReader::Status::end || status == LineReader::Status::invalid) return 0;
    if (status == LineReader::Status::skipped) continue;
    if (!valid_utf8(line)) return 0;
    if (coding::trim_white_space(line).empty()) continue;
    if (auto reply = handle(line, *token)) write_stdout(dump_json(*reply) + "\n");
  }
}

}  // namespace qv::hook
