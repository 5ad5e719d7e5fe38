/*
 * Answers the mail of an inbox: a session signs in, searches for UIDs above the last recorded one,
 * passes each mail to handle_channel_message and sends the reply by SMTP. A reply is stored in the
 * outbox before it is sent, and save_mailbox_state removes it in the same transaction that records
 * the UID, so an interrupted send is repeated from the store without a second turn. An error ends
 * the session and goes back to the runner frame. The put-off counts live outside the sessions and
 * are shared by them. Mail sent through send_mail bypasses the inbox and the outbox.
 */
#include "app/channels/email/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <map>
#include <memory>
#include <utility>

#include "app/async/runtime.h"
#include "app/channels/email/smtp.h"
#include "app/channels/gate.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/outreach.h"
#include "app/channels/runner/frame.h"
#include "app/channels/waiting_replies.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/random.h"
#include "app/core/sqlite.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels::email {

namespace {

// Looked for anywhere in the part before the "@" and in the display name, so "bounces+12" matches
// too.
constexpr std::array<std::string_view, 5> kAutomatedSenderWords{"noreply", "no-reply", "mailer-daemon", "donotreply",
                                                                "bounce"};
// How long one IMAP answer is waited for.
constexpr std::chrono::seconds kImapAnswer{15};

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Each code point of a UTF-8 text (invalid bytes as U+FFFD).
template <typename F>
void for_each_code_point(std::string_view text, F f) {
  // Decoding below trusts the lead byte for the length, which holds only because the bytes were
  // made valid first. The view handed to f points into this local copy and must not be kept.
  const std::string valid = lossy_utf8(text);
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The lead byte keeps its low 5, 4 or 3 bits for lengths 2, 3 and 4. C3 A9 gives 3, then (3 <<
    // 6) | 0x29 = 0xE9.
    char32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < valid.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    f(cp, std::string_view(valid).substr(i, length));
    i += length;
  }
}

bool usable_address(std::string_view address) {
  // The count comes first: an empty text has no "@" and is refused before front() and back() are
  // reached.
  if (std::count(address.begin(), address.end(), '@') != 1 || address.front() == '@' || address.back() == '@')
    return false;
  bool ok = true;
  for_each_code_point(address, [&](char32_t cp, std::string_view bytes) {
    // Control characters, those from 0x7F to 0x9F included, would otherwise end up in header
    // lines.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) ok = false;
    if (std::u32string_view(U"<>()\":;,").find(cp) != std::u32string_view::npos) ok = false;
    if (trim(bytes).empty()) ok = false;  // white space, Unicode's included
  });
  return ok;
}

std::vector<std::string> split_senders(std::string_view from) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  int angle = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const char c = from[i];
    if (quoted) {
      current += c;
      if (c == '\\' && i + 1 < from.size()) current += from[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == ',' && angle == 0) {
      entries.push_back(trim(current));
      current.clear();
      continue;
    }
    current += c;
  }
  entries.push_back(trim(current));
  std::erase_if(entries, [](const std::string& e) { return e.empty(); });
  return entries;
}

