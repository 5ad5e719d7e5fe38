/*
 * Carries an IRC connection from registration to QUIT, and translates between raw lines and the
 * messages the gate takes. irc_connect drives a new session until the server's welcome and fills
 * in its nickname and account-tag flag, the two facts irc_inbound_message needs to judge a line.
 * On the way in, irc_parse_privmsg takes a relayed line apart, then irc_inbound_message decides
 * whether it is meant for the bot and which sender id it gets. On the way out, irc_privmsg_lines
 * cuts a reply into lines, and IrcSession::send_lines strips line breaks and writes them. The
 * parsers keep no state and answer an unsuitable line with nullopt or empty fields, not an error.
 */
#include "app/channels/irc/irc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "app/core/code_points.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels::irc {

namespace {

// Tags may take 8,191 bytes and the message 512; a longer line is a broken peer.
constexpr std::size_t kMaxLine = 16 * 1024;

// Changes ASCII letters alone, so the result does not depend on the locale and the bytes of a
// UTF-8 character pass through untouched.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A parameter text as the server sent it: its leading ':' dropped, trimmed.
std::string parameter_text(std::string_view text) {
  if (text.starts_with(':')) text.remove_prefix(1);
  return trim(text);
}

// The empty case matters: back() on an empty vector is undefined, and a server may send a bare
// PING or ERROR.
std::string last_param(const IrcLine& line) { return line.params.empty() ? std::string() : line.params.back(); }

}  // namespace

Result<std::string> check_irc_nickname(std::string_view nickname) {
  std::string nick = trim(nickname);
  const auto any_point = [&nick](auto&& test) {
    // Steps by the size of each code point, so a test sees whole characters and not a byte from
    // the middle of one.
    for (std::size_t at = 0; at < nick.size();) {
      const CodePoint point = code_point_at(nick, at);
      if (test(point.value)) return true;
      at += point.size;
    }
    return false;
  };
  // Trimming came first, so spaces around the nickname are forgiven and those inside it are
  // refused.
  if (nick.empty() || any_point([](std::int32_t c) { return is_unicode_space(c); }))
    return fail("Enter a nickname without spaces.");
  // Covers 0x00 to 0x1f, DEL and 0x80 to 0x9f. A CR or LF in a nickname would otherwise reach the
  // NICK and USER lines.
  if (any_point([](std::int32_t c) { return (c >= 0 && c < 0x20) || (c >= 0x7f && c <= 0x9f); }))
    return fail("The nickname contains control characters.");
  return nick;
}

Result<std::uint16_t> irc_port(const ChannelSettings& settings) {
  auto port = config_number(settings, "port");
  // A missing value and one out of range give the same error. The check has to precede the
  // narrowing below: 65537 squeezed into 16 bits could become port 1.
  if (!port || *port < 1 || *port > 65535) return fail("Enter a port between 1 and 65535.");
  return static_cast<std::uint16_t>(*port);
}

std::optional<IrcTagsSplit> split_irc_tags(std::string_view line) {
  if (!line.starts_with('@')) return std::nullopt;
  line.remove_prefix(1);
  const auto space = line.find(' ');
  // A line of tags alone still counts as split, with an empty rest; irc_parse_line then gives an
  // empty command.
  if (space == std::string_view::npos) return IrcTagsSplit{std::string(line), std::string()};
  std::string_view rest = line.substr(space);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  return IrcTagsSplit{std::string(line.substr(0, space)), std::string(rest)};
}

// Does not fail: an empty line gives an empty command and no parameters. "@account=ann :ann!u@h
// PRIVMSG #room :hi there" gives the tags "account=ann", the prefix "ann!u@h", the command
// "PRIVMSG" and the parameters "#room" and "hi there".
IrcLine irc_parse_line(std::string_view text) {
  IrcLine line;
  // Owns the characters `text` points into once tags were split off, so it is declared outside the
  // `if` and must live until the parse ends.
  std::string rest_holder;
  if (auto tags = split_irc_tags(text)) {
    line.tags = std::move(tags->tags);
    rest_holder = std::move(tags->rest);
    text = rest_holder;
  }
  // Takes the next word off the front of `text` and leaves `text` at the space after it. The
  // returned view points into the same buffer, so it stays valid while `text` moves on.
  const auto next_word = [&text] {
    while (text.starts_with(' ')) text.remove_prefix(1);
    const auto space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space);
    return word;
  };
  while (text.starts_with(' ')) text.remove_prefix(1);
  if (text.starts_with(':')) line.prefix = std::string(next_word().substr(1));
  line.command_as_sent = std::string(next_word());
  line.command = upper_ascii(line.command_as_sent);
  while (true) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    if (text.empty()) break;
    // A ':' here starts the trailing parameter, which takes the remainder with its spaces and may
    // be empty. Spaces at the end of a line without one add no parameter.
    if (text.starts_with(':')) {
      line.params.emplace_back(text.substr(1));
      break;
    }
    line.params.emplace_back(next_word());
  }
  return line;
}

