/*
 * Runs a Twitch chat connection over a WebSocket and answers messages that mention the bot. A pass
 * checks its settings, connects, logs in, joins the channel once welcomed, then reads frames until
 * the socket ends or a send fails. Each chat line is parsed, stripped of the mention and handed
 * over as a turn; the reply is flattened to one line, split and sent in pieces. Lines are handled
 * strictly in turn, so the next one waits until the current reply is out. The text helpers keep no
 * state, and the socket belongs to the pass.
 */
#include "app/channels/twitch/twitch.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/common/connect.h"
#include "app/channels/common/unseen.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/probes/cloud_probes.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels::twitch {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPieceChars = 480;
// Waited between two pieces of one reply, not before the first or after the last.
constexpr std::chrono::milliseconds kPiecePause{1300};
constexpr std::chrono::seconds kConnectLimit{30};
// Twitch's two published capabilities: message tags and its own commands.
constexpr std::string_view kCaps = "CAP REQ :twitch.tv/tags twitch.tv/commands";

// The code point at `at` and its length in bytes; an invalid byte is one U+FFFD.
std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
  // such as 0xA9 matches no case and gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || at + n > text.size()) return {0xfffd, 1};
  // The mask drops the length bits. For C3 A9, n is 2 and the mask 0x1f, leaving 3; the loop then
  // makes (3 << 6) | 0x29 = 0xE9.
  char32_t c = n == 1 ? b : b & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    // Reporting one byte, not n, lets the caller resume at the very next byte, so a broken
    // sequence does not swallow the valid character after it.
    if ((next & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (next & 0x3f);
  }
  return {c, n};
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// A letter or a digit of any script (an emoji or a punctuation mark is neither).
bool is_word_char(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

// Undoes the escapes of a message tag value: `a\sb\:c` becomes `a b;c`, and a doubled backslash
// becomes one.
std::string unescape_tag(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (i + 1 == value.size()) {
      out += '\\';  // a lone one at the end stays
      break;
    }
    const char next = value[++i];
    out += next == ':' ? ';' : next == 's' ? ' ' : next;
  }
  return out;
}

// Adds the CR LF that ends an IRC line, so callers pass the line without it. The text must hold no
// line break of its own, or it would go out as two commands.
Task<Result<void>> send_line(ChannelSocket& socket, std::string line) {
  line += "\r\n";
  auto sent = co_await socket.send_text(std::move(line));
  if (!sent) co_return fail(fmt::format("Twitch connection lost while sending: {}", sent.error().message));
  co_return ok();
}

Task<void> pause(ChannelsState& state, std::chrono::milliseconds d) {
  co_await state.services.time->sleep(d);
}

std::string bot_login(std::string_view written) {
  std::string login = trim(written);
  // Drops every leading @, so "@@MyBot" ends as "mybot". A text of nothing but @ becomes empty,
  // which run_twitch rejects.
  login.erase(0, login.find_first_not_of('@') == std::string::npos ? login.size() : login.find_first_not_of('@'));
  return ascii_lower(login);
}

std::string channel_name(std::string_view written) {
  std::string channel = trim(written);
  channel.erase(0, channel.find_first_not_of('#') == std::string::npos ? channel.size() : channel.find_first_not_of('#'));
  return ascii_lower(channel);
}

}  // namespace

// The line must begin with exactly ":host " and the next word must be one of four numerics.
// Several may arrive in one login, so the caller acts on the first only.
bool twitch_is_welcome(std::string_view line, std::string_view host) {
  const std::string head = fmt::format(":{} ", host);
  if (!line.starts_with(head)) return false;
  line.remove_prefix(head.size());
  const std::string_view word = line.substr(0, line.find(' '));
  return word == "001" || word == "002" || word == "003" || word == "376";
}

