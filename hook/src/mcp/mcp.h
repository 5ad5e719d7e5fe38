#pragma once
// The MCP bridge: a JSON-RPC 2.0 server on standard input and output for coding agents that
// speak the Model Context Protocol. It answers the housekeeping methods itself and forwards
// `tools/list` and `tools/call` over the hook relay with the session's token. Requests are
// handled one after another; a forwarded one is waited for on the main thread with its
// deadline, its worker abandoned when the deadline passes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/src/main/json_io.h"

namespace qv::hook {

// Input lines longer than this are skipped unanswered; the bridge never holds more of one.
inline constexpr std::size_t kMcpLineLimit = 4194304;

// `args` starts with "mcp". 2 for a missing or bad token file, else 0 when input ends.
int mcp_main(const std::vector<std::string>& args);

// The token: the file's content trimmed, exactly 48 hexadecimal characters.
std::optional<std::string> read_token_file(const std::string& path);

Json jsonrpc_error_reply(const Json& id, int code, std::string_view message);

// Splits standard input into lines, never buffering more than the limit of one; the bytes of
// an oversize line past the limit are dropped as they arrive. An oversize line is `skipped`,
// or `invalid` when it is not UTF-8: that ends the input as a short one does.
class LineReader {
 public:
  enum class Status { line, skipped, invalid, end };
  explicit LineReader(int fd, std::size_t limit = kMcpLineLimit) : fd_(fd), limit_(limit) {}
  // `line` holds the line without its line feed and a carriage return before it.
  Status next(std::string& line);

 private:
  bool fill();
  int fd_;
  std::size_t limit_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace qv::hook
