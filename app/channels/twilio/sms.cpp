/*
 * Turns texts that arrive at a Twilio number into companion turns and sends the replies back as
 * SMS. A pass of the runner checks the account, points the number's webhook at the program when a
 * public address is set, then polls the message list until a round fails. Each round loads the
 * stored state, lists recent messages, drops those already seen and hands the rest, oldest first,
 * to the turn, the outbox and the sender. The webhook task and the poller meet in the doorbell
 * alone: a signed call cuts the poller's wait short, and the text itself is read from the list.
 * The stored state and the outbox together let a round that broke off be taken up again without
 * running a finished turn twice.
 */
#include "app/channels/twilio/sms.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/connections.h"
#include "app/channels/follow_ups.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/request.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/outreach.h"
#include "app/channels/reply_turn.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::twilio {

InboundMessage sms_inbound_message(const SmsMessage& message) {
  return InboundMessage{.sender_id = message.from, .sender_name = message.from, .chat_key = message.from,
                        .text = message.body};
}

namespace {

using namespace std::chrono_literals;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end. For 16 Aug 2010 the steps give era 5, yoe 10, doy 168 and doe 3820,
  // which makes 730485 + 3820 - 719468 = 14837 days.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down; yoe
  // then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // The same rounding down for days before the era's start. One era is 400 Gregorian years, always
  // 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 0 to 9 are March to December and 10 and 11 are January
  // and February, for which the next line adds the year back.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Digits alone count: a sign, a space or an empty piece gives none. The callers here ask for at
// most four digits, so the sum cannot overflow an int; a caller that allows ten or more would lose
// that guarantee.
std::optional<int> number_of(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  int out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + (c - '0');
  }
  return out;
}