// The words after the authserv-id clause, for one Authentication-Results value.
bool proves(std::string_view clause, std::string_view domain) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < clause.size();) {
    while (at < clause.size() && (clause[at] == ' ' || clause[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < clause.size() && clause[end] != ' ' && clause[end] != '\t') ++end;
    if (end > at) words.push_back(clause.substr(at, end - at));
    at = end;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t eq = words[i].find('=');
    if (eq == std::string_view::npos || words[i].substr(eq + 1) != "pass") continue;
    const std::string_view method = words[i].substr(0, eq);
    if (method != "dkim" && method != "dmarc") continue;
    // Looks only at the words behind the method, up to the end of the clause, and takes the first
    // with that key.
    auto property = [&](std::string_view key) -> std::optional<std::string_view> {
      for (std::size_t k = i + 1; k < words.size(); ++k) {
        const std::size_t at = words[k].find('=');
        if (at != std::string_view::npos && words[k].substr(0, at) == key) return words[k].substr(at + 1);
      }
      return std::nullopt;
    };
    if (method == "dkim") {
      auto signer = property("header.d");
      if (!signer) signer = property("header.i");
      if (!signer) continue;
      std::string d = trim(strip_quotes(*signer));
      std::string_view view = d;
      while (view.starts_with('@')) view.remove_prefix(1);
      view = strip_trailing_dots(view);
      if (const std::size_t at = view.rfind('@'); at != std::string_view::npos) view.remove_prefix(at + 1);
      // A signer without a dot, such as "org", would otherwise match every domain under it.
      if (view.find('.') == std::string_view::npos) continue;
      const std::string signing(view);
      // Either side may be a subdomain of the other: "example.org" vouches for "mail.example.org"
      // and the reverse. The dot put in front keeps "myexample.org" from matching "example.org".
      if (signing == domain || (domain.size() > signing.size() && domain.ends_with("." + signing)) ||
          (signing.size() > domain.size() && std::string_view(signing).ends_with("." + std::string(domain))))
        return true;
    } else {
      // A DMARC pass speaks for the sender only when it names the sender's domain.
      auto from = property("header.from");
      if (from && strip_trailing_dots(strip_quotes(*from)) == domain) return true;
    }
  }
  return false;
}

// Each CR, LF and NUL is replaced on its own, so CR LF with a space as the substitute leaves two
// spaces.
std::string without_line_breaks(std::string_view text, std::string_view instead) {
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') out += instead;
    else out += c;
  }
  return out;
}

