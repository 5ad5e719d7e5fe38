/*
 * Runs one IRC connection from settings check to lost link, and registers that runner under "irc".
 * run_irc connects, identifies, joins channels and then loops over incoming lines, answering
 * server pings itself and spawning irc_turn for each accepted message. A turn works off the loop
 * and hands its text to send_reply on the run's strand. Loop, turns and replies share one IrcLink,
 * whose two locks keep lines whole and replies unmixed.
 */
#include "app/channels/irc/channel.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/async/async_mutex.h"
#include "app/async/runtime.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/irc/irc.h"
#include "app/channels/lifecycle.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::irc {

namespace {

using namespace std::chrono_literals;

// Applied to each read separately: the deadline is set to now plus 300 s before every line, so it
// measures quiet time and not the age of the connection.
constexpr std::chrono::seconds kSilence{300};
constexpr std::chrono::seconds kAfterIdentify{2};
// Falls between pieces only, so a reply of three lines waits twice, 700 ms in all.
constexpr std::chrono::milliseconds kPiecePause{350};

// The registered connection of one run. Its stream is only touched on `strand`, the run's
// own: turns hand their replies there, so a write never races the line loop's read.
struct IrcLink {
  // Owned by the link, which the loop, the turns and the replies hold through shared_ptr. A turn
  // that finishes after run_irc has returned therefore still finds a live session object.
  std::unique_ptr<IrcSession> session;
  asio::any_io_executor strand;
  AsyncMutex writes;   // one line at a time
  AsyncMutex replies;  // the pieces of one reply stay together
};

std::string parameter_text(const IrcLine& line) {
  // A line without parameters yields empty text, so a bare PING is answered with "PONG :".
  std::string_view text = line.params.empty() ? std::string_view() : std::string_view(line.params.back());
  while (text.starts_with(':')) text.remove_prefix(1);
  return trim(text);
}

// ASCII letters only, as servers compare nicknames.
bool same_nick(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Task<Result<void>> write_line(IrcLink& link, std::string line) {
  // The guard lives until the coroutine ends, so the lock covers the whole asynchronous send and
  // not just its start.
  auto guard = co_await link.writes.lock();
  auto sent = co_await link.session->send_line(std::move(line));
  co_return sent;
}

// On the run's strand. A line that cannot be written means the connection is gone; the line
// loop finds that out on its next read.
Task<void> send_reply(std::shared_ptr<IrcLink> link, std::string target, std::string text) {
  // This coroutine is spawned detached, so no caller would see an exception; catching it here is
  // what gets it into the log.
  try {
    // Held across the pauses, while write_line takes the writes lock per line. A PONG from the
    // loop can thus go out between two pieces, but another reply cannot. Take replies before
    // writes, never the reverse, to avoid a deadlock.
    auto together = co_await link->replies.lock();
    const auto lines = irc_privmsg_lines(link->session->nickname(), target, text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) co_await sleep_for(kPiecePause);
      std::string line = lines[i];
      auto sent = co_await write_line(*link, std::move(line));
      if (!sent) {
        append_app_log(fmt::format("IRC reply not sent: {}", sent.error().message));
        co_return;
      }
    }
  } catch (const std::exception& e) {
    append_app_log(fmt::format("IRC reply not sent: {}", e.what()));
  }
}

// One message's turn, off the line loop.
Task<void> irc_turn(ChannelsState& state, ChannelConnection connection, std::shared_ptr<IrcLink> link,
                    InboundMessage message) {
  // Copied before the message is moved away, because the apology for a failed turn still needs an
  // address.
  const std::string chat_key = message.chat_key;
  auto outcome = co_await handle_channel_message(state, connection, std::move(message));
  std::string target = chat_key, text;
  if (!outcome) {
    append_app_log(fmt::format("IRC channel turn failed: {}", outcome.error().message));
    set_channel_status(state, connection.id, kMessageFailedStatus);
    text = std::string(kGateApology);
  } else if (!*outcome) {
    // The turn succeeded but produced no reply, so the chat stays silent.
    co_return;
  } else {
    target = std::move((*outcome)->target);
    text = std::move((*outcome)->text);
  }
  // The turn may be running on another executor, so the write is moved to the strand that owns the
  // stream. The turn ends without waiting for the send.
  asio::co_spawn(link->strand, send_reply(link, std::move(target), std::move(text)), asio::detached);
}

Task<void> pause(ChannelsState& state, std::chrono::milliseconds d) {
  co_await state.services.time->sleep(d);
}

}  // namespace