// The words are views into the text, so they must not outlive it.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // Whitespace at the end leaves j equal to i, and no empty word is added.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Seconds east of UTC. The sign covers hours and minutes together: "-0330" is -(3 * 3600 + 30 *
// 60) = -12600. Other zone names, such as "EST", give none, and with them the whole date fails.
std::optional<std::int64_t> zone_offset(std::string_view zone) {
  if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") return 0;
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  auto hours = number_of(zone.substr(1, 2), 2, 2), minutes = number_of(zone.substr(3, 2), 2, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  const std::int64_t seconds = *hours * 3600 + *minutes * 60;
  return zone[0] == '-' ? -seconds : seconds;
}

// Moves store work off the coroutine's thread of control. The functions passed in capture locals
// by reference, which holds because the caller awaits the result at once and its frame stays alive
// until then.
template <class T>
Task<T> blocking(ChannelsState& state, std::function<T()> fn) {
  co_return co_await run_blocking_on(state.runtime(), std::move(fn));
}

Task<Result<void>> save_sms_state(ChannelsState& state, std::string connection_id, SmsState sms) {
  OrderedJson stored = sms_state_json(sms);
  co_return co_await blocking<Result<void>>(state, [&state, &connection_id, &stored] {
    return save_connection_state(state.store, connection_id, stored);
  });
}

// The pending status, unless a failed companion reply is showing.
void show_round_status(ChannelsState& state, std::string_view connection_id, std::string_view pending) {
  state.status.report_if(connection_id, pending, [](const std::optional<std::string>& current) {
    return !shows_companion_failure(current);
  });
}

// Takes one text from turn to delivered reply in steps that can be resumed. The reply is stored
// before it is sent and the message is noted as seen after that, so a failure in between brings
// the message back next round with its reply ready, and the companion does not answer it a second
// time.
Task<Result<void>> handle_sms(ChannelsState& state, const TwilioApi& api, const ChannelConnection& connection,
                              const TwilioSettings& twilio, SmsState& sms, const SmsMessage& message) {
  const std::string id = connection.id;
  auto stored = co_await blocking<Result<std::optional<StoredReply>>>(
      state, [&state, &id, &message] { return outbox_get(state.store, id, message.sid); });
  if (!stored) co_return std::move(stored).error();
  std::optional<StoredReply> reply = std::move(*stored);
  // No stored reply means that the turn has not finished in an earlier round, or that it ended
  // without a reply.
  if (!reply) {
    auto outcome = co_await handle_channel_message(state, connection, sms_inbound_message(message));
    if (!outcome) {
      append_app_log(fmt::format("SMS channel turn failed: {}", outcome.error().message));
      set_channel_status(state, id, kMessageFailedStatus);
      // A failed turn is answered with the apology and then counts as handled; returning the error
      // instead would run the same turn again on the next poll.
      reply = StoredReply{message.from, std::string(kGateApology)};
    } else if (*outcome) {
      reply = StoredReply{(*outcome)->target, (*outcome)->text};
    }
    if (reply) {
      auto put = co_await blocking<Result<void>>(state, [&state, &id, &message, &reply] {
        return outbox_put(state.store, id, message.sid, reply->reply_to, reply->message);
      });
      // Nothing is sent unless the reply is stored, since a later failure could then repeat the
      // turn.
      if (!put) co_return put;
    }
  }
  if (reply) {
    auto sent = co_await sms_send(api, twilio, reply->reply_to, reply->message);
    if (!sent) {
      // A failure that may pass ends the round before the message is noted as seen, so it stays
      // new and its stored reply is tried again. A reply refused for good is logged and falls
      // through to the steps below; otherwise one bad number would hold up the texts behind it
      // forever.
      if (!sent.error().refused_for_good()) {
        co_await keep_undelivered_rest(state, channel_provider_label(connection.provider), id, message.sid,
                                       reply->message, sent.error());
        co_return Error(std::move(sent).error());
      }
      append_app_log(fmt::format("SMS reply not delivered: {}", sent.error().message));
    }
  }
  // Reached as well when the turn gave no reply, so that such a message is not run again.
  sms_update_since(sms, message);
  if (auto saved = co_await save_sms_state(state, id, sms); !saved) co_return saved;
  // Deleted after the state is saved. The other way round, a failed save would leave the message
  // new with no stored reply, and its turn would run again. If the delete fails, the entry is left
  // behind but the message already counts as seen.
  co_return co_await blocking<Result<void>>(state, [&state, &id, &message] {
    return outbox_delete(state.store, id, message.sid);
  });
}

// A text to a chat or a person through the connection's number.
Task<SendResult> send_sms_reply(TwilioApi api, ChannelSettings settings, std::string target, std::string text) {
  auto twilio = sms_settings(settings);
  // Settings that cannot be read end the send before the target is looked at, as a plain error and
  // not as a refusal of this message.
  if (!twilio) co_return std::move(twilio).error();
  // A chat whose number is no number never takes a text.
  auto to = sms_number(target);
  if (!to) co_return SendError(std::move(to).error(), 0, true);
  co_return co_await sms_send(std::move(api), std::move(*twilio), std::move(*to), std::move(text));
}

// Its own type: the voice channel keeps marks of its own in the same channel state.
struct SmsNumberMarks : TwilioNumberMarks {};

// The marks live in the channel state and not in the pass, so a later pass of the same runner
// still finds them.
TwilioNumberMarks& sms_marks(ChannelsState& state) { return state.adapters.get<SmsNumberMarks>(); }

// Raises the webhook task's stop when the pass ends, however it ends.
struct PassEnd {
  // Null while the pass has no webhook task to stop.
  std::shared_ptr<StopSignal> stop;
  ~PassEnd() {
    if (stop) stop->request();
  }
};

// One pass of the runner. It returns when something fails, and the loop at its end has no other
// way out. The API options are taken by value, so the coroutine holds its own copy across its
// suspensions.
Task<Result<void>> run_sms(TransportPass& pass, TwilioApi api) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  auto twilio = sms_settings(pass.settings);
  if (!twilio) co_return std::move(twilio).error();
  // The account's own resource is fetched just to prove that the SID and token work; its content
  // is not used.
  TwilioPairs none;
  auto account = co_await twilio_request(api, *twilio, ".json", std::move(none));
  if (!account) co_return std::move(account).error();
  // Shown at once: a first poll that takes its time must not leave an old failure showing.
  set_channel_status(state, id, kStatusConnected);
  // The status that each good round puts back, replaced below once the number's webhook is in
  // place.
  std::string pending(kStatusConnected);
  auto doorbell = std::make_shared<SmsDoorbell>();
  PassEnd pass_end;

  // Without a public address the pass goes on with polling alone, and the doorbell is never rung.
  if (config_text(pass.settings, "public_url")) {
    auto route = co_await open_ingress_route(state, id, false, pass.settings);
    if (!route) co_return std::move(route).error();
    state.display.set_endpoint(id, route->endpoint);
    const std::uint64_t generation = pass.context.generation;
    if (!sms_marks(state).configured(id, generation)) {
      // The route is opened before Twilio learns its address, so a text that arrives right after
      // the change already has somewhere to go.
      TwilioPairs hook;
      hook.emplace_back("SmsUrl", route->endpoint);
      hook.emplace_back("SmsMethod", "POST");
      auto configured = co_await twilio_configure_number(api, *twilio, std::move(hook));
      if (configured) {
        sms_marks(state).mark(id, generation);
      } else if (configured.error().message.starts_with(kTwilioCredentialsRejected)) {
        co_return configured;
      } else {
        append_app_log(fmt::format("SMS webhook not registered with Twilio: {}", configured.error().message));
      }
    }
    // Asked again rather than set in the branch above, because a later pass of the same runner
    // skips the registration and must still show the webhook status.
    if (sms_marks(state).configured(id, generation)) {
      pending = kSmsWebhookStatus;
      set_channel_status(state, id, pending);
    }
    // The stop is stored in the guard before the task is spawned, so an end of the pass at any
    // later point reaches the task.
    pass_end.stop = std::make_shared<StopSignal>();
    state.runtime()->spawn(sms_webhook_task(twilio->auth_token, std::move(route->queue), doorbell, pass_end.stop),
                           "SMS webhook");
  }

  // The result of the wait does not matter: a ring and a passed interval both lead to the next
  // round, the ring just sooner.
  for (;;) {
    if (auto round = co_await sms_poll_round(state, api, pass.connection, *twilio); !round) co_return round;
    show_round_status(state, id, pending);
    (void)co_await doorbell->wait(state, kSmsPollInterval);
  }
}

}  // namespace

