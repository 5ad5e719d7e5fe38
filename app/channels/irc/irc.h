#pragma once
// The IRC client of the channel adapters: one registered session with an IRC server, over
// plain TCP or TLS (the server's certificate checked against the system's trust and the host
// name), lines out and lines in. The settings check registers and says QUIT; the connection's
// own run reads the lines.
//
//   auto session = co_await irc_connect({.server = "irc.example.net", .port = 6697, .tls = true,
//                                        .nickname = "quonvelli-bot"});
//   if (session) co_await irc_send_line(**session, "QUIT :bye");
//
// Thread safety: a session belongs to the coroutine that opened it; one read and one write
// may be in flight at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels {

// The trimmed nickname, or why it cannot be one.
Result<std::string> check_irc_nickname(std::string_view nickname);
// The `port` setting from 1 to 65535; without one, 6697 with TLS and 6667 without.
Result<std::uint16_t> irc_port(const ChannelSettings& settings, bool tls);

// `@tags rest`: the tags word and the rest without its leading spaces; none without the '@'.
struct IrcTagsSplit {
  std::string tags;
  std::string rest;
};
std::optional<IrcTagsSplit> split_irc_tags(std::string_view line);

struct IrcLine {
  std::string tags;
  std::string prefix;   // without its ':'
  std::string command;  // upper case
  std::vector<std::string> params;  // the trailing one (after " :") last, without its ':'
};
IrcLine irc_parse_line(std::string_view line);

struct IrcOptions {
  std::string server;
  std::uint16_t port = 6697;
  bool tls = true;
  std::string nickname;
  std::optional<std::string> password;
  std::chrono::milliseconds registration_limit{15000};
};

class IrcSession {
 public:
  enum class ReadEnd { timed_out, end_of_stream, failed };
  struct ReadFailure {
    ReadEnd end = ReadEnd::failed;
    std::string why;
  };

  ~IrcSession();
  IrcSession(const IrcSession&) = delete;
  IrcSession& operator=(const IrcSession&) = delete;

  // The nickname the server accepted; it may differ from the one asked for.
  const std::string& nickname() const { return nickname_; }
  bool account_tags() const { return account_tags_; }

  // Writes the line and CR LF.
  Task<Result<void>> send_line(std::string line);
  // The next line without its line end, or why none came within `limit`.
  Task<std::variant<std::string, ReadFailure>> read_line(std::chrono::milliseconds limit);

 private:
  friend Task<Result<std::unique_ptr<IrcSession>>> irc_connect(IrcOptions options);
  struct Impl;
  explicit IrcSession(std::unique_ptr<Impl> impl);
  // `several`: lines joined by CR LF, written at once.
  Task<Result<void>> send_line(std::string line, bool several);
  Task<std::variant<std::string, ReadFailure>> read_until(std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<Impl> impl_;
  std::string nickname_;
  bool account_tags_ = false;
};

// Connects and registers: PASS when a password is given, NICK, USER and the account-tag
// capability. It answers PING, and tries the nickname with "_" and then "_1" after it when
// the server says it is in use.
Task<Result<std::unique_ptr<IrcSession>>> irc_connect(IrcOptions options);
// The failure is "Lost the IRC connection while sending: {why}".
Task<Result<void>> irc_send_line(IrcSession& session, std::string line);

}  // namespace qv::channels