// Reads tags, prefix, command, channel and text in that order, cutting each part off the front; a
// line that breaks the order gives nothing. "@user-id=7 :ann!ann@h PRIVMSG #Chan :hi there" gives
// login "ann", channel "#chan" with its # kept, and text "hi there".
std::optional<TwitchPrivmsg> twitch_parse_privmsg(std::string_view line) {
  TwitchPrivmsg out;
  if (line.starts_with('@')) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view tags = line.substr(1, space - 1);
    line.remove_prefix(space + 1);
    while (true) {
      // Splitting comes before unescaping because a semicolon inside a value arrives as `\:`; the
      // other order would cut such a value in two.
      const auto semi = tags.find(';');
      const std::string_view tag = tags.substr(0, semi);
      if (const auto eq = tag.find('='); eq != std::string_view::npos)
        out.tags[std::string(tag.substr(0, eq))] = unescape_tag(tag.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      tags.remove_prefix(semi + 1);
    }
  }
  if (!line.starts_with(':')) return std::nullopt;
  const auto prefix_end = line.find(' ');
  if (prefix_end == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = line.substr(1, prefix_end - 1);
  out.login = std::string(prefix.substr(0, prefix.find('!')));
  line.remove_prefix(prefix_end + 1);
  if (!line.starts_with("PRIVMSG ")) return std::nullopt;
  line.remove_prefix(8);
  const auto channel_end = line.find(' ');
  if (channel_end == std::string_view::npos) return std::nullopt;
  out.channel = ascii_lower(line.substr(0, channel_end));
  line.remove_prefix(channel_end + 1);
  if (!line.starts_with(':')) return std::nullopt;
  out.text = std::string(line.substr(1));
  return out;
}

std::optional<std::string> twitch_strip_mention(std::string_view text, std::string_view login_text) {
  const std::string login = ascii_lower(login_text);
  if (login.empty()) return std::nullopt;
  const std::string lowered = ascii_lower(text);
  // Positions found in the lowered copy are used on the original text, so lowering must keep every
  // byte in place. With login "mybot", "@mybot2 hi @mybot" skips the first @, as a digit follows
  // the name, and returns "@mybot2 hi".
  for (std::size_t at = lowered.find('@'); at != std::string::npos; at = lowered.find('@', at + 1)) {
    if (lowered.compare(at + 1, login.size(), login) != 0) continue;
    const std::size_t after = at + 1 + login.size();
    if (after < text.size()) {
      const char32_t next = code_point(text, after).first;
      if (next == '_' || is_word_char(next)) continue;
    }
    std::string rest = std::string(text.substr(0, at)) + std::string(text.substr(after));
    std::string squashed = squash_whitespace(rest);
    // A bare mention leaves nothing to answer, so it counts as no mention and starts no turn.
    if (squashed.empty()) return std::nullopt;
    return squashed;
  }
  return std::nullopt;
}

// Rewrites links as label, space, target: "see [a](b)." becomes "see a b.". Once no complete link
// is left, the remaining text is copied unchanged.
std::string markdown_links_to_text(std::string_view text) {
  std::string out;
  while (true) {
    const auto open = text.find('[');
    const auto middle = open == std::string_view::npos ? open : text.find("](", open);
    const auto close = middle == std::string_view::npos ? middle : text.find(')', middle + 2);
    if (close == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, open);
    out += text.substr(open + 1, middle - open - 1);
    out += ' ';
    out += text.substr(middle + 2, close - middle - 2);
    text.remove_prefix(close + 1);
  }
}

std::string squash_whitespace(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, n] = code_point(text, at);
    if (is_white(c)) {
      // Leading white space sets no gap, and a trailing gap is never written, so the result has
      // neither. Invalid bytes are copied as they came.
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(text.substr(at, n));
    }
    at += n;
  }
  return out;
}

std::vector<std::string> twitch_split_reply(std::string_view text) { return text_pieces(text, kPieceChars); }