IrcSession::IrcSession(std::unique_ptr<LineStream> stream) : stream_(std::move(stream)) {}
IrcSession::~IrcSession() = default;

// Goes through send_lines as a batch of one, so the stripping and the CR LF are done in one place.
Task<Result<void>> IrcSession::send_line(std::string line) {
  std::vector<std::string> one;
  one.push_back(std::move(line));
  auto sent = co_await send_lines(std::move(one));
  co_return sent;
}

Task<Result<void>> IrcSession::send_lines(std::vector<std::string> lines) {
  const auto lost = [](std::string_view why) {
    return fail(fmt::format("Lost the IRC connection while sending: {}", why));
  };
  // The whole batch is built before the single write. A value "a\r\nQUIT" goes out as "aQUIT",
  // still one line.
  std::string bytes;
  for (const auto& line : lines) {
    // Without its line breaks a value (a password, a reply) cannot send a command of its own.
    for (char c : line)
      if (c != '\r' && c != '\n' && c != '\0') bytes += c;
    bytes += "\r\n";
  }
  auto written = co_await stream_->write(std::move(bytes));
  if (!written) co_return lost(written.error().message);
  co_return ok();
}

Task<std::variant<std::string, IrcSession::ReadFailure>> IrcSession::read_line(LineStream::Deadline deadline) {
  auto line = co_await stream_->read_line(kMaxLine, deadline);
  // Text that is already valid is left as it is, and a read failure passes through unchanged. The
  // length limit applies to the bytes received, before the replacement.
  if (auto* text = std::get_if<std::string>(&line); text && !is_valid_utf8(*text)) *text = lossy_utf8(*text);
  co_return line;
}

Task<Result<void>> irc_send_line(IrcSession& session, std::string line) {
  auto sent = co_await session.send_line(std::move(line));
  co_return sent;
}

Task<Result<void>> irc_quit(IrcSession& session, std::string line) {
  auto sent = co_await session.send_line(std::move(line));
  if (!sent) co_return sent;
  // Fixed once, before the loop, so a server that keeps sending lines cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    auto read = co_await session.read_line(deadline);
    // The timeout counts as success as well: the QUIT was sent, and the wait is only for the
    // nickname to come free. Lines that arrive meanwhile are dropped.
    if (std::holds_alternative<IrcSession::ReadFailure>(read)) co_return ok();
  }
}