std::optional<std::int64_t> rfc2822_unix(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto words = words_of(text);
  // The weekday may be missing, and its name is not checked against the date.
  if (!words.empty() && words[0].ends_with(',')) words.erase(words.begin());
  if (words.size() != 5) return std::nullopt;
  auto day = number_of(words[0], 1, 2), year = number_of(words[2], 4, 4);
  const auto month = std::find(kMonths.begin(), kMonths.end(), words[1]);
  if (!day || !year || month == kMonths.end()) return std::nullopt;
  const std::string_view clock = words[3];
  // This length check keeps the fixed positions used below inside the text: "03:45" has 5
  // characters, "03:45:01" has 8.
  if (clock.size() != 5 && clock.size() != 8) return std::nullopt;
  auto hour = number_of(clock.substr(0, 2), 2, 2), minute = number_of(clock.substr(3, 2), 2, 2);
  std::optional<int> second = 0;
  if (clock.size() == 8) second = number_of(clock.substr(6, 2), 2, 2);
  if (clock[2] != ':' || (clock.size() == 8 && clock[5] != ':')) return std::nullopt;
  auto offset = zone_offset(words[4]);
  // Second 60 is allowed for a leap second and simply runs over into the next minute.
  if (!hour || !minute || !second || !offset || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const unsigned m = static_cast<unsigned>(month - kMonths.begin()) + 1;
  const std::int64_t days = days_from_civil(*year, m, static_cast<unsigned>(*day));
  // The date is converted back and compared, as the day count accepts days that a month does not
  // have: 31 Feb 2010 comes back as 3 March and is refused.
  std::int64_t y = 0;
  unsigned back_m = 0, back_d = 0;
  civil_from_days(days, y, back_m, back_d);
  if (back_m != m || back_d != static_cast<unsigned>(*day)) return std::nullopt;  // 31 Feb and the like
  // The offset is subtracted to reach UTC. "Mon, 16 Aug 2010 03:45:01 +0000" gives 14837 * 86400 +
  // 13501 = 1281930301; with "-0300" it would be 10800 more.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - *offset;
}

std::optional<std::int64_t> sms_message_time(const Json& element) {
  for (const char* key : {"date_created", "date_sent"}) {
    auto it = element.find(key);
    // A field that is missing, not text or not a readable date passes the turn to the next one.
    if (it == element.end() || !it->is_string()) continue;
    if (auto time = rfc2822_unix(it->get_ref<const std::string&>())) return time;
  }
  return std::nullopt;
}

std::optional<SmsMessage> sms_parse_message(const Json& element, std::string_view own_number) {
  if (!element.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // An absent direction compares unequal as well, so it is dropped like an outbound message.
  if (text_of("direction") != "inbound") return std::nullopt;
  auto from = text_of("from");
  if (!from) return std::nullopt;
  std::string sender = trim(*from);
  // A text from the number to itself is left out, so the channel does not answer its own messages.
  if (sender.empty() || sender == own_number) return std::nullopt;
  auto body = text_of("body");
  if (!body || trim(*body).empty()) return std::nullopt;
  auto time = sms_message_time(element);
  // Without a time the message could not be placed against `since`, and without a sid, checked
  // next, it could not be remembered as seen.
  if (!time) return std::nullopt;
  auto sid = text_of("sid");
  if (!sid) return std::nullopt;
  return SmsMessage{.sid = std::move(*sid), .from = std::move(sender), .body = trim(*body), .time = *time};
}

std::vector<SmsMessage> sms_parse_messages(const Json& page, std::string_view own_number) {
  std::vector<SmsMessage> out;
  // A page of another shape reads as an empty one, not as a failure. The key is checked first
  // because indexing a const object with a missing key is undefined.
  if (!page.is_object() || !page.contains("messages") || !page["messages"].is_array()) return out;
  for (const Json& element : page["messages"])
    if (auto message = sms_parse_message(element, own_number)) out.push_back(std::move(*message));
  // Oldest first matters for more than the order of replies. Handling a text of time 5000 first
  // raises `since` to 5000; if the round then broke off, one of time 4000 would lie outside the
  // 600 s window and never be answered. The sid settles equal seconds.
  std::sort(out.begin(), out.end(),
            [](const SmsMessage& a, const SmsMessage& b) { return std::tie(a.time, a.sid) < std::tie(b.time, b.sid); });
  return out;
}

std::optional<std::pair<std::string, std::int64_t>> sms_parse_seen_entry(const OrderedJson& entry) {
  if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_integer())
    return std::nullopt;
  return std::pair{entry[0].get<std::string>(), entry[1].get<std::int64_t>()};
}

// None makes the poll round start afresh from the current page, so this is strict about `since`
// alone: a broken seen entry is dropped and the others are kept.
std::optional<SmsState> sms_parse_state(const OrderedJson& stored) {
  if (!stored.is_object()) return std::nullopt;
  auto since = stored.find("since");
  // An unsigned value past the signed range is no state either.
  if (since == stored.end() || !since->is_number_integer() ||
      (since->is_number_unsigned() && since->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    return std::nullopt;
  SmsState out{.since = since->get<std::int64_t>()};
  auto seen = stored.find("seen");
  if (seen != stored.end() && seen->is_array())
    for (const auto& entry : *seen)
      if (auto pair = sms_parse_seen_entry(entry)) out.seen.push_back(std::move(*pair));
  return out;
}

// The shape that sms_parse_state reads back, for example {"since": 1000, "seen": [["a", 990]]}.
OrderedJson sms_state_json(const SmsState& state) {
  OrderedJson out = OrderedJson::object();
  out["since"] = state.since;
  OrderedJson seen = OrderedJson::array();
  for (const auto& [sid, time] : state.seen) seen.push_back(OrderedJson::array({sid, time}));
  out["seen"] = std::move(seen);
  return out;
}

void sms_update_since(SmsState& state, const SmsMessage& message) {
  // A message that shows up late never moves `since` back.
  state.since = std::max(state.since, message.time);
  const bool known = std::any_of(state.seen.begin(), state.seen.end(), [&](const auto& p) { return p.first == message.sid; });
  if (!known) state.seen.emplace_back(message.sid, message.time);
  // With `since` raised from 1000 to 1700, entries of time 1100 or less go. sms_new_messages
  // ignores messages by the same bound, so forgetting them cannot bring them back; the two
  // comparisons must stay alike.
  std::erase_if(state.seen, [&](const auto& p) { return p.second <= state.since - kSmsSeenWindowSeconds; });
}

SmsState sms_latest_time(const std::vector<SmsMessage>& page, std::int64_t now) {
  SmsState out{.since = now};
  // `since` gets its final value before any message is noted. For times 100 and 900 it is 900, and
  // only the message of 900 stays in the list, as 100 lies before 300.
  if (!page.empty())
    out.since = std::max_element(page.begin(), page.end(), [](const auto& a, const auto& b) { return a.time < b.time; })->time;
  for (const auto& message : page) sms_update_since(out, message);
  return out;
}

std::vector<SmsMessage> sms_new_messages(const SmsState& state, const std::vector<SmsMessage>& page) {
  std::vector<SmsMessage> out;
  for (const auto& message : page) {
    // The window lets in a text that reaches the list late: with `since` 1000, time 401 is still
    // looked at and 400 is not. The sids seen keep the overlap from being answered twice.
    if (message.time <= state.since - kSmsSeenWindowSeconds) continue;
    const bool seen = std::any_of(state.seen.begin(), state.seen.end(), [&](const auto& p) { return p.first == message.sid; });
    if (!seen) out.push_back(message);
  }
  return out;
}

std::string sms_date_sent_after(std::int64_t since) {
  // 87,000 s are one day and 600 s, so the date is the day before the one the seen window begins
  // in, and a query by whole days cannot cut into the window. For 1281930301 it is 2010-08-15.
  const std::int64_t at = since - kSmsDateSentLookback;
  // Rounds down for times before 1970 as well: -1 gives day -1, not day 0.
  const std::int64_t days = at >= 0 ? at / 86400 : (at - 86399) / 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

IngressResponse twiml_response(std::string twiml) {
  return ingress_response(200, "application/xml; charset=utf-8", std::move(twiml));
}

Task<bool> SmsDoorbell::wait(ChannelsState& state, std::chrono::milliseconds limit) {
  // A flag rather than a queued value: a wait that lost its race to the clock holds nothing
  // that a later ring could be spent on.
  if (!rung_.requested()) (void)co_await first_of(rung_.wait(), channel_sleep(state, limit));
  // The flag decides, not which side won the race, so a ring that comes together with the time
  // limit still counts.
  if (!rung_.requested()) co_return false;
  // Lowered before the caller polls: a ring during that poll raises it again and causes one more
  // round.
  rung_.reset();
  co_return true;
}

// The queue is owned here and goes away with the task, while the doorbell and the stop are shared
// with the pass, which may end first.
Task<void> sms_webhook_task(std::string auth_token, std::unique_ptr<IngressQueue> queue,
                            std::shared_ptr<SmsDoorbell> doorbell, std::shared_ptr<StopSignal> stop) {
  for (;;) {
    auto next = co_await until_stopped(queue->next(), *stop);
    // The outer value is missing when the stop won, the inner one when the queue has closed.
    if (!next || !*next) co_return;
    IngressRequest& request = **next;
    if (request.method != "POST") {
      request.reply->answer(text_response(405, "Twilio posts here."));
    } else if (twilio_signature_valid(auth_token, request)) {
      // The ring comes after the signature check, so an unsigned call cannot set off a poll.
      doorbell->ring();
      request.reply->answer(twiml_response(std::string(kEmptyTwiml)));
    } else {
      request.reply->answer(text_response(403, "Invalid Twilio signature."));
    }
  }
}

// The state is read anew from the store each round, so what a broken round had not saved is simply
// found again.
Task<Result<void>> sms_poll_round(ChannelsState& state, const TwilioApi& api, const ChannelConnection& connection,
                                  const TwilioSettings& twilio) {
  const std::string id = connection.id;
  auto stored = co_await blocking<Result<OrderedJson>>(state, [&state, &id] { return load_connection_state(state.store, id); });
  if (!stored) co_return std::move(stored).error();
  std::optional<SmsState> sms = sms_parse_state(*stored);
  TwilioPairs query;
  query.emplace_back("To", twilio.number);
  query.emplace_back("PageSize", "50");
  // Left out on the first round, when no time is known yet.
  if (sms) query.emplace_back("DateSent>", sms_date_sent_after(sms->since));
  auto page = co_await twilio_request(api, twilio, "/Messages.json", std::move(query));
  if (!page) co_return std::move(page).error();
  const std::vector<SmsMessage> messages = sms_parse_messages(*page, twilio.number);
  // The first round answers nothing: texts that were there before the channel was set up are noted
  // as seen, and replies begin with what comes after them.
  if (!sms) co_return co_await save_sms_state(state, id, sms_latest_time(messages, state.services.unix_s()));
  // The first failure ends the round, so later texts wait behind the failed one and keep their
  // order. Each handled message updates and saves the state before the next begins.
  for (const SmsMessage& message : sms_new_messages(*sms, messages))
    if (auto handled = co_await handle_sms(state, api, connection, twilio, *sms, message); !handled) co_return handled;
  co_return ok();
}

RunnerFrame sms_frame() {
  return RunnerFrame{.failure_log = "SMS channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kTwilioCredentialsRejected}},
                     .long_run_reset = std::chrono::seconds(120)};
}

// Each pass copies the API settings out of the function object, which stays usable for further
// passes.
TransportRun sms_run(TwilioApi api) {
  return [api = std::move(api)](TransportPass& pass) { return run_sms(pass, api); };
}

namespace {

class SmsTraits final : public ChannelTraits {
 public:
  bool starts_conversations() const override { return true; }
  // The number is checked and normalised before anyone is written to; text that is no number comes
  // back as a sentence for the user.
  Task<Result<std::string>> first_contact(ChannelSettings, std::string to) const override {
    auto number = outreach::sms_chat_number(to);
    if (!number) co_return fail("Write the number in international format, like +5511999999999.");
    co_return *number;
  }
};

}  // namespace

std::shared_ptr<const ChannelTraits> sms_traits() { return std::make_shared<SmsTraits>(); }

namespace {

class SmsSender final : public ChannelSender {
 public:
  explicit SmsSender(TwilioApi api) : api_(std::move(api)) {}
  Task<SendResult> send(std::string, ChannelSettings settings, std::string target, std::string text) const override {
    // The API settings are copied into the send, so the task does not depend on this object while
    // it runs.
    return send_sms_reply(api_, std::move(settings), std::move(target), std::move(text));
  }

 private:
  TwilioApi api_;
};

}  // namespace

Result<void> add_sms_channel(ChannelsState& state, TwilioApi api) {
  if (auto r = state.traits.add("sms", sms_traits()); !r) return r;
  // The runner takes a copy here because the sender below moves the settings away.
  if (auto r = state.runner_catalogue.add("sms", framed_runner(sms_frame(), sms_run(api))); !r) return r;
  return state.senders.add("sms", std::make_shared<SmsSender>(std::move(api)));
}

Result<void> add_sms_channel(ChannelsState& state) { return add_sms_channel(state, twilio_api()); }

}  // namespace qv::channels::twilio