// Success means either settings still missing or a close after the welcome; every other end is an
// error. `chat` is taken by value so it lives in the coroutine, while `pass` must outlive the run.
Task<Result<void>> run_twitch(TransportPass& pass, TwitchChat chat) {
  ChannelsState& state = pass.state;
  const auto username = config_text(pass.settings, "username");
  const auto channel_text = config_text(pass.settings, "channel");
  const auto secret = secret_text(pass.settings, "access_token");
  if (!username || !channel_text || !secret) {
    set_channel_status(state, pass.connection.id, kStatusNeedsSetup);
    pass.finished = true;
    co_return ok();
  }
  const std::string login = bot_login(*username);
  if (login.empty()) co_return fail("Enter the Twitch account login the bot chats as.");
  const std::string channel = channel_name(*channel_text);
  if (channel.empty()) co_return fail("Enter the Twitch channel to join.");
  const std::string token = twitch_token(*secret);

  std::string url = chat.url;
  auto socket = co_await ws_connect(std::move(url), kConnectLimit);
  if (!socket) co_return std::move(socket).error();
  ChannelSocket& ws = **socket;
  // Order matters: IRC expects PASS before NICK, and asking for tags first lets chat lines carry
  // the sender's id and display name.
  for (std::string line : {std::string(kCaps), "PASS oauth:" + token, "NICK " + login})
    if (auto sent = co_await send_line(ws, std::move(line)); !sent) co_return sent;

  const std::string notice = fmt::format(":{} NOTICE", chat.host);
  bool welcomed = false;
  for (;;) {
    // No deadline, since a quiet channel may send nothing for long.
    auto message = co_await ws.read(std::chrono::steady_clock::time_point::max());
    if (!message) {
      if (ws.last_end() == ChannelSocket::ReadEnd::closed) {
        if (welcomed) co_return ok();
        co_return fail("Twitch closed the chat connection.");
      }
      co_return fail(fmt::format("Twitch connection lost: {}", message.error().message));
    }
    if (!message->text) continue;
    std::string_view frame = message->data;
    // One frame may carry several lines: "A\r\nB\r\n" gives A, then B. A last line without a line
    // feed is handled as complete.
    while (!frame.empty()) {
      const auto lf = frame.find('\n');
      std::string line(frame.substr(0, lf));
      frame = lf == std::string_view::npos ? std::string_view() : frame.substr(lf + 1);
      while (line.ends_with('\r')) line.pop_back();
      if (line.empty()) continue;
      if (line.starts_with("PING ")) {
        // Echoes what follows "PING ", so "PING :abc" is answered "PONG :abc"; the server drops
        // clients that stay silent.
        std::string pong = "PONG " + line.substr(5);
        if (auto sent = co_await send_line(ws, std::move(pong)); !sent) co_return sent;
        continue;
      }
      if (twitch_is_welcome(line, chat.host)) {
        if (welcomed) continue;
        welcomed = true;
        std::string join = "JOIN #" + channel;
        if (auto sent = co_await send_line(ws, std::move(join)); !sent) co_return sent;
        set_channel_status(state, pass.connection.id, "Connected");
        append_app_log(fmt::format("Twitch connected as {} in #{}", login, channel));
        continue;
      }
      if (line.find(notice) != std::string::npos && line.find("Login authentication failed") != std::string::npos)
        co_return fail(std::string(kTwitchTokenRejected));
      auto privmsg = twitch_parse_privmsg(line);
      // Skips the bot's own messages, so it cannot answer itself. `login` is already lower case.
      if (!privmsg || ascii_lower(privmsg->login) == login) continue;
      auto text = twitch_strip_mention(trim(privmsg->text), login);
      if (!text) continue;
      InboundMessage inbound;
      const auto tag = [&](const char* name) -> std::optional<std::string> {
        auto it = privmsg->tags.find(name);
        if (it == privmsg->tags.end() || it->second.empty()) return std::nullopt;
        return it->second;
      };
      // The numeric id survives a rename of the account; the login stands in when the tag is
      // absent or empty.
      inbound.sender_id = tag("user-id").value_or(ascii_lower(privmsg->login));
      inbound.sender_name = tag("display-name").value_or(privmsg->login);
      inbound.chat_key = privmsg->channel;
      inbound.text = std::move(*text);
      auto reply = co_await handle_channel_message(state, pass.connection, std::move(inbound));
      // A failed turn is logged and shown in the status, but the connection stays up for later
      // messages.
      if (!reply) {
        append_app_log(fmt::format("Twitch channel turn failed: {}", reply.error().message));
        set_channel_status(state, pass.connection.id, kMessageFailedStatus);
        continue;
      }
      if (!*reply) continue;
      // Links are unfolded before squashing, and line breaks must be gone before sending, because
      // a PRIVMSG ends at the first one.
      const auto pieces = twitch_split_reply(squash_whitespace(markdown_links_to_text((*reply)->text)));
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) co_await pause(state, kPiecePause);
        std::string privmsg = fmt::format("PRIVMSG #{} :{}", channel, pieces[i]);
        if (auto sent = co_await send_line(ws, std::move(privmsg)); !sent) co_return sent;
      }
    }
  }
}

// The stop test compares the start of the error text, so run_twitch must return the rejection
// message with nothing before it.
RunnerFrame twitch_frame() {
  return RunnerFrame{.failure_log = "Twitch channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kTwitchTokenRejected}},
                     .after_clean = AfterCleanRun::again_from_two};
}

// Replies go out through the socket of the running pass, which is gone once that pass ends.
std::shared_ptr<const ChannelTraits> twitch_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{.no_later_send = true});
}

Result<void> add_twitch_channel(ChannelsState& state, TwitchChat chat) {
  if (auto r = state.traits.add("twitch", twitch_traits()); !r) return r;
  // The lambda keeps its own copy of `chat`, so the caller's may go away, and hands each pass a
  // fresh one.
  TransportRun run = [chat](TransportPass& pass) { return run_twitch(pass, chat); };
  return state.runner_catalogue.add("twitch", framed_runner(twitch_frame(), std::move(run)));
}

}  // namespace qv::channels::twitch