Task<Result<std::unique_ptr<IrcSession>>> irc_connect(IrcOptions options) {
  // Holds a reference to `options`, which is taken by value and so lives in the coroutine's frame
  // across the suspensions.
  const auto unreachable = [&options](std::string_view why) {
    return fail(fmt::format("Could not reach {}:{}: {}", options.server, options.port, why));
  };
  // The connection gets a limit of its own; registration's starts once USER is sent.
  const auto connect_deadline = std::chrono::steady_clock::now() + options.registration_limit;
  auto connected = co_await LineStream::connect(options.server, options.port, options.tls, connect_deadline);
  if (auto* failure = std::get_if<LineStream::ConnectFailure>(&connected)) {
    if (failure->stage == LineStream::Stage::server_name)
      co_return fail(fmt::format("{} is not a valid TLS server name.", options.server));
    if (failure->stage == LineStream::Stage::handshake)
      co_return fail(fmt::format("TLS handshake with {} failed: {}", options.server, failure->why));
    co_return unreachable(failure->why);
  }
  auto session = std::make_unique<IrcSession>(std::move(std::get<std::unique_ptr<LineStream>>(connected)));
  const auto closed = [](std::string_view why) { return fail(fmt::format("The IRC server closed the connection: {}", why)); };
  // The nicknames in the order they are tried: for "bot" they are "bot", "bot_" and "bot_1".
  // `tried` is the index of the one last sent.
  const std::vector<std::string> nicknames = {options.nickname, options.nickname + "_", options.nickname + "_1"};
  std::size_t tried = 0;
  // Each line named before its co_await: g++ 12 mishandles temporaries beside one.
  std::vector<std::string> opening;
  if (options.password) {
    const std::string& password = *options.password;
    // A password with a space or a leading ':' has to travel as the trailing parameter: "my pass"
    // goes out as "PASS :my pass", since without the ':' the server would take "my" for the
    // password.
    const bool trailing = password.find(' ') != std::string::npos || password.starts_with(':');
    opening.push_back((trailing ? "PASS :" : "PASS ") + password);
  }
  // The request comes first: a server then holds the registration until "CAP END", which is
  // sent once it answered, so the account tag is on before the welcome.
  opening.push_back("CAP REQ :account-tag");
  opening.push_back("NICK " + nicknames[0]);
  opening.push_back(fmt::format("USER {} 0 * :Quonvelli", nicknames[0]));
  // One write: a server reads them as one batch, as it would from any client.
  if (auto sent = co_await session->send_lines(std::move(opening)); !sent) co_return std::move(sent).error();
  // One deadline for the whole loop, so PINGs and refused nicknames do not extend it. With the
  // default limit, connecting and registering may take about 30 seconds together.
  const auto deadline = std::chrono::steady_clock::now() + options.registration_limit;

  while (true) {
    auto read = co_await session->read_line(deadline);
    if (auto* failure = std::get_if<IrcSession::ReadFailure>(&read)) {
      if (failure->end == IrcSession::ReadEnd::timed_out)
        co_return fail("The IRC server did not finish registration within 15 seconds.");
      co_return fail(irc_lost_text(*failure));
    }
    const IrcLine line = irc_parse_line(std::get<std::string>(read));
    if (line.command == "PING") {
      // The PONG repeats the server's own text. Some servers hold the welcome back until this
      // answer arrives.
      std::string pong = "PONG :" + parameter_text(last_param(line));
      if (auto sent = co_await session->send_line(std::move(pong)); !sent) co_return std::move(sent).error();
    } else if (line.command_as_sent == "ERROR") {
      // Only in capitals: a server that writes it otherwise has not ended the registration.
      co_return closed(parameter_text(last_param(line)));
    } else if (line.command == "CAP" && line.params.size() >= 3) {
      // In "CAP * ACK :account-tag" the answer is the second parameter and the capabilities start
      // at the third. Other answers are ignored and the loop reads on.
      const std::string answer = upper_ascii(line.params[1]);
      if (answer == "ACK" || answer == "NAK") {
        if (answer == "ACK") {
          std::string caps;
          // The capabilities may come as one trailing parameter or as several words, so they are
          // joined before they are split.
          for (std::size_t i = 2; i < line.params.size(); ++i) caps += line.params[i] + " ";
          for (const std::string& cap : ascii_words(caps))
            if (ascii_iequals(cap, "account-tag")) session->account_tags_ = true;
        }
        // A server that saw the request holds the registration until the negotiation ends.
        std::string end = "CAP END";
        if (auto sent = co_await session->send_line(std::move(end)); !sent) co_return std::move(sent).error();
      }
    } else if (line.command == "001") {
      // The welcome's first parameter is the nickname the server settled on. It is preferred to
      // the one sent because irc_inbound_message compares channel lines and private targets with
      // it.
      session->nickname_ = !line.params.empty() && !line.params[0].empty() ? line.params[0] : nicknames[tried];
      co_return std::move(session);
    } else if (line.command == "410") {
      // 410 means the server did not accept the CAP command. The negotiation is ended here too,
      // and account_tags_ stays false.
      std::string end = "CAP END";
      if (auto sent = co_await session->send_line(std::move(end)); !sent) co_return std::move(sent).error();
    } else if (line.command == "433" || line.command == "432") {
      // Counts before it compares: the first refusal sends "bot_", the second "bot_1", and the
      // third ends the attempt. Only NICK is sent again, as USER went out with the opening.
      if (++tried >= nicknames.size())
        co_return fail(fmt::format(
            "The IRC server says the nickname {} is already in use. Choose a different nickname in Quonvelli settings.",
            nicknames.back()));
      std::string nick = "NICK " + nicknames[tried];
      if (auto sent = co_await session->send_line(std::move(nick)); !sent) co_return std::move(sent).error();
    } else if (line.command == "464") {
      co_return fail("The IRC server rejected the server password.");
    } else if (line.command == "465") {
      co_return fail("The IRC server banned this address.");
    }
  }
}

namespace {

// An IRCv3 tag value: "\:" is ";", "\s" a space, "\n" and "\r" line ends, a backslash before
// anything else gives that character, and a lone one at the end is dropped.
std::string unescape_tag(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // Moves on to the escaped character. This `break` leaves the loop, while those in the switch
    // below leave only the switch.
    if (++i == value.size()) break;
    switch (value[i]) {
      case ':': out += ';'; break;
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: out += value[i];
    }
  }
  return out;
}