// Every co_return in here carries a failure: the loop has no successful end, and a run lasts until
// a setting, a write, a read or the server stops it.
Task<Result<void>> run_irc(TransportPass& pass) {
  ChannelsState& state = pass.state;
  const ChannelSettings& settings = pass.settings;
  auto server = config_text(settings, "server");
  if (!server) co_return fail("Enter the Server.");
  auto wanted = config_text(settings, "nickname");
  if (!wanted) co_return fail("Enter the Nickname.");
  auto nickname = check_irc_nickname(*wanted);
  if (!nickname) co_return std::move(nickname).error();
  auto port = irc_port(settings);
  if (!port) co_return std::move(port).error();
  const bool tls = config_flag(settings, "tls", true);
  IrcOptions options{.server = *server, .port = *port, .tls = tls, .nickname = *nickname,
                     .password = secret_text(settings, "password")};
  auto session = co_await irc_connect(std::move(options));
  if (!session) co_return std::move(session).error();

  auto link = std::make_shared<IrcLink>();
  link->session = std::move(*session);
  // The executor this coroutine runs on, which makes later replies share it with the read loop.
  link->strand = co_await asio::this_coro::executor;

  if (auto identify = secret_text(settings, "nickserv_password")) {
    std::string line = "PRIVMSG NickServ :IDENTIFY " + *identify;
    if (auto sent = co_await write_line(*link, std::move(line)); !sent) co_return sent;
    // The JOINs follow only after this wait, giving NickServ time to handle the login first;
    // channels that admit only identified nicknames could otherwise turn the bot away.
    co_await pause(state, kAfterIdentify);
  }
  for (const std::string& channel : irc_channel_names(config_text(settings, "channels").value_or(""))) {
    std::string line = "JOIN " + channel;
    if (auto sent = co_await write_line(*link, std::move(line)); !sent) co_return sent;
  }
  mark_connected(state, pass.connection.id);
  append_app_log(fmt::format("IRC connected to {} as {}", *server, link->session->nickname()));

  for (;;) {
    auto read = co_await link->session->read_line(std::chrono::steady_clock::now() + kSilence);
    if (auto* failure = std::get_if<IrcSession::ReadFailure>(&read)) co_return fail(irc_lost_text(*failure));
    // Refers into read, which stays alive for this pass of the loop.
    const std::string& text = std::get<std::string>(read);
    const IrcLine line = irc_parse_line(text);
    if (line.command == "PING") {
      // Returns the server's own token: "PING :abc" is answered with "PONG :abc". A server drops
      // clients that leave its pings unanswered.
      std::string pong = "PONG :" + parameter_text(line);
      if (auto sent = co_await write_line(*link, std::move(pong)); !sent) co_return sent;
      continue;
    }
    if (line.command == "ERROR")
      co_return fail(fmt::format("The IRC server closed the connection: {}", parameter_text(line)));
    auto privmsg = irc_parse_privmsg(text);
    // Skipping the bot's own nickname, in whatever letter case, keeps it from answering itself.
    if (!privmsg || same_nick(privmsg->nick, link->session->nickname())) continue;
    auto inbound = irc_inbound_message(link->session->nickname(), *privmsg, link->session->account_tags());
    if (!inbound) continue;
    // Writing first tests the link: if this fails, the run ends before a turn is started. The
    // server's PONG comes back as an ordinary line, which the loop passes over.
    std::string ping = "PING :quonvelli";
    if (auto sent = co_await write_line(*link, std::move(ping)); !sent) co_return sent;
    AsyncRuntime* runtime = pass.context.runtime ? pass.context.runtime : state.runtime();
    // The connection, link and message are handed over by value because the loop moves on at once;
    // state goes by reference and must outlive the turns.
    runtime->spawn(irc_turn(state, pass.connection, link, std::move(*inbound)), std::string("IRC channel turn"));
  }
}

RunnerFrame irc_frame() { return RunnerFrame{.failure_log = "IRC channel unavailable: {}"}; }

std::shared_ptr<const ChannelTraits> irc_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{.no_later_send = true});
}

Result<void> add_irc_channel(ChannelsState& state) {
  // Traits go in first, and a failure there returns before the runner is added.
  if (auto r = state.traits.add("irc", irc_traits()); !r) return r;
  return state.runner_catalogue.add("irc", framed_runner(irc_frame(), run_irc));
}

}  // namespace qv::channels::irc
