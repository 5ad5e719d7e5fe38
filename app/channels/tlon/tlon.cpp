/*
 * Speaks to an Urbit ship over its web interface: signs in, sends actions to a channel, parses the
 * event stream and turns chat posts into plain text. A TlonSession carries the cookie, the channel
 * id and the action counter through all of it; tlon_login fills in the cookie, and the caller must
 * set a channel id before any request. The connection loop keeps one session for reading and
 * answering, while tlon_deliver makes a short-lived one for a single text. Delivered post ids are
 * saved per connection so that a repeated post can be recognised.
 */
#include "app/channels/tlon/tlon.h"

#include <set>

#include <fmt/format.h>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/connections.h"
#include "app/channels/net/http_call.h"
#include "app/channels/outbox.h"
#include "app/core/clock.h"
#include "app/core/mutex.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/http/http.h"

namespace qv::channels::tlon {

namespace {

using namespace std::chrono_literals;

// Upper size handed to reply_pieces for one post; a longer reply goes out as several posts.
constexpr std::size_t kChunkChars = 4000;
// 4 MiB, the most unparsed stream text held at once.
constexpr std::size_t kLongestBuffer = 4'194'304;
constexpr int kDeepestFormatting = 8;
constexpr std::string_view kUnreachable = "Could not reach your ship.";

// The DMs whose invitation this process answered, "{our ship}>{peer}"; shared by every Tlon
// connection and the dispatcher, never saved.
class AcceptedDms {
 public:
  // Enters the DM; true when it was not there yet. One step, so two sends at once answer the
  // invitation once.
  bool enter(std::string dm) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The second value of insert is true only for the call that added the entry.
    return dms_.insert(std::move(dm)).second;
  }

