#pragma once
// The IRC client of the channel adapters: one registered session with an IRC server over a
// line stream (plain TCP or verified TLS), lines out and lines in. The settings check registers and says QUIT; the connection's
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
#include "app/channels/gate.h"
#include "app/channels/net/line_stream.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels::irc {

// The trimmed nickname, or why it cannot be one.
Result<std::string> check_irc_nickname(std::string_view nickname);
// The `port` setting from 1 to 65535; there is no default.
Result<std::uint16_t> irc_port(const ChannelSettings& settings);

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
  std::string command_as_sent;
  std::vector<std::string> params;  // the trailing one (after " :") last, without its ':'
};
IrcLine irc_parse_line(std::string_view line);

// One PRIVMSG (or CTCP ACTION) as a server relays it.
struct IrcPrivmsg {
  std::string nick;
  std::string target;
  std::string text;
  std::optional<std::string> user_host;  // "user@host" of the prefix
  std::optional<std::string> account;    // the IRCv3 `account` tag, unescaped
  bool is_action = false;
};
// None for any other line, a prefix without a nick, or a CTCP other than ACTION.
std::optional<IrcPrivmsg> irc_parse_privmsg(std::string_view line);

// The message as the gate takes it when it is meant for `bot_nick`: a private message to the
// bot, or a channel line that starts with its nickname and ":", "," or a space. The sender is
// its account when the server tags one, else "nick!user@host"; only a bare nick is unproven.
std::optional<InboundMessage> irc_inbound_message(std::string_view bot_nick, const IrcPrivmsg& message,
                                                  bool account_tags);

// The `channels` setting's names that begin with "#" or "&" and hold no white space, in order.
std::vector<std::string> irc_channel_names(std::string_view text);

// A reply's PRIVMSG lines to `target`: line breaks become spaces, and each piece holds at
// most 400 characters and fits the 512-byte line the server relays with the bot's prefix
// put before it, cut on a character boundary.
std::vector<std::string> irc_privmsg_lines(std::string_view nickname, std::string_view target, std::string_view text);

// The run's text for a read that gave no line.
std::string irc_lost_text(const LineStream::ReadFailure& failure);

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
  using ReadEnd = LineStream::ReadEnd;
  using ReadFailure = LineStream::ReadFailure;

  explicit IrcSession(std::unique_ptr<LineStream> stream);
  ~IrcSession();
  IrcSession(const IrcSession&) = delete;
  IrcSession& operator=(const IrcSession&) = delete;

  // The nickname the server accepted; it may differ from the one asked for.
  const std::string& nickname() const { return nickname_; }
  bool account_tags() const { return account_tags_; }

  // Writes the line, without any CR, LF or NUL it holds, and CR LF.
  Task<Result<void>> send_line(std::string line);
  // Lines joined by CR LF, written at once.
  Task<Result<void>> send_lines(std::vector<std::string> lines);
  // The next line without its line end, or why none came before `deadline`. Bytes that are
  // not UTF-8 are replaced, so a channel member's stray byte never ends the connection.
  Task<std::variant<std::string, ReadFailure>> read_line(LineStream::Deadline deadline);

 private:
  friend Task<Result<std::unique_ptr<IrcSession>>> irc_connect(IrcOptions options);
  std::unique_ptr<LineStream> stream_;
  std::string nickname_;
  bool account_tags_ = false;
};

// Connects and registers: PASS when a password is given, NICK, USER and the account-tag
// capability. It answers PING, and tries the nickname with "_" and then "_1" after it when
// the server says it is in use.
Task<Result<std::unique_ptr<IrcSession>>> irc_connect(IrcOptions options);
// The failure is "Lost the IRC connection while sending: {why}".
Task<Result<void>> irc_send_line(IrcSession& session, std::string line);
// Sends the QUIT line and waits, at most 5 seconds, until the server has closed the
// connection: a nickname held by a session still closing would push the next one to "_".
Task<Result<void>> irc_quit(IrcSession& session, std::string line);

}  // namespace qv::channels::irc
