#pragma once
// The `sms` channel: texts to a Twilio number, read by polling the number's message list
// every 5 seconds. With a public address, Twilio is also told to call the connection's
// webhook for each text, and a signed call only rings the doorbell that makes the poller
// look at once; the call's content is never taken as a message. Each new text runs its turn
// in the runner, one after the other, its reply stored in the outbox before it is sent.
//
// Thread safety: the poller is the connection's runner task and alone reads and writes the
// connection state; the webhook task runs beside it and shares only the doorbell.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/gate.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/channels/twilio/client.h"
#include "app/core/json.h"

namespace qv::channels::twilio {

inline constexpr std::int64_t kSmsSeenWindowSeconds = 600;
inline constexpr std::int64_t kSmsDateSentLookback = 87000;
inline constexpr std::chrono::seconds kSmsPollInterval{5};
inline constexpr std::string_view kEmptyTwiml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response></Response>";
inline constexpr std::string_view kSmsWebhookStatus = "Connected · Twilio calls this computer for each text";

struct SmsMessage {
  std::string sid;
  std::string from;
  std::string body;
  std::int64_t time = 0;  // Unix seconds
  bool operator==(const SmsMessage&) const = default;
};

struct SmsState {
  std::int64_t since = 0;
  std::vector<std::pair<std::string, std::int64_t>> seen;  // (sid, time)
  bool operator==(const SmsState&) const = default;
};

// An RFC 2822 date and time with its zone ("Mon, 16 Aug 2010 03:45:01 +0000") in Unix seconds.
std::optional<std::int64_t> rfc2822_unix(std::string_view text);
// `date_created`, else `date_sent`, as Unix seconds.
std::optional<std::int64_t> sms_message_time(const Json& element);
// An inbound text from someone other than `own_number` with a body and a time.
std::optional<SmsMessage> sms_parse_message(const Json& element, std::string_view own_number);
// The page's messages by time, then sid.
std::vector<SmsMessage> sms_parse_messages(const Json& page, std::string_view own_number);
// The message as the gate takes it: the sender's number is its key, its name and its chat.
InboundMessage sms_inbound_message(const SmsMessage& message);

// The stored state, or none when it is not an object with an integer `since`.
std::optional<SmsState> sms_parse_state(const OrderedJson& stored);
std::optional<std::pair<std::string, std::int64_t>> sms_parse_seen_entry(const OrderedJson& entry);
OrderedJson sms_state_json(const SmsState& state);
// Raises `since` to the message's time, notes its sid, and drops what lies 600 s or more
// before `since`.
void sms_update_since(SmsState& state, const SmsMessage& message);
// A first state: `since` the newest time of the page (`now` for an empty page), the page seen.
SmsState sms_latest_time(const std::vector<SmsMessage>& page, std::int64_t now);
// The messages to answer: newer than `since` − 600 and not seen, in order.
std::vector<SmsMessage> sms_new_messages(const SmsState& state, const std::vector<SmsMessage>& page);
// The `DateSent>` of the list query: the UTC date of `since` − 87,000 s, "%Y-%m-%d".
std::string sms_date_sent_after(std::int64_t since);

IngressResponse twiml_response(std::string twiml);

// The wake-up the webhook gives the poller: a raised flag that only the poller's wait lowers,
// so rings while the poller is busy leave one stored wake-up and several count as one.
class SmsDoorbell {
 public:
  void ring() { rung_.request(); }
  // Until a ring, or `limit` passed on the channel services' clock; true for a ring.
  Task<bool> wait(ChannelsState& state, std::chrono::milliseconds limit);

 private:
  StopSignal rung_;
};

// Answers each webhook call of the queue: 405 for other methods, 403 for a bad signature,
// else the empty TwiML document after a ring. Ends when the queue closes or `stop` is raised
// (its pass ended).
Task<void> sms_webhook_task(std::string auth_token, std::unique_ptr<IngressQueue> queue,
                            std::shared_ptr<SmsDoorbell> doorbell, std::shared_ptr<StopSignal> stop);

// One poll round of a connection whose settings are read; a failure ends the pass.
Task<Result<void>> sms_poll_round(ChannelsState& state, const TwilioApi& api, const ChannelConnection& connection,
                                  const TwilioSettings& twilio);

RunnerFrame sms_frame();
TransportRun sms_run(TwilioApi api);
// Someone new is written to at their number in international format.
std::shared_ptr<const ChannelTraits> sms_traits();

// Enters the runner and the sender (recipients normalised as numbers) with the API at `api`.
Result<void> add_sms_channel(ChannelsState& state, TwilioApi api);
Result<void> add_sms_channel(ChannelsState& state);

}  // namespace qv::channels::twilio
