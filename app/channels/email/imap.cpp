/*
 * Checks the email settings and speaks the client side of IMAP over a LineStream. A session runs
 * in a fixed order: imap_connect reads the greeting, imap_login signs in, imap_select_inbox opens
 * the mailbox, and only then can messages be searched, fetched and marked. Most steps go through
 * ImapConnection::command, which sends one tagged line and collects lines until that tag returns;
 * fetching reads its reply itself, because the message arrives as counted bytes. One command must
 * be finished before the next is sent, since they share the stream and the tag counter.
 */
#include "app/channels/email/imap.h"

#include <fmt/format.h>

#include "app/core/utf8.h"

#include <algorithm>
#include <charconv>

namespace qv::channels::email {

namespace {

constexpr std::size_t kLineLimit = kImapLineLimit;
// A search answer can list every matching UID on a single line, so it has a limit of its own.
constexpr std::size_t kSearchLimit = kImapSearchLineLimit;
// Every wait of the check and of the runner is 15 s.
constexpr std::string_view kImapSilent = "The email server did not answer within 15 seconds.";

// The range is checked before the cast, which would otherwise wrap: 65536 would become port 0. A
// missing port and one out of range get the same refusal.
Result<std::uint16_t> port_of(const ChannelSettings& settings, std::string_view key, std::string_view refusal) {
  auto port = config_number(settings, key);
  if (!port || *port < 1 || *port > 65535) return fail(std::string(refusal));
  return static_cast<std::uint16_t>(*port);
}

// Accepts digits with at most one plus sign before them. The whole word must be used up, so "12a"
// fails, as do "-1", an empty word and a value beyond 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Changes ASCII letters only and keeps the length, so a position found in the result is valid in
// the original text too. imap_select_inbox relies on that.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The size of a literal that ends the line, as in "* 3 FETCH (BODY[] {123}".
std::optional<std::uint64_t> literal_size(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // The length leaves out both braces: for "x {123}" the size is 7 and `open` is 2, so 3
  // characters from position 3 give "123". A plus sign at the end, as in "{123+}", is dropped
  // next.
  std::string_view inside = line.substr(open + 1, line.size() - open - 2);
  while (inside.ends_with('+')) inside.remove_suffix(1);
  const std::string trimmed = trim(inside);
  // unsigned_number would accept a leading plus sign, so it is refused here first.
  if (trimmed.empty() || trimmed.front() == '+') return std::nullopt;
  return unsigned_number(trimmed);
}

// Only the line is folded to upper case; a prefix with lower-case letters would never match.
bool starts_upper(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// The first setting that fails decides the message, so the user is told of one problem at a time.
// For the address only the presence of an "@" is checked.
Result<EmailSettings> email_settings(const ChannelSettings& settings) {
  EmailSettings out;
  auto address = config_text(settings, "address");
  if (!address) return fail("Enter the email address.");
  if (address->find('@') == std::string::npos) return fail("Enter a complete email address, like you@example.com.");
  out.address = std::move(*address);
  auto password = required_secret(settings, "password");
  if (!password) return std::move(password).error();
  out.password = std::move(*password);
  auto imap_host = config_text(settings, "imap_host");
  if (!imap_host) return fail("Enter the IMAP server.");
  out.imap_host = std::move(*imap_host);
  auto imap_port = port_of(settings, "imap_port", "Enter a valid IMAP port.");
  if (!imap_port) return std::move(imap_port).error();
  out.imap_port = *imap_port;
  auto smtp_host = config_text(settings, "smtp_host");
  if (!smtp_host) return fail("Enter the SMTP server.");
  out.smtp_host = std::move(*smtp_host);
  auto smtp_port = port_of(settings, "smtp_port", "Enter a valid SMTP port.");
  if (!smtp_port) return std::move(smtp_port).error();
  out.smtp_port = *smtp_port;
  return out;
}

// Server text ends up in messages to the user, so it is made valid UTF-8 before it is trimmed and
// cut to 160 characters.
std::string reply_excerpt(std::string_view line) { return cut_chars(trim(lossy_utf8(line)), 160); }

// Builds an IMAP quoted string by putting a backslash before quotes and backslashes: a"b becomes
// "a\"b" with its outer quotes. Line breaks and NUL have no escape in that form, so they are
// refused.
Result<std::string> imap_quote(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("The address or password holds a line break, which the email server cannot take.");
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// An empty result stands for a timeout and leaves the wording to the caller; read_line puts its
// own sentence there.
std::string line_read_failure(const LineStream::ReadFailure& failure, std::size_t limit) {
  switch (failure.end) {
    case LineStream::ReadEnd::timed_out: return std::string();
    case LineStream::ReadEnd::end_of_stream: return "The server closed the connection.";
    case LineStream::ReadEnd::too_long: return fmt::format("The server sent a line over {} bytes.", limit);
    case LineStream::ReadEnd::failed: break;
  }
  return fmt::format("The connection failed while reading: {}", failure.why);
}

// The line passes through lossy_utf8, which can change bytes that are not valid UTF-8. Message
// content is therefore read with read_literal, which skips that step.
Task<Result<std::string>> ImapConnection::read_line(std::size_t limit, LineStream::Deadline deadline) {
  auto read = co_await stream_->read_line(limit, deadline);
  if (auto* failure = std::get_if<LineStream::ReadFailure>(&read)) {
    std::string why = line_read_failure(*failure, limit);
    co_return fail(why.empty() ? std::string(kImapSilent) : why);
  }
  co_return lossy_utf8(std::get<std::string>(read));
}

Task<Result<std::string>> ImapConnection::send(std::string text) {
  // A line break inside would let a value end the command and send one of its own.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    co_return fail("The connection failed while sending: the command holds a line break");
  // The counter goes up with every command on this connection, giving a1, a2 and so on, so a
  // reply's last line can be matched to its command.
  std::string tag = fmt::format("a{}", ++tag_);
  std::string line = tag + " " + text + "\r\n";
  auto written = co_await stream_->write(std::move(line));
  if (!written) co_return fail(fmt::format("The connection failed while sending: {}", written.error().message));
  co_return tag;
}

Task<std::variant<std::string, LineStream::ReadFailure>> ImapConnection::read_literal(std::uint64_t size, bool keep,
                                                                                      LineStream::Deadline deadline) {
  auto read = co_await stream_->read_bytes(size, keep, deadline);
  co_return read;
}

// An error result means the exchange itself broke down. A command the server turned down still
// returns a reply, with `ok` false, so callers have to check both. The deadline is one point in
// time for all lines of the reply, not a new allowance for each.
Task<Result<ImapReply>> ImapConnection::command(std::string text, std::size_t limit, LineStream::Deadline deadline) {
  auto sent = co_await send(std::move(text));
  if (!sent) co_return std::move(sent).error();
  const std::string tag = std::move(*sent);
  ImapReply reply;
  while (true) {
    auto read = co_await read_line(limit, deadline);
    if (!read) co_return std::move(read).error();
    std::string got = std::move(*read);
    // The space belongs to the match: without it, tag "a1" would also accept a line starting with
    // "a12". For tag "a3", the line "a3 OK done" leaves the status "OK done".
    if (got.starts_with(tag + " ")) {
      reply.status = got.substr(tag.size() + 1);
      reply.ok = starts_upper(reply.status, "OK");
      co_return reply;
    }
    reply.untagged.push_back(std::move(got));
  }
}

Task<Result<std::unique_ptr<ImapConnection>>> imap_connect(std::string host, std::uint16_t port,
                                                           LineStream::Deadline deadline) {
  auto connected = co_await LineStream::connect(host, port, true, deadline);
  if (auto* failure = std::get_if<LineStream::ConnectFailure>(&connected)) {
    // A server that takes the connection and never answers the handshake is as silent as one
    // that never greets.
    if (failure->timed_out) co_return fail(std::string(kImapSilent));
    if (failure->stage == LineStream::Stage::server_name)
      co_return fail(fmt::format("{} is not a valid TLS server name.", host));
    if (failure->stage == LineStream::Stage::handshake)
      co_return fail(fmt::format("TLS handshake with {} failed: {}", host, failure->why));
    co_return fail(fmt::format("Could not reach {}:{}: {}", host, port, failure->why));
  }
  auto imap = std::make_unique<ImapConnection>(std::move(std::get<std::unique_ptr<LineStream>>(connected)));
  // The server speaks first. Were the greeting not read here, it would turn up among the untagged
  // lines of the first command.
  auto greeting = co_await imap->read_line(kLineLimit, deadline);
  if (!greeting) co_return std::move(greeting).error();
  // Only an OK greeting is accepted; "* BYE" and "* PREAUTH" both end up in this refusal.
  if (!starts_upper(*greeting, "* OK"))
    co_return fail(fmt::format("The IMAP server refused the connection: {}", reply_excerpt(*greeting)));
  co_return std::move(imap);
}

// Both values are quoted before anything is sent, so one that cannot be quoted fails without
// reaching the server.
Task<Result<void>> imap_login(ImapConnection& imap, std::string user, std::string password,
                              LineStream::Deadline deadline) {
  auto quoted_user = imap_quote(user);
  if (!quoted_user) co_return std::move(quoted_user).error();
  auto quoted_password = imap_quote(password);
  if (!quoted_password) co_return std::move(quoted_password).error();
  std::string login = "LOGIN " + *quoted_user + " " + *quoted_password;
  auto reply = co_await imap.command(std::move(login), kLineLimit, deadline);
  if (!reply) co_return std::move(reply).error();
  if (!reply->ok) co_return fail("The email server rejected this address or password.");
  co_return ok();
}

// No value means the line is not a usable search answer, while an empty list means a search
// without hits. "* SEARCH 4 9" gives 4 and 9; a single word that is not a number discards the
// whole line.
std::optional<std::vector<std::uint64_t>> search_uids(std::string_view line) {
  if (!starts_upper(line, "* SEARCH")) return std::nullopt;
  std::vector<std::uint64_t> uids;
  // 8 is the length of "* SEARCH".
  std::string_view rest = line.substr(8);
  // "* SEARCHED" or the like is another answer.
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  std::size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    if (at >= rest.size()) break;
    std::size_t end = at;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
    auto uid = unsigned_number(rest.substr(at, end - at));
    if (!uid) return std::nullopt;
    uids.push_back(*uid);
    at = end;
  }
  return uids;
}

// Returns the mailbox's UIDVALIDITY. UIDs remembered from earlier are comparable only while this
// number stays the same.
Task<Result<std::uint64_t>> imap_select_inbox(ImapConnection& imap, LineStream::Deadline deadline) {
  std::string select = "SELECT INBOX";
  auto reply = co_await imap.command(std::move(select), kLineLimit, deadline);
  if (!reply) co_return std::move(reply).error();
  if (!reply->ok) co_return fail(fmt::format("The mailbox could not be opened: {}", reply_excerpt(reply->status)));
  constexpr std::string_view kMark = "[UIDVALIDITY ";
  for (const auto& line : reply->untagged) {
    // The mark is searched in the upper-case copy and the value cut from the original at the same
    // positions: "* OK [UIDVALIDITY 3857] ok" gives 3857. A line whose value does not parse is
    // passed over.
    const std::string up = upper(line);
    if (!up.starts_with("* OK")) continue;
    const std::size_t mark = up.find(kMark);
    if (mark == std::string::npos) continue;
    const std::size_t start = mark + kMark.size();
    const std::size_t close = up.find(']', start);
    if (close == std::string::npos) continue;
    const std::string value = trim(std::string_view(line).substr(start, close - start));
    if (value.starts_with('+')) continue;
    if (auto number = unsigned_number(value)) co_return *number;
  }
  // A server that names no usable value counts as 1, so the caller gets a number after every
  // successful SELECT.
  co_return std::uint64_t{1};
}

Task<Result<std::vector<std::uint64_t>>> imap_search(ImapConnection& imap, std::optional<std::uint64_t> last,
                                                     LineStream::Deadline deadline) {
  std::string command = "UID SEARCH ALL";
  // With `last` at 41 the range is "42:*". At the largest 64-bit value adding one would wrap to 0
  // and ask for the whole mailbox again.
  if (last) command = fmt::format("UID SEARCH UID {}:*", *last == UINT64_MAX ? *last : *last + 1);
  auto reply = co_await imap.command(std::move(command), kSearchLimit, deadline);
  if (!reply) co_return std::move(reply).error();
  if (!reply->ok) co_return fail(fmt::format("The mailbox rejected the search: {}", reply_excerpt(reply->status)));
  std::vector<std::uint64_t> uids;
  for (const auto& line : reply->untagged) {
    auto found = search_uids(line);
    if (!found) continue;
    // A range "n:*" always yields the highest UID, even when it is below n.
    for (auto uid : *found)
      if (!last || uid > *last) uids.push_back(uid);
  }
  // Matches may be spread over several untagged lines, in any order; callers get them ascending
  // and without duplicates.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  co_return uids;
}

// On success an empty optional means the message was too large to keep and its bytes were
// discarded. BODY.PEEK leaves the seen flag alone, so a message counts as seen only once
// imap_mark_seen is called.
Task<Result<std::optional<std::string>>> imap_fetch_message(ImapConnection& imap, std::uint64_t uid,
                                                           LineStream::Deadline deadline) {
  std::string fetch = fmt::format("UID FETCH {} BODY.PEEK[]", uid);
  auto sent = co_await imap.send(std::move(fetch));
  if (!sent) co_return std::move(sent).error();
  const std::string tag = *sent + " ";
  std::uint64_t size = 0;
  for (;;) {
    auto line = co_await imap.read_line(kLineLimit, deadline);
    if (!line) co_return std::move(line).error();
    // The tagged line before any literal means no message came. That is an error here even when
    // its status is OK, as for a UID that no longer exists.
    if (line->starts_with(tag)) co_return fail(fmt::format("The message could not be fetched: {}", reply_excerpt(*line)));
    if (auto announced = literal_size(*line)) {
      size = *announced;
      break;
    }
  }
  // This returns before the literal is read. Its bytes are still to come on the stream, so the
  // connection cannot be used for another command afterwards.
  if (size > kImapSkippedMessageBytes) co_return fail(fmt::format("Message {} is beyond the size the channel will read.", uid));
  const bool keep = size <= kImapKeptMessageBytes;
  // A large message gets time in proportion to its size, beyond the answer's own limit.
  const auto literal_deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(15 + size / 262144));
  // Even an unwanted literal has to be read to its end, or the status line behind it could not be
  // found. One of 1 MiB gets 15 + 4 = 19 seconds from now, unless the caller's deadline is later.
  auto literal = co_await imap.read_literal(size, keep, literal_deadline);
  if (auto* failure = std::get_if<LineStream::ReadFailure>(&literal)) {
    std::string why = failure->end == LineStream::ReadEnd::timed_out ? "no answer in time" : failure->why;
    if (keep) co_return fail(fmt::format("The connection failed while reading the message: {}", why));
    co_return fail(fmt::format("The connection failed while discarding a large message: {}", why));
  }
  // The rest of the FETCH answer, such as its closing parenthesis, comes before the tagged status.
  // Reading up to that status leaves the stream ready for the next command, and a status other
  // than OK discards the message already read.
  for (;;) {
    auto line = co_await imap.read_line(kLineLimit, deadline);
    if (!line) co_return std::move(line).error();
    if (!line->starts_with(tag)) continue;
    const std::string status = line->substr(tag.size());
    if (!starts_upper(status, "OK")) co_return fail(fmt::format("The message could not be fetched: {}", reply_excerpt(status)));
    break;
  }
  if (!keep) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(std::get<std::string>(literal)));
}

// "+FLAGS" adds the flag and keeps the others; ".SILENT" asks the server not to send the new flags
// back.
Task<Result<void>> imap_mark_seen(ImapConnection& imap, std::uint64_t uid, LineStream::Deadline deadline) {
  std::string store = fmt::format("UID STORE {} +FLAGS.SILENT (\\Seen)", uid);
  auto reply = co_await imap.command(std::move(store), kLineLimit, deadline);
  if (!reply) co_return std::move(reply).error();
  if (!reply->ok) co_return fail(fmt::format("The mailbox rejected the seen flag: {}", reply_excerpt(reply->status)));
  co_return ok();
}

}  // namespace qv::channels::email
