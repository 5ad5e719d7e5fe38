/*
 * Plays the server side of IRC registration, one coroutine per client: a line is read, split into
 * a command and parameters, and turned into state such as the nickname, an open CAP request or an
 * answered PING. Unless the line ended or cut short the turn, the same loop then tests that state
 * and refuses, pings, waits or welcomes. The conversations share the rules, which they just read,
 * while the registration state is local to each. Sockets, TLS and the record of lines come from
 * LineServer.
 */
#include "tests/support/irc_peer.h"

#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::test {

namespace asio = boost::asio;

namespace {

struct Parsed {
  std::string command;
  std::vector<std::string> params;
};

// Drops a leading ":prefix", puts the command in capitals and lets a parameter that starts with a
// colon take the rest of the line, spaces included. ":x user ana 0 * :Ana B" gives USER with
// "ana", "0", "*" and "Ana B". An empty line gives an empty command, which no branch of converse
// matches.
Parsed parse(std::string_view line) {
  Parsed out;
  // Cuts from the captured `line` itself, so each call goes on where the last one stopped.
  const auto word = [&line] {
    while (line.starts_with(' ')) line.remove_prefix(1);
    const auto space = line.find(' ');
    std::string w(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space);
    return w;
  };
  if (line.starts_with(':')) word();
  out.command = word();
  for (char& c : out.command)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  while (true) {
    while (line.starts_with(' ')) line.remove_prefix(1);
    if (line.empty()) break;
    if (line.starts_with(':')) {
      out.params.emplace_back(line.substr(1));
      break;
    }
    out.params.push_back(word());
  }
  return out;
}

// One client's registration, played by the rules.
asio::awaitable<void> converse(const IrcPeerRules& rules, LineClient& client) {
  std::string nickname;
  // A condition the rules do not ask for starts out as met.
  bool user = false, password_ok = !rules.password, capping = false, ponged = !rules.ping_first, pinged = false;
  bool welcomed = false;
  // Takes the text by value, so the coroutine owns it while the write is suspended.
  const auto send = [&](std::string text) -> asio::awaitable<void> {
    text += "\r\n";
    co_await client.write(std::move(text));
  };
  while (true) {
    auto read = co_await client.read_line();
    if (!read) break;
    const std::string line = std::move(*read);
    // Still reads on, so the client's lines are recorded and its close is noticed.
    if (rules.silent) continue;
    const Parsed p = parse(line);
    const std::string arg = p.params.empty() ? std::string() : p.params[0];
    if (p.command == "PASS") {
      password_ok = rules.password && arg == *rules.password;
    } else if (p.command == "NICK") {
      if (rules.error_after_nick) {
        std::string error = "ERROR :" + *rules.error_after_nick;
        co_await send(std::move(error));
        break;
      }
      // A nickname accepted earlier stays in place, and the client may try another NICK.
      if (rules.taken_nicknames.contains(arg)) {
        std::string taken = ":irc.test 433 * " + arg + " :Nickname is already in use";
        co_await send(std::move(taken));
        continue;
      }
      nickname = arg;
    } else if (p.command == "USER") {
      if (rules.close_at_user) break;
      user = true;
    } else if (p.command == "CAP" && arg == "REQ" && rules.close_at_user) {
      continue;  // the client then has nothing more to send when the server closes
    } else if (p.command == "CAP" && arg == "REQ") {
      capping = true;
      const std::string caps = rules.ack ? *rules.ack : p.params.size() > 1 ? p.params[1] : std::string();
      std::string answer = std::string(":irc.test CAP * ") + (rules.refuse_caps ? "NAK" : "ACK") + " :" + caps;
      co_await send(std::move(answer));
    } else if (p.command == "CAP" && arg == "END") {
      capping = false;
    } else if (p.command == "PONG") {
      if (arg == "token-7") ponged = true;
    } else if (p.command == "QUIT") {
      std::string bye = "ERROR :Closing Link: 127.0.0.1 (Quit: " + arg + ")";
      co_await send(std::move(bye));
      break;
    }
    // Like an ircd, it finishes a batch of lines (its lookups run meanwhile) before it
    // registers the client.
    if (client.line_waiting() && !rules.register_at_user) continue;
    if (welcomed || nickname.empty() || !user) continue;
    if (rules.banned || !password_ok) {
      std::string refusal = rules.banned ? ":irc.test 465 " + nickname + " :You are banned from this server"
                                         : ":irc.test 464 " + nickname + " :Password incorrect";
      co_await send(std::move(refusal));
      std::string closing = "ERROR :Closing Link: 127.0.0.1";
      co_await send(std::move(closing));
      break;
    }
    if (!ponged) {
      std::string ping = "PING :token-7";
      // Lines that arrive before the PONG come through here again, and `pinged` keeps them from
      // causing a second PING.
      if (!pinged) co_await send(std::move(ping));
      pinged = true;
      continue;
    }
    // Tested after the PING, so a client whose CAP is still open is pinged as well.
    if (capping) continue;
    welcomed = true;
    if (rules.welcome_delay.count() > 0) {
      asio::steady_timer wait(co_await asio::this_coro::executor, rules.welcome_delay);
      (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (rules.before_welcome) {
      std::string line_first = *rules.before_welcome;
      co_await send(std::move(line_first));
    }
    std::string welcome = ":irc.test 001 " + nickname + " :Welcome to the test network " + nickname;
    co_await send(std::move(welcome));
  }
}

}  // namespace

// The lambda owns the rules and LineServer stores the lambda, which keeps the reference held by
// converse valid across its suspensions.
IrcPeer::IrcPeer(IrcPeerRules rules, std::optional<PeerCertificate> tls)
    : LineServer([rules = std::move(rules)](LineClient& client) { return converse(rules, client); }, std::move(tls)) {}

}  // namespace qv::test