// Splits at ';' before unescaping, so a ';' written as "\:" inside a value does not end the tag.
// The first tag whose whole key is "account" decides; an empty value or "*", which stands for no
// account, gives none.
std::optional<std::string> account_of(std::string_view tags) {
  while (!tags.empty()) {
    const auto semi = tags.find(';');
    const std::string_view tag = tags.substr(0, semi);
    tags = semi == std::string_view::npos ? std::string_view() : tags.substr(semi + 1);
    const auto eq = tag.find('=');
    if (tag.substr(0, eq) != "account") continue;
    if (eq == std::string_view::npos) return std::nullopt;
    std::string account = trim(unescape_tag(tag.substr(eq + 1)));
    if (account.empty() || account == "*") return std::nullopt;
    return account;
  }
  return std::nullopt;
}

constexpr std::size_t kLineBytes = 512;
// Counts characters, where kLineBytes counts bytes with the CR LF included; irc_privmsg_lines
// keeps to both.
constexpr std::size_t kPieceChars = 400;
// What a server may put before a relayed line: ":" nick "!" an ident of up to 10 bytes "@" a
// host of up to 63 bytes and a space.
constexpr std::size_t kIdentBytes = 10;
constexpr std::size_t kHostBytes = 63;

}  // namespace

// Works on views into `text` and copies just the parts it keeps.
std::optional<IrcPrivmsg> irc_parse_privmsg(std::string_view text) {
  IrcPrivmsg out;
  std::string_view rest = text;
  if (rest.starts_with('@')) {
    const auto space = rest.find(' ');
    // The count is one less than the space's index because the view starts after the '@': in
    // "@account=ann :..." the space is at 12, and the 11 characters from 1 are "account=ann".
    out.account = account_of(rest.substr(1, space == std::string_view::npos ? std::string_view::npos : space - 1));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
  }
  if (!rest.starts_with(':')) return std::nullopt;
  const auto prefix_end = rest.find(' ');
  if (prefix_end == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = rest.substr(1, prefix_end - 1);
  rest = rest.substr(prefix_end + 1);
  const auto command_end = rest.find(' ');
  if (command_end == std::string_view::npos || !ascii_iequals(rest.substr(0, command_end), "PRIVMSG"))
    return std::nullopt;
  rest = rest.substr(command_end + 1);

  const auto bang = prefix.find('!');
  // Without a '!' the position is npos and the whole prefix becomes the nick.
  out.nick = std::string(prefix.substr(0, bang));
  if (out.nick.empty()) return std::nullopt;
  if (bang != std::string_view::npos) {
    const std::string_view user_host = prefix.substr(bang + 1);
    // Needs something on both sides of the '@'. Otherwise user_host stays empty, and
    // irc_inbound_message falls back to the bare nick and marks it unproven.
    if (user_host.find('@') != std::string_view::npos && !user_host.starts_with('@') && !user_host.ends_with('@'))
      out.user_host = std::string(user_host);
  }

  const auto target_end = rest.find(' ');
  if (target_end == std::string_view::npos) return std::nullopt;
  out.target = std::string(rest.substr(0, target_end));
  std::string_view body = rest.substr(target_end + 1);
  if (!body.starts_with(':')) return std::nullopt;
  body.remove_prefix(1);

  if (body.starts_with('\x01')) {
    // A lone 0x01 byte both starts and ends the body; without the size check, size() - 2 would
    // wrap around.
    if (body.size() < 2 || !body.ends_with('\x01')) return std::nullopt;
    const std::string_view inner = body.substr(1, body.size() - 2);
    // Seven is the length of "ACTION " with its space, so the text kept below starts right after
    // it.
    if (inner.size() < 7 || !ascii_iequals(inner.substr(0, 7), "ACTION ")) return std::nullopt;
    out.text = std::string(inner.substr(7));
    out.is_action = true;
  } else {
    out.text = std::string(body);
  }
  return out;
}

std::optional<InboundMessage> irc_inbound_message(std::string_view bot_nick, const IrcPrivmsg& message,
                                                  bool account_tags) {
  InboundMessage out;
  std::string text = trim(message.text);
  if (message.target.starts_with('#') || message.target.starts_with('&')) {
    // The text must be longer than the nickname, which also makes the index below valid. The
    // nickname is compared without regard to ASCII case.
    if (text.size() <= bot_nick.size() || !ascii_iequals(std::string_view(text).substr(0, bot_nick.size()), bot_nick))
      return std::nullopt;
    const char after = text[bot_nick.size()];
    // The separator keeps longer words out: for the nick "bot", "Bot: hello" becomes "hello",
    // while "botany is fun" is not for the bot.
    if (after != ':' && after != ',' && after != ' ') return std::nullopt;
    text = trim(std::string_view(text).substr(bot_nick.size() + 1));
    // A channel line is keyed by its channel, a private one by the sender's nick, since its target
    // is the bot itself.
    out.chat_key = message.target;
  } else {
    if (!ascii_iequals(message.target, bot_nick)) return std::nullopt;
    out.chat_key = message.nick;
  }
  // Also catches a bare "bot:", which has nothing left once the nickname and separator are gone.
  if (text.empty()) return std::nullopt;
  out.text = message.is_action ? fmt::format("* {} {}", message.nick, text) : std::move(text);
  if (account_tags && message.account) {
    // Used only when the session was granted the capability and the line carries an account. The
    // "account:" part keeps the account "ann" apart from the nick "ann", and lower case gives one
    // id however the name is written.
    out.sender_id = "account:" + ascii_lower(*message.account);
  } else if (message.user_host) {
    // The host stays in: it is the one part the server vouches for, while the nick and the
    // user name are whatever a client sends, so without it anyone could take a paired name.
    out.sender_id = ascii_lower(message.nick + "!" + *message.user_host);
  } else {
    out.sender_id = ascii_lower(message.nick);
    out.owner_claim_unproven = true;
  }
  out.sender_name = message.nick;
  return out;
}

std::vector<std::string> irc_channel_names(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    const auto comma = text.find(',');
    std::string name = trim(text.substr(0, comma));
    // The unsigned char matters: std::isspace is undefined for the negative values a plain char
    // may give for bytes outside ASCII.
    const bool spaced = std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (!name.empty() && (name.starts_with('#') || name.starts_with('&')) && !spaced) names.push_back(std::move(name));
    // Tested after the name is handled, so the last one, with no comma behind it, is kept too.
    // "#a, b, &c d,#e" gives "#a" and "#e"; duplicates stay.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

std::vector<std::string> irc_privmsg_lines(std::string_view nickname, std::string_view target, std::string_view text) {
  // The lines of a reply run on with a space between them: glued, the last word of one and the
  // first of the next would read as one word.
  std::string flat;
  bool pending_space = false;
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\r' || c == '\n') {
      // Only remembers the break. A run of breaks so gives one space, and breaks at the start or
      // end of the text give none.
      pending_space = !flat.empty();
      continue;
    }
    // pending_space is set only when `flat` holds something, so back() is valid here. No second
    // space is added where the text already has one.
    if (pending_space && c != ' ' && flat.back() != ' ') flat += ' ';
    pending_space = false;
    flat += c;
  }
  const std::string head = fmt::format("PRIVMSG {} :", target);
  // 400 characters of text outside ASCII pass the 512 bytes a server relays: a piece is also
  // cut where the relayed line would pass them.
  const std::size_t relay_prefix = 1 + nickname.size() + 1 + kIdentBytes + 1 + kHostBytes + 1;
  // The final 2 is the CR LF. For the nick "bot" and the target "#room" the prefix is 80 and the
  // head 15, so the overhead is 97 and 415 bytes remain: ASCII text is cut at 400 characters,
  // two-byte characters at 207.
  const std::size_t overhead = relay_prefix + head.size() + 2;
  // Without the comparison the unsigned subtraction would wrap to a huge budget for a very long
  // target.
  const std::size_t budget = overhead < kLineBytes ? kLineBytes - overhead : 1;
  std::vector<std::string> lines;
  std::string_view rest = flat;
  while (!rest.empty()) {
    std::string_view piece = cut_bytes(rest, budget);
    // A first character wider than the budget leaves an empty piece. One whole character is taken
    // then, or the loop would never end.
    if (piece.empty()) piece = rest.substr(0, cut_chars(rest, 1).size());
    // Comes after the byte cut and can only shorten the piece, so it still fits the budget.
    if (utf8_length(piece) > kPieceChars) piece = piece.substr(0, cut_chars(piece, kPieceChars).size());
    lines.push_back(head + std::string(piece));
    rest.remove_prefix(piece.size());
  }
  // Empty when the text held nothing but line breaks and NULs.
  return lines;
}

// Only the default case carries the stream's own reason; a timeout and an orderly close get fixed
// texts. irc_connect uses it too, but gives a timeout its own message first.
std::string irc_lost_text(const LineStream::ReadFailure& failure) {
  switch (failure.end) {
    case LineStream::ReadEnd::timed_out: return "The IRC server stopped responding.";
    case LineStream::ReadEnd::end_of_stream: return "The IRC server closed the connection.";
    default: return fmt::format("Lost the IRC connection: {}", failure.why);
  }
}

}  // namespace qv::channels::irc