// Day and month names come from the tables, so the locale plays no part. The zero-padded fields
// also give the fixed columns that composed_at reads back.
std::string rfc5322_date(std::chrono::system_clock::time_point now) {
  static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// When a reply this runner composed was written, from its Date header (the form above).
std::optional<std::chrono::system_clock::time_point> composed_at(std::string_view message) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Only the headers are searched; a "Date:" line in the text of the reply must not be taken for
  // the real one.
  std::string_view head = message.substr(0, message.find("\r\n\r\n"));
  const std::size_t at = head.find("\r\nDate: ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view date = head.substr(at + 8);
  date = date.substr(0, date.find("\r\n"));
  // "Sun, 02 Jan 2027 09:21:10 +0000"
  if (date.size() < 31 || date.substr(25) != " +0000") return std::nullopt;
  // The offset in the joined names gives the month: "Feb" is found at 3 and 3 / 3 = 1, counted
  // from zero. An offset not divisible by 3, such as that of "anF", spans two names and is
  // refused.
  const std::size_t month = kMonths.find(date.substr(8, 3));
  if (month == std::string_view::npos || month % 3 != 0) return std::nullopt;
  std::tm tm{};
  // The digits must fill the whole column; from_chars alone would accept "1x" as 1.
  const auto number = [&](std::size_t from, std::size_t length, int& out) {
    std::string_view digits = date.substr(from, length);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  if (!number(5, 2, tm.tm_mday) || !number(12, 4, tm.tm_year) || !number(17, 2, tm.tm_hour) ||
      !number(20, 2, tm.tm_min) || !number(23, 2, tm.tm_sec))
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon = static_cast<int>(month / 3);
  // timegm reads the fields as UTC, matching gmtime_r in rfc5322_date; mktime would shift them by
  // the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A missing key, a negative number or another kind of value all give none, which prime treats as
// nothing recorded yet.
std::optional<std::uint64_t> stored_number(const OrderedJson& state, std::string_view key) {
  if (!state.is_object()) return std::nullopt;
  auto it = state.find(key);
  if (it == state.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Answering such mail could set two programs replying to each other without end. One sign is
// enough: a word in the sender, or a header that automatic or bulk mail carries.
bool automated(const MailSender& sender, const MailHeaders& headers) {
  const std::string address = ascii_lower(sender.address);
  // The domain is left out, so a person at "bounce.example.org" is not shut out by it.
  const std::string local = address.substr(0, address.find('@'));
  const std::string name = to_lower(decode_encoded_words(sender.name));
  for (auto word : kAutomatedSenderWords)
    if (local.find(word) != std::string::npos || name.find(word) != std::string::npos) return true;
  // "no" is the value by which a mail declares itself written by a person; any other counts as
  // automatic.
  if (auto submitted = headers.first("auto-submitted"); submitted && ascii_lower(trim(*submitted)) != "no") return true;
  const std::string precedence = ascii_lower(trim(headers.first("precedence").value_or("")));
  if (precedence == "bulk" || precedence == "list" || precedence == "junk") return true;
  if (auto unsubscribe = headers.first("list-unsubscribe"); unsubscribe && !trim(*unsubscribe).empty()) return true;
  return false;
}

// The length limit applies to the body alone, and the subject line is put on top of it.
std::string inbound_text(const MailPart& part) {
  const std::string body = cut_chars(trim(extract_text(part.headers, part.body, 0)), kMailBodyChars);
  const std::string subject = trim(decode_encoded_words(part.headers.first("subject").value_or("")));
  // The subject of a reply repeats what the chat already knows, so it is left out.
  if (subject.empty() || ascii_lower(subject).starts_with("re:")) return body;
  return fmt::format("[Subject: {}]\n\n{}", subject, body);
}

// How often the server put off each stored reply (a 4xx to it), kept while the program runs:
// every put-off ends the session, and the next session meets the same reply first.
class PutOffReplies {
 public:
  // Counts the present try and returns the new total: a key not seen before starts at zero and
  // gives 1.
  std::uint32_t count(std::string_view connection_id, std::string_view key) {
    qv::MutexLock lock(mu_);
    return ++tries_[{std::string(connection_id), std::string(key)}];
  }
  // Called once a reply was delivered or dropped, so the map holds only replies still being tried.
  void forget(std::string_view connection_id, std::string_view key) {
    qv::MutexLock lock(mu_);
    tries_.erase({std::string(connection_id), std::string(key)});
  }

 private:
  qv::Mutex mu_;
  // Keyed by connection and UID text, because two mailboxes can use the same UID.
  std::map<std::pair<std::string, std::string>, std::uint32_t> tries_ GUARDED_BY(mu_);
};

// One IMAP session of the runner, from sign-in until it fails or the connection is switched off.
class MailboxSession {
 public:
  // Keeps references to both arguments, which must outlive the session.
  MailboxSession(TransportPass& pass, PutOffReplies& put_off) : pass_(pass), state_(pass.state), put_off_(put_off) {}

  // The steps build on each other: prime needs the UIDVALIDITY from the SELECT, and the loop needs
  // the last UID from prime. Only when all of it has worked is the connection marked as connected.
  Task<Result<void>> run() {
    auto settings = email_settings(pass_.settings);
    if (!settings) co_return std::move(settings).error();
    mail_ = std::move(*settings);
    // Without a configured id, the IMAP host's name is the one expected in Authentication-Results.
    authserv_id_ = ascii_lower(config_text(pass_.settings, "authserv_id").value_or(mail_.imap_host));
    auto connected = co_await imap_connect(mail_.imap_host, mail_.imap_port, deadline());
    if (!connected) co_return std::move(connected).error();
    imap_ = std::move(*connected);
    auto login = co_await imap_login(*imap_, mail_.address, mail_.password, deadline());
    if (!login) co_return login;
    auto validity = co_await imap_select_inbox(*imap_, deadline());
    if (!validity) co_return std::move(validity).error();
    uid_validity_ = *validity;
    auto primed = co_await prime();
    if (!primed) co_return primed;
    mark_connected(state_, id());
    for (;;) {
      auto listed = co_await still_enabled();
      // The switch is looked at once per round, so mails already listed are still worked through
      // after it is turned off. This is the session's one way to end without an error.
      if (!listed) co_return ok();
      auto uids = co_await imap_search(*imap_, last_uid_, deadline());
      if (!uids) co_return std::move(uids).error();
      for (const std::uint64_t uid : *uids) {
        auto handled = co_await handle(uid);
        if (!handled) co_return handled;
        // Moves on only after handle succeeded; a mail that failed stays above the recorded UID
        // and comes first in the next session.
        last_uid_ = uid;
      }
      co_await state_.services.time->sleep(kMailPollInterval);
    }
  }

 private:
  const std::string& id() const { return pass_.connection.id; }
  static LineStream::Deadline deadline() { return std::chrono::steady_clock::now() + kImapAnswer; }

  // Database calls block, so they run on the runtime's blocking side and the coroutine waits; with
  // no runtime at hand they run in place. Since the caller awaits the result, fn may capture the
  // session.
  template <typename F>
  Task<std::invoke_result_t<F>> off_io(F fn) {
    AsyncRuntime* runtime = pass_.context.runtime ? pass_.context.runtime : state_.runtime();
    if (runtime == nullptr) co_return fn();
    co_return co_await runtime->run_blocking(std::move(fn));
  }

  // Reads the connection afresh from the list, since the copy in the pass may be out of date. A
  // list that cannot be read and a connection no longer in it both give false.
  Task<bool> still_enabled() {
    auto read = [this] {
      auto listed = list_channel_connections(state_);
      if (!listed) return false;
      auto found = take_connection_by_id(*listed, id());
      return found && found->enabled;
    };
    co_return co_await off_io(std::move(read));
  }

  // A new or rebuilt mailbox: what it holds now is passed over.
  Task<Result<void>> prime() {
    auto read = [this]() -> Result<std::optional<std::uint64_t>> {
      auto stored = load_connection_state(state_.store, id());
      if (!stored) return std::move(stored).error();
      // A UID means something only under the UIDVALIDITY it was issued with. If that is the same,
      // the stored UID goes on being used; if it differs or was never stored, everything below
      // runs.
      if (stored_number(*stored, "uid_validity") == uid_validity_) return stored_number(*stored, "last_uid");
      // Replies stored under UIDs of the former mailbox would otherwise be sent for unrelated new
      // mails that carry the same numbers.
      auto db = state_.store.open();
      if (!db) return std::move(db).error();
      // Replies that wait under keys of their own (background reports) answer no mailbox UID.
      if (auto r = db->run("DELETE FROM channel_outbox WHERE connection_id=?1 AND substr(message_key,1,7)<>'~reply:'",
                           id());
          !r)
        return std::move(r).error();
      return std::optional<std::uint64_t>();
    };
    auto last = co_await off_io(std::move(read));
    if (!last) co_return std::move(last).error();
    if (*last) {
      last_uid_ = **last;
      co_return ok();
    }
    auto all = co_await imap_search(*imap_, std::nullopt, deadline());
    if (!all) co_return std::move(all).error();
    // The search gives ascending UIDs, so the last is the highest: for 4, 9 and 12, 12 is recorded
    // and only mail from 13 on is answered. An empty mailbox records 0.
    const std::uint64_t highest = all->empty() ? 0 : all->back();
    // Recorded before the first poll, so a later session goes on from this point instead of
    // passing over the mail that came in between.
    auto saved = co_await save(highest);
    if (!saved) co_return saved;
    last_uid_ = highest;
    co_return ok();
  }

  // Besides recording the UID this ends the stored replies up to it, so it must run only when the
  // mail is finished with.
  Task<Result<void>> save(std::uint64_t uid) {
    auto write = [this, uid] { return save_mailbox_state(state_.store, id(), uid_validity_, uid); };
    co_return co_await off_io(std::move(write));
  }

  // A reply the server refused for good, or put off past its bounds, ends its mail (left
  // unread) so the mail after it is answered; any other failure ends the session, and the
  // next one sends the stored reply again.
  Task<Result<void>> send_and_record(std::uint64_t uid, std::string target, std::string message, bool stored) {
    const std::string key = std::to_string(uid);
    auto sent = co_await smtp_send(mail_, target, message);
    if (!sent) {
      if (!dropped(key, target, message, sent.error(), stored)) co_return sent;
      put_off_.forget(id(), key);
      co_return co_await save(uid);
    }
    put_off_.forget(id(), key);
    // Until save has run, the stored reply and the old UID remain; a failure here therefore makes
    // the next session send the identical message again.
    auto seen = co_await imap_mark_seen(*imap_, uid, deadline());
    if (!seen) co_return seen;
    co_return co_await save(uid);
  }

  // True means the mail is to be given up. The order matters: a final refusal is decided first,
  // then age, and the count is raised only when neither settled it.
  bool dropped(std::string_view key, std::string_view target, std::string_view message, const SendError& failure,
               bool stored) {
    if (failure.refused_for_good()) {
      append_app_log(fmt::format("Email {}reply not delivered: {}", stored ? "saved " : "", failure.message));
      set_channel_status(state_, id(), failure.message);
      return true;
    }
    // Only the server's own answer to this mail counts: an outage holds every reply alike.
    if (failure.for_good != false) return false;
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(state_.services.unix_ms()));
    // The age is read from the message itself, so it survives a restart, which the count of tries
    // does not. A message without a readable date is bounded by the count alone.
    if (const auto at = composed_at(message); at && now - *at > kLongestReplyWait) {
      append_app_log(fmt::format("Email reply for chat {} was dropped: it waited longer than {} hours.", target,
                                 kLongestReplyWait.count()));
      return true;
    }
    // Calling count adds this try, so it must happen once per put-off. The drop comes with try
    // number kMostReplyTries itself, not the one after it.
    if (const std::uint32_t tries = put_off_.count(id(), key); tries >= kMostReplyTries) {
      append_app_log(
          fmt::format("Email reply for chat {} was dropped after {} tries: {}", target, tries, failure.message));
      return true;
    }
    return false;
  }

  // Each path that returns success has recorded the UID first; the loop in run relies on that when
  // it moves last_uid_.
  Task<Result<void>> handle(std::uint64_t uid) {
    const std::string key = std::to_string(uid);
    auto get = [this, key] { return outbox_get(state_.store, id(), key); };
    auto stored = co_await off_io(std::move(get));
    if (!stored) co_return std::move(stored).error();
    // Answered before but not confirmed: the identical message goes again, no second turn.
    if (*stored) {
      std::string target = (*stored)->reply_to, message = (*stored)->message;
      co_return co_await send_and_record(uid, std::move(target), std::move(message), true);
    }

    auto fetched = co_await imap_fetch_message(*imap_, uid, deadline());
    if (!fetched) {
      // Past the readable size the message would end every session: it is recorded as dealt
      // with and the session still ends with its sentence.
      if (fetched.error().message == fmt::format("Message {} is beyond the size the channel will read.", uid)) {
        // The case is recognised by the exact sentence of the error, so the wording above has to
        // stay equal to what imap_fetch_message returns.
        auto saved = co_await save(uid);
        if (!saved) co_return saved;
      }
      co_return std::move(fetched).error();
    }
    // No message means it was too large to keep: it is recorded without an answer.
    if (!*fetched) co_return co_await save(uid);
    const MailPart part = parse_headers(**fetched);
    const auto sender = email_sender(part.headers.first("from").value_or(""));
    // Mail from the channel's own address is passed over, or it could end up answering itself.
    if (!sender || ascii_lower(sender->address) == ascii_lower(mail_.address) || automated(*sender, part.headers))
      co_return co_await save(uid);

    InboundMessage message;
    message.chat_key = ascii_lower(sender->address);
    message.sender_id = message.chat_key;
    message.sender_name = trim(decode_encoded_words(sender->name));
    if (message.sender_name.empty()) message.sender_name = message.chat_key;
    message.text = inbound_text(part);
    // A sender without proof is still handled; the flag only tells the gate that the address alone
    // shows nothing about who wrote.
    message.owner_claim_unproven = !sender_authenticated(part.headers, sender->address, authserv_id_);
    auto outcome = co_await handle_channel_message(state_, pass_.connection, std::move(message));
    if (!outcome) co_return std::move(outcome).error();
    // The gate gave no reply, so there is nothing to send and the mail stays unread.
    if (!*outcome) co_return co_await save(uid);

    const GateReply reply = std::move(**outcome);
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(state_.services.unix_ms()));
    std::string composed = email_reply_message(mail_, reply.target, decode_encoded_words(part.headers.first("subject").value_or("")),
                                               part.headers.first("message-id").value_or(""), reply.text, now);
    // Stored before the first try to send, so a failure from here on finds the finished reply next
    // time. The message is captured by copy because the original is still needed for sending.
    auto put = [this, key, target = reply.target, composed] { return outbox_put(state_.store, id(), key, target, composed); };
    auto stored_reply = co_await off_io(std::move(put));
    if (!stored_reply) co_return stored_reply;
    std::string target = reply.target;
    co_return co_await send_and_record(uid, std::move(target), std::move(composed), false);
  }

  TransportPass& pass_;
  ChannelsState& state_;
  PutOffReplies& put_off_;
  EmailSettings mail_;
  // Lower-cased id of the server whose Authentication-Results are believed.
  std::string authserv_id_;
  std::unique_ptr<ImapConnection> imap_;
  std::uint64_t uid_validity_ = 1;
  // The last UID dealt with; none until prime has set it. A search without it would list the whole
  // mailbox.
  std::optional<std::uint64_t> last_uid_;
};

// The session lives in this coroutine's frame, so its references stay good as long as pass and
// put_off outlive the task.
Task<Result<void>> run_mailbox(TransportPass& pass, PutOffReplies& put_off) {
  MailboxSession session(pass, put_off);
  co_return co_await session.run();
}

// Writes to an address with no mail to answer: the empty subject becomes "Re:" and the empty
// message id leaves out the thread headers. Failures go straight to the caller, with no stored
// copy to retry.
Task<SendResult> send_mail(ChannelsState& state, ChannelSettings settings, std::string target, std::string text) {
  auto mail = email_settings(settings);
  if (!mail) co_return std::move(mail).error();
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(state.services.unix_ms()));
  std::string message = email_reply_message(*mail, target, "", "", text, now);
  co_return co_await smtp_send(std::move(*mail), std::move(target), std::move(message));
}

}  // namespace

// Strips comments first, then accepts "Name <address>" or a bare address. None covers a missing or
// malformed sender and also several of them, since a reply and the check of the sender need
// exactly one.
std::optional<MailSender> email_sender(std::string_view from) {
  const auto entries = split_senders(trim(strip_comments(from)));
  if (entries.size() != 1) return std::nullopt;
  const std::string& entry = entries.front();
  MailSender out;
  if (const std::size_t lt = entry.find('<'); lt != std::string::npos) {
    const std::size_t gt = entry.find('>', lt + 1);
    // Text behind the closing bracket makes it unclear which address is meant, so the entry is
    // refused.
    if (gt == std::string::npos || !trim(std::string_view(entry).substr(gt + 1)).empty()) return std::nullopt;
    out.name = trim(std::string_view(entry).substr(0, lt));
    out.address = trim(std::string_view(entry).substr(lt + 1, gt - lt - 1));
  } else {
    out.address = entry;
  }
  if (!usable_address(out.address)) return std::nullopt;
  out.name = trim(strip_quotes(out.name));
  return out;
}

// Looks for the first Authentication-Results field of our own server and believes only that one.
// With the id "mx.example.net", the field "mx.example.net 1; dkim=pass header.d=example.org"
// proves a sender at example.org.
bool sender_authenticated(const MailHeaders& headers, std::string_view address, std::string_view authserv_id) {
  const std::string lowered = ascii_lower(address);
  const std::size_t at = lowered.rfind('@');
  if (at == std::string::npos) return false;
  const std::string domain(strip_trailing_dots(trim(std::string_view(lowered).substr(at + 1))));
  if (domain.find('.') == std::string::npos) return false;
  const std::string server = ascii_lower(trim(authserv_id));
  // An empty id would match a field that names no server.
  if (server.empty()) return false;
  for (const auto& [name, value] : headers.fields) {
    if (name != "authentication-results") continue;
    const std::string results = ascii_lower(strip_comments(value));
    const std::size_t first_end = std::min(results.find(';'), results.size());
    // The authserv-id, then an optional version number.
    const std::string head = trim(std::string_view(results).substr(0, first_end));
    // Only the first word is compared, and whole; a field of another server is skipped and the
    // search goes on.
    if (head.substr(0, head.find_first_of(" \t")) != server) continue;
    // Without a semicolon first_end is the size, so the loop does not start and the field proves
    // nothing.
    for (std::size_t start = first_end + 1; start < results.size();) {
      const std::size_t end = std::min(results.find(';', start), results.size());
      if (proves(std::string_view(results).substr(start, end - start), domain)) return true;
      start = end + 1;
    }
    // The receiving server's own field is the topmost of its id; later ones were there before.
    return false;
  }
  return false;
}

// Builds the complete message, headers and text, with CR LF after each header. It is stored and
// resent as it is, so repeated sends carry the same Message-ID and Date.
std::string email_reply_message(const EmailSettings& settings, std::string_view target, std::string_view subject,
                                std::string_view message_id, std::string_view text,
                                std::chrono::system_clock::time_point now) {
  const std::string incoming = trim(subject);
  std::string reply_subject = incoming.empty()                              ? std::string("Re:")
                              : ascii_lower(incoming).starts_with("re:") ? incoming
                                                                          : "Re: " + incoming;
  // A decoded subject can contain line breaks, and one left in place would end the header early.
  reply_subject = without_line_breaks(reply_subject, " ");
  std::vector<std::string> lines{"From: " + settings.address, "To: " + std::string(target), "Subject: " + reply_subject};
  // A Message-ID with a line break inside would start a header of its own.
  const std::string thread = trim(without_line_breaks(message_id, ""));
  if (!thread.empty()) {
    lines.push_back("In-Reply-To: " + thread);
    lines.push_back("References: " + thread);
  }
  const std::size_t at = settings.address.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : settings.address.substr(at + 1);
  // The Message-ID needs something behind its "@" even when the address has no domain.
  if (domain.empty()) domain = "localhost";
  lines.push_back(fmt::format("Message-ID: <quonvelli-{}@{}>", random_hex(8), domain));
  lines.push_back("Date: " + rfc5322_date(now));
  lines.push_back("MIME-Version: 1.0");
  lines.push_back("Content-Type: text/plain; charset=utf-8");
  lines.push_back("Content-Transfer-Encoding: 8bit");
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  // The empty line ends the headers; composed_at stops its search there.
  out += "\r\n";
  out += text;
  return out;
}

Result<void> save_mailbox_state(const ChannelsStore& store, std::string_view connection_id, std::uint64_t uid_validity,
                                std::uint64_t uid) {
  // Replaces the stored state as a whole, so a further key added to it elsewhere would be lost
  // here.
  OrderedJson state = OrderedJson::object();
  state["uid_validity"] = uid_validity;
  state["last_uid"] = uid;
  auto db = store.open();
  if (!db) return std::move(db).error();
  // One write: a reader (or a restart) never meets the mail recorded with its reply still waiting.
  auto tx = Transaction::begin(*db);
  if (!tx) return std::move(tx).error();
  if (auto r = db->run("UPDATE channel_connections SET state=?2 WHERE id=?1", connection_id, state.dump()); !r) return r;
  // Keys are UIDs as text, so they are cast to compare as numbers: as text "9" would sort after
  // "10". A key starting with "~reply:" casts to 0 and would be deleted on each save without the
  // second condition. The limit is capped because SQLite integers are signed 64-bit.
  if (auto r = db->run("DELETE FROM channel_outbox WHERE connection_id=?1 AND CAST(message_key AS INTEGER) <= ?2 AND "
                       "substr(message_key,1,7)<>'~reply:'",
                       connection_id, static_cast<std::int64_t>(std::min<std::uint64_t>(uid, INT64_MAX)));
      !r)
    return r;
  return tx->commit();
}

namespace {

// Email can write to someone first; the address given for that goes through
// normalize_email_address, whose error is passed on.
class EmailTraits final : public ChannelTraits {
 public:
  EmailTraits() : ChannelTraits(ChannelFacts{.owner_approves_outreach = true}) {}
  bool starts_conversations() const override { return true; }
  Task<Result<std::string>> first_contact(ChannelSettings, std::string to) const override {
    co_return outreach::normalize_email_address(to);
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> email_traits() { return std::make_shared<EmailTraits>(); }

// Registers traits, runner and sender under one name and stops at the first failure, leaving
// earlier registrations in place.
Result<void> add_email_channel(ChannelsState& state) {
  if (auto r = state.traits.add("email", email_traits()); !r) return r;
  // A refused sign-in is the one error that stops the runner, matched by its exact text.
  RunnerFrame frame{.failure_log = "Email channel unavailable: {}",
                    .stop_when = {{StopTest::Kind::is_exactly, kMailLoginRefused}},
                    .after_clean = AfterCleanRun::again_from_two};
  // Created once here and shared by the runs through the captured pointer; a count made inside a
  // run would start again with each session and never reach its bound.
  auto put_off = std::make_shared<PutOffReplies>();
  TransportRun run = [put_off](TransportPass& pass) { return run_mailbox(pass, *put_off); };
  if (auto r = state.runner_catalogue.add("email", framed_runner(std::move(frame), std::move(run))); !r) return r;
  return state.senders.add("email", std::make_shared<StateTextSender<&send_mail>>(state));
}

}  // namespace qv::channels::email