 private:
  Mutex mu_;
  std::set<std::string> dms_ GUARDED_BY(mu_);
};

AcceptedDms& accepted_dms(ChannelsState& state) { return state.adapters.get<AcceptedDms>(); }

// Accepts 1 to 64 lowercase letters and hyphens. tlon_login puts the code into a form body without
// escaping, which works only because characters such as '&', '%' and '+' are refused here.
bool login_code_chars(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// Lets through printable ASCII and tabs. The value is sent back in a Cookie header, where a line
// break or other control character would spoil the request.
bool cookie_bytes(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Channel actions name the ship without its tilde: "~zod" becomes "zod". Only one tilde is
// removed, which is enough for names from tlon_ship_name.
std::string bare(std::string_view ship) { return std::string(ship.starts_with('~') ? ship.substr(1) : ship); }

std::string channel_url(const TlonSession& session) {
  return fmt::format("{}/~/channel/{}", session.url, session.channel_id.value_or(""));
}

// Writes a number with a dot between groups of three digits, as Urbit prints decimals. The digits
// are taken by hand because the value is 128 bits wide; the do loop makes 0 come out as "0".
std::string decimal_dotted(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in wherever the digits left are a multiple of three. For 1234567 that is before
    // index 1 (six left) and index 4 (three left), giving "1.234.567".
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return out;
}

// Reads an unsigned decimal with surrounding space and one leading '+' allowed. Empty text, any
// other character or a value beyond 64 bits gives none.
std::optional<std::uint64_t> event_id_of(std::string_view text) {
  std::string rest = trim(text);
  std::string_view digits = rest;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit of 5
    // still fits and gives the largest 64-bit number, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Looks a field up without throwing: null when the value is not an object or lacks the key. The
// pointer refers into the given object and is good only as long as that object lives unchanged.
const OrderedJson* member(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto at = object.find(key);
  return at == object.end() ? nullptr : &*at;
}

// Flattens one inline element to text; the first matching shape wins and an unknown one gives
// nothing. For example {"bold": ["hi ", {"ship": "~zod"}]} becomes "hi ~zod".
std::string inline_text(const OrderedJson& element, int depth) {
  if (element.is_string()) return element.get<std::string>();
  if (!element.is_object()) return {};
  if (const auto* ship = member(element, "ship"); ship && ship->is_string()) return ship->get<std::string>();
  // Only the key counts, since the value of a break is null, as in the verses built by
  // tlon_paragraph_verses.
  if (element.contains("break")) return "\n";
  for (const char* key : {"inline-code", "code"})
    if (const auto* code = member(element, key); code && code->is_string())
      return fmt::format("`{}`", code->get<std::string>());
  if (const auto* link = member(element, "link")) {
    if (!link->is_object()) return {};
    // An empty link text falls through to the address, so the link does not vanish from the
    // message.
    if (const auto* content = member(*link, "content"); content && content->is_string() && !content->get_ref<const std::string&>().empty())
      return content->get<std::string>();
    if (const auto* href = member(*link, "href"); href && href->is_string()) return href->get<std::string>();
    return {};
  }
  if (element.contains("sect")) return "@all";
  for (const char* key : {"bold", "italics", "strike", "blockquote"}) {
    const auto* nested = member(element, key);
    if (!nested || !nested->is_array()) continue;
    // Bounds the recursion on data the ship sends. A top element has depth 0, so eight nested
    // levels are opened and a ninth gives empty text.
    if (depth + 1 > kDeepestFormatting) return {};
    std::string out;
    for (const OrderedJson& inner : *nested) out += inline_text(inner, depth + 1);
    return out;
  }
  return {};
}

}  // namespace

// Brings a ship name to one form, so names can be compared as strings: "zod", "~zod" and " ~~zod "
// all become "~zod". Capitals, digits, a hyphen at either end or more than 64 characters give
// none. Only the characters are checked, not whether such a ship exists.
std::optional<std::string> tlon_ship_name(std::string_view text) {
  std::string name = trim(text);
  std::size_t tildes = 0;
  while (tildes < name.size() && name[tildes] == '~') ++tildes;
  name.erase(0, tildes);
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return std::nullopt;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return std::nullopt;
  return fmt::format("~{}", name);
}

// The random tail keeps channels opened within the same second apart.
std::string tlon_channel_id(std::uint64_t unix_seconds) {
  return fmt::format("{}-quonvelli-{}", unix_seconds, random_hex(6));
}

std::string tlon_post_time(std::uint64_t unix_ms) {
  // Urbit's epoch and its 64-bit fraction of a second.
  const unsigned __int128 epoch = static_cast<unsigned __int128>(0x8000000CCE9E0D80ULL) << 64;
  // The upper 64 bits count seconds and the lower 64 the fraction. For 1500 ms the shifted value
  // divided by 1000 adds 1 to the upper half and 2^63, half a second, to the lower. The 128-bit
  // type holds the shift for any 64-bit input.
  const unsigned __int128 fraction = (static_cast<unsigned __int128>(unix_ms) << 64) / 1000;
  return decimal_dotted(epoch + fraction);
}

// Turns text into the verse list of a post: a blank line starts a new verse and a single newline
// becomes a break. "a\nb\n\nc" gives one verse with "a", a break and "b", and a second with "c".
OrderedJson tlon_paragraph_verses(std::string_view chunk) {
  OrderedJson verses = OrderedJson::array();
  std::size_t from = 0;
  for (;;) {
    const std::size_t cut = chunk.find("\n\n", from);
    const std::string_view piece = chunk.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    // Runs of newlines leave blank pieces, which make no verse. Text of nothing but space
    // therefore gives an empty list.
    if (!trim(piece).empty()) {
      OrderedJson line_items = OrderedJson::array();
      std::size_t start = 0;
      for (bool first = true;; first = false) {
        const std::size_t end = piece.find('\n', start);
        const std::string_view line = piece.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The break belongs before each line but the first. An empty line keeps its break and adds
        // no string, so the piece "\nb" becomes a break followed by "b".
        if (!first) line_items.push_back(OrderedJson{{"break", nullptr}});
        if (!line.empty()) line_items.push_back(std::string(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      OrderedJson verse = OrderedJson::object();
      verse["inline"] = std::move(line_items);
      verses.push_back(std::move(verse));
    }
    if (cut == std::string_view::npos) break;
    from = cut + 2;
  }
  return verses;
}

// Checks the settings, signs in and learns the ship's name from the cookie. Errors marked true are
// lasting: the connection loop stops on them because a person must change a setting. The others
// are tried again. The returned session has no channel yet.
Task<Result<TlonSession, TlonError>> tlon_login(ChannelSettings settings, std::uint64_t now_ms) {
  auto url = config_text(settings, "url");
  if (!url) co_return TlonError("Enter the Ship URL.", true);
  std::string base = trim(*url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Holds the length of the scheme, with 0 for none. Only lowercase schemes match, and an address
  // that ends after its scheme is refused.
  const std::size_t scheme = base.starts_with("https://") ? 8 : base.starts_with("http://") ? 7 : 0;
  if (scheme == 0 || base.size() == scheme)
    co_return TlonError("Enter the Ship URL starting with http:// or https://.", true);
  auto secret = required_secret(settings, "code");
  if (!secret) co_return TlonError(secret.error().message, true);
  const std::string code = trim(*secret);
  if (!login_code_chars(code))
    co_return TlonError("Paste the login code exactly as +code prints it, like dozmar-binwes-namlur-fodtic.", true);

  http::HttpRequest request{.method = "POST", .url = base + "/~/login"};
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = fmt::format("password={}", code);
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return TlonError(http::unreachable(kUnreachable, answer));
  if (answer->status == 400 || answer->status == 401 || answer->status == 403)
    co_return TlonError("Your ship rejected this login code.", true);
  if (answer->status >= 400)
    co_return TlonError(fmt::format("Your ship answered the login with HTTP {}. Check the Ship URL.", answer->status));
  // Takes the first Set-Cookie pair that starts with "urbauth-" and drops its attributes:
  // "urbauth-~zod=abc; Path=/" is kept as "urbauth-~zod=abc". Other cookies are passed over.
  std::optional<std::string> cookie;
  for (const auto& header : answer->headers) {
    if (to_lower(header.name) != "set-cookie" || !cookie_bytes(header.value)) continue;
    std::string pair = trim(std::string_view(header.value).substr(0, header.value.find(';')));
    if (pair.starts_with("urbauth-")) {
      cookie = std::move(pair);
      break;
    }
  }
  if (!cookie) co_return TlonError("This address did not sign in like an Urbit ship. Check the Ship URL.");
  // The ship stands between the 8-character prefix and the '=', so "urbauth-~zod=abc" yields
  // "~zod".
  const std::string_view named = std::string_view(*cookie).substr(8);
  const auto ship = tlon_ship_name(named.substr(0, named.find('=')));
  if (!ship) co_return TlonError("Your ship's session cookie did not name the ship.");
  if (auto configured = config_text(settings, "ship")) {
    // Both names go through tlon_ship_name, so a setting typed without the tilde still matches.
    const auto expected = tlon_ship_name(*configured);
    if (!expected) co_return TlonError("Enter the Ship as ~sampel-palnet, or leave it empty.", true);
    if (*expected != *ship)
      co_return TlonError(fmt::format("This login code signs in to {}, not {}.", *ship, *expected), true);
  }
  // Action ids count up from the sign-in time in milliseconds; the first action takes the next
  // number.
  co_return TlonSession{.last_event_id = std::nullopt, .url = std::move(base), .cookie = std::move(*cookie),
                        .ship = *ship, .channel_id = std::nullopt, .next_action_id = now_ms};
}

// Sends a batch of actions in one PUT. Success means only that the ship took the request: a poke
// its app refuses is reported later as an event on the stream.
Task<Result<void, SendError>> tlon_channel_request(const TlonSession& session, OrderedJson actions) {
  if (!session.channel_id) co_return fail("The Tlon channel is not open.");
  http::HttpRequest request{.method = "PUT", .url = channel_url(session)};
  request.headers = {{"Cookie", session.cookie}, {"Content-Type", "application/json"}};
  request.body = actions.dump();
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return SendError(fail(http::unreachable(kUnreachable, answer)));
  // An ended session is the connection's trouble, never this request's.
  if (answer->status == 401 || answer->status == 403)
    co_return SendError(fail("Your ship ended the session."), answer->status, false);
  if (!http_success(answer->status))
    co_return SendError(fail(fmt::format("Your ship refused a channel request (HTTP {}).", answer->status)),
                        answer->status);
  co_return Result<void, SendError>();
}

// Raises the session's counter, as the other action builders do, so each action of a session gets
// its own id.
OrderedJson tlon_subscribe_action(TlonSession& session) {
  OrderedJson action = OrderedJson::object();
  action["id"] = ++session.next_action_id;
  action["action"] = "subscribe";
  action["ship"] = bare(session.ship);
  action["app"] = "chat";
  action["path"] = "/v3";
  return action;
}

OrderedJson tlon_ack_action(TlonSession& session, std::uint64_t event_id) {
  OrderedJson action = OrderedJson::object();
  action["id"] = ++session.next_action_id;
  action["action"] = "ack";
  // The number the ship gave the event, unlike the id above, which counts this side's own actions.
  action["event-id"] = event_id;
  return action;
}

// Returns the id the poke was sent under. The session is held by reference and must outlive the
// wait.
Task<Result<std::uint64_t, SendError>> tlon_poke(TlonSession& session, std::string app, std::string mark,
                                                 OrderedJson json) {
  const std::uint64_t id = ++session.next_action_id;
  OrderedJson action = OrderedJson::object();
  action["id"] = id;
  action["action"] = "poke";
  action["ship"] = bare(session.ship);
  action["app"] = std::move(app);
  action["mark"] = std::move(mark);
  action["json"] = std::move(json);
  OrderedJson actions = OrderedJson::array();
  actions.push_back(std::move(action));
  auto sent = co_await tlon_channel_request(session, std::move(actions));
  if (!sent) co_return std::move(sent).error();
  co_return id;
}

// Answers the DM invitation if this process has not yet done so, then posts the text piece by
// piece. The session must already have a channel id. A recipient that is not a ship name fails
// before anything is sent.
Task<SendResult> tlon_send(ChannelsState& state, TlonSession& session, std::string target, std::string text,
                           std::function<std::uint64_t()> now_ms) {
  const auto peer = tlon_ship_name(target);
  if (!peer) co_return SendError(fail("This Tlon recipient is not a ship name."), 0, true);
  // Both ships are in the key, such as "~zod>~nec", because connections of different ships share
  // the set.
  const std::string dm = fmt::format("{}>{}", session.ship, *peer);
  // Entered before the answer goes and kept when it fails: the invitation is answered once in
  // this process.
  if (accepted_dms(state).enter(dm)) {
    OrderedJson rsvp = OrderedJson::object();
    rsvp["ship"] = *peer;
    rsvp["ok"] = true;
    auto poked = co_await tlon_poke(session, "chat", "chat-dm-rsvp", std::move(rsvp));
    if (!poked) co_return std::move(poked).error();
  }
  // Pieces go out one after another, each waiting for the one before. The first failure stops the
  // rest, and the piece turns the error into the one returned.
  for (const ReplyPiece& chunk : reply_pieces(text, kChunkChars)) {
    // Read once per piece and used for both the sent field and the post id, so the two name the
    // same moment.
    const std::uint64_t t = now_ms();
    OrderedJson memo = OrderedJson::object();
    memo["content"] = tlon_paragraph_verses(chunk.text);
    memo["author"] = session.ship;
    memo["sent"] = t;
    OrderedJson add = OrderedJson::object();
    add["memo"] = std::move(memo);
    add["kind"] = nullptr;
    add["time"] = nullptr;
    OrderedJson delta = OrderedJson::object();
    delta["add"] = std::move(add);
    OrderedJson diff = OrderedJson::object();
    // A post is identified by its author and the dotted Urbit time, as in "~zod/170.141...".
    diff["id"] = fmt::format("{}/{}", session.ship, tlon_post_time(t));
    diff["delta"] = std::move(delta);
    OrderedJson post = OrderedJson::object();
    post["ship"] = *peer;
    post["diff"] = std::move(diff);
    auto poked = co_await tlon_poke(session, "chat", "chat-dm-action", std::move(post));
    if (!poked) co_return chunk.failed(std::move(poked).error());
  }
  co_return SendResult();
}

Task<void> tlon_close_channel(const TlonSession& session, std::uint64_t now_ms) {
  OrderedJson action = OrderedJson::object();
  // The session is const here, so the id comes from the caller's clock rather than the session's
  // counter.
  action["id"] = now_ms;
  action["action"] = "delete";
  // Best effort: the ship drops an idle channel by itself in time.
  OrderedJson actions = OrderedJson::array();
  actions.push_back(std::move(action));
  (void)co_await tlon_channel_request(session, std::move(actions));
}

// Sends one text outside the connection loop with a sign-in and a channel of its own. It never
// subscribes or reads events, so a poke refused later by the ship's app does not show in the
// result.
Task<SendResult> tlon_deliver(ChannelsState& state, ChannelSettings settings, std::string target, std::string text) {
  auto session = co_await tlon_login(std::move(settings), now_unix_ms());
  if (!session) co_return Error(session.error());
  session->channel_id = tlon_channel_id(now_unix_ms() / 1000);
  std::function<std::uint64_t()> clock = [] { return now_unix_ms(); };
  auto sent = co_await tlon_send(state, *session, std::move(target), std::move(text), std::move(clock));
  // The channel is closed whether or not the send worked, and the caller gets the result of the
  // send, not of the close.
  co_await tlon_close_channel(*session, now_unix_ms());
  co_return sent;
}

// A full sign-in without opening a channel, so it tests the address, the code and the ship name
// together.
Task<Result<void>> check_tlon_login(ChannelSettings settings) {
  auto session = co_await tlon_login(std::move(settings), now_unix_ms());
  if (!session) co_return Error(session.error());
  co_return ok();
}

// Appends a chunk and returns the events it completes; an unfinished one stays in the buffer for
// the next call. With "id: 7\ndata: {}\n\nid: 8" it returns event 7 with data "{}" and leaves "id:
// 8".
Result<std::vector<TlonEvent>> tlon_event_stream_read(std::string& buffer, std::string_view chunk) {
  for (char c : chunk)
    if (c != '\r') buffer.push_back(c);
  // Checked before finished events are taken out, so the limit covers them and the unfinished tail
  // together.
  if (buffer.size() > kLongestBuffer) return fail("Your ship sent an event larger than Quonvelli accepts.");
  std::vector<TlonEvent> events;
  std::size_t from = 0;
  for (std::size_t blank = buffer.find("\n\n"); blank != std::string::npos; blank = buffer.find("\n\n", from)) {
    const std::string_view text = std::string_view(buffer).substr(from, blank - from);
    from = blank + 2;
    TlonEvent event;
    std::vector<std::string_view> data;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find('\n', start);
      const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (line.starts_with("id:")) {
        // An unreadable number leaves the event without an id: its data is still handled, but it
        // is not acknowledged.
        event.id = event_id_of(line.substr(3));
      } else if (line.starts_with("data:")) {
        std::string_view rest = line.substr(5);
        if (rest.starts_with(' ')) rest.remove_prefix(1);
        data.push_back(rest);
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    // Blocks without a data line carry nothing to handle and are left out.
    if (data.empty()) continue;
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Several data lines form one value joined by newlines, as the event stream format asks.
      if (i != 0) event.data.push_back('\n');
      event.data.append(data[i]);
    }
    events.push_back(std::move(event));
  }
  // Erased once at the end, because the views used in the loop point into the buffer. The events
  // hold copies and stay valid.
  buffer.erase(0, from);
  return events;
}

// Picks a new direct message out of a chat update. None covers whatever needs no answer: other
// kinds of update, chats whose partner is not a ship name, our own posts and posts without text.
std::optional<TlonPost> tlon_parse_post(const OrderedJson& update, std::string_view our_ship) {
  const auto* id = member(update, "id");
  const auto* whom = member(update, "whom");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() || !whom || !whom->is_string())
    return std::nullopt;
  const auto peer = tlon_ship_name(whom->get<std::string>());
  if (!peer) return std::nullopt;
  const auto* response = member(update, "response");
  const auto* add = response ? member(*response, "add") : nullptr;
  if (!add || !add->is_object()) return std::nullopt;
  // The body may come under either name; essay wins when both are present.
  const auto* body = member(*add, "essay");
  if (!body) body = member(*add, "memo");
  if (!body || !body->is_object()) return std::nullopt;
  const auto* author_field = member(*body, "author");
  std::optional<std::string> author =
      author_field && author_field->is_string() ? tlon_ship_name(author_field->get<std::string>()) : std::nullopt;
  // A missing or unreadable author counts as the chat partner, so the message is still answered.
  if (!author) author = peer;
  // The ship's own posts come back on the subscription too. Without this check the companion would
  // answer its own replies.
  if (*author == our_ship || *peer == our_ship) return std::nullopt;
  const auto* content = member(*body, "content");
  std::string text = content ? tlon_story_text(*content) : std::string();
  if (text.empty()) return std::nullopt;
  return TlonPost{id->get<std::string>(), *peer, std::move(text)};
}

// Reduces a post's content to plain text, one line per verse, trimmed at both ends. Of the blocks,
// a code block gives its code and an image its address; other kinds are skipped.
std::string tlon_story_text(const OrderedJson& story) {
  if (!story.is_array()) return {};
  std::vector<std::string> texts;
  for (const OrderedJson& verse : story) {
    if (!verse.is_object()) continue;
    if (const auto* items = member(verse, "inline"); items && items->is_array()) {
      std::string text;
      for (const OrderedJson& item : *items) text += inline_text(item, 0);
      texts.push_back(std::move(text));
      continue;
    }
    const auto* block = member(verse, "block");
    if (!block) continue;
    // Each pointer reaches two levels down, and contains is false when either level is absent, so
    // at is called only on a path that exists.
    const OrderedJson::json_pointer code("/code/code"), image("/image/src");
    if (block->is_object() && block->contains(code) && block->at(code).is_string()) texts.push_back(block->at(code).get<std::string>());
    else if (block->is_object() && block->contains(image) && block->at(image).is_string()) texts.push_back(block->at(image).get<std::string>());
  }
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined.push_back('\n');
    joined += texts[i];
  }
  return trim(joined);
}

// A connection with nothing saved, or with no list under "seen", starts empty; entries that are
// not strings are skipped. Only a failed read is an error.
Result<std::vector<std::string>> tlon_load_state(ChannelsState& state, std::string_view connection_id) {
  auto stored = load_connection_state(state.store, connection_id);
  if (!stored) return std::move(stored).error();
  std::vector<std::string> seen;
  if (const auto* list = member(*stored, "seen"); list && list->is_array())
    for (const OrderedJson& id : *list)
      if (id.is_string()) seen.push_back(id.get<std::string>());
  return seen;
}

Result<void> tlon_mark_delivered(ChannelsState& state, std::string_view connection_id, std::vector<std::string>& seen,
                                 const std::string& post_id) {
  seen.push_back(post_id);
  // Drops the oldest ids from the front, so the saved list stays within kTlonSeenKept while the
  // newest remain.
  if (seen.size() > kTlonSeenKept)
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - kTlonSeenKept));
  OrderedJson json = OrderedJson::object();
  json["seen"] = seen;
  // The seen list is saved before the kept reply is deleted. If saving fails the reply is still in
  // the outbox, and the post can be answered from it without another turn.
  if (auto saved = save_connection_state(state.store, connection_id, json); !saved) return saved;
  return outbox_delete(state.store, connection_id, post_id);
}

}  // namespace qv::channels::tlon
