/*
 * Answers phone calls by giving Twilio's webhook requests TwiML documents to speak. A call is a
 * chain of separate requests: the first is greeted or told to wait for approval, each utterance
 * starts a companion turn of its own, and the caller is sent round a waiting address until the
 * reply is ready. The turn and the waiting request meet in a reply slot, and the calls are
 * remembered by SID in one locked table kept in the channel state. The run checks the account,
 * opens the route, points the number at it and then spawns one task for each request.
 */
#include "app/channels/twilio/voice.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/race.h"
#include "app/async/runtime.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/follow_ups.h"
#include "app/channels/ingress/platform_run.h"
#include "app/channels/lifecycle.h"
#include "app/channels/roles.h"
#include "app/channels/twilio/sms.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::channels::twilio {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoNumber = "Quonvelli only answers calls that show a phone number. Goodbye.";
constexpr std::string_view kCannotTake = "Sorry, Quonvelli could not take this call. Goodbye.";
constexpr std::string_view kWaitingApproval = "This number is waiting for approval in Quonvelli. Goodbye.";
// Both placeholders take the spelled code, so the caller hears it twice.
constexpr std::string_view kApprovalCode =
    "Quonvelli needs its owner's approval before this number can talk to the companion. The approval code is {}. "
    "Again: {}. The owner approves it in Quonvelli under Settings, Channels. Goodbye.";
constexpr std::string_view kTurnApology = "Sorry, the companion could not answer that. Please try again.";
// The keypad spellings of BLOCKED, ANONYMOUS, RESTRICTED and UNAVAILABLE.
constexpr std::array<std::string_view, 4> kHiddenCallers{"2562533", "266696687", "7378742833", "86282452253"};

// The first pair of the name wins. A missing field and a blank one both come back empty, which is
// what the callers test for.
std::string first_pair(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return trim(value);
  return {};
}

// Takes "+" and at least seven digits that are not one of the hidden spellings: "+266696687" looks
// like a number but is refused. The number becomes the sender's identity, so hidden callers must
// not share one.
bool shows_number(std::string_view from) {
  if (!from.starts_with('+')) return false;
  const std::string_view digits = from.substr(1);
  if (digits.size() < 7 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::find(kHiddenCallers.begin(), kHiddenCallers.end(), digits) == kHiddenCallers.end();
}

// "AB2" becomes "A, B, 2", so that the voice reads single characters and not a word.
std::string spelled(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// Closes the slot when the turn ends without a reply (torn down with the program).
struct SlotCloser {
  std::shared_ptr<VoiceReplySlot> slot;
  ~SlotCloser() { slot->close(); }
};

// Decides how a new call begins. A sender with a role is greeted without a turn; an unknown one
// goes through the same gate as any message, and whatever the gate replies is read out before the
// call ends.
Task<std::string> call_start(ChannelsState& state, const ChannelConnection& connection,
                             const VoiceCallSettings& settings, std::string from, bool unproven) {
  if (!shows_number(from)) co_return twiml_say_hangup(settings, kNoNumber);
  const std::string id = connection.id;
  auto role = co_await run_blocking_on(state.runtime(), [&state, &id, &from] { return sender_role(state.store, id, from); });
  if (!role) {
    append_app_log(fmt::format("Voice call sender lookup failed: {}", role.error().message));
    co_return twiml_say_hangup(settings, kCannotTake);
  }
  // Tested before the general check below, because blocked is a role too and would otherwise be
  // greeted.
  if (*role == SenderRole::blocked) co_return twiml_document("<Reject/>");
  if (*role) co_return twiml_gather(settings, settings.greeting);
  // There is no speech yet, so a fixed text stands for the message that the gate sees.
  InboundMessage inbound{.sender_id = from, .sender_name = from, .chat_key = from, .text = "Incoming phone call",
                         .owner_claim_unproven = unproven};
  auto outcome = co_await handle_channel_message(state, connection, std::move(inbound));
  if (!outcome) {
    append_app_log(fmt::format("Voice call pairing failed: {}", outcome.error().message));
    co_return twiml_say_hangup(settings, kCannotTake);
  }
  // The gate had nothing to say, so the caller hears that approval is pending and not silence.
  if (!*outcome) co_return twiml_say_hangup(settings, kWaitingApproval);
  static const std::regex kCode(R"(\b([A-HJ-NP-Z2-9]{8})\b)");
  std::smatch code;
  // The match holds positions inside this string, so the string has to outlive it; a temporary
  // copy would leave them dangling.
  const std::string& reply = (*outcome)->text;
  if (std::regex_search(reply, code, kCode)) {
    const std::string letters = spelled(code[1].str());
    co_return twiml_say_hangup(settings, fmt::format(fmt::runtime(kApprovalCode), letters, letters));
  }
  co_return twiml_say_hangup(settings, speakable_text(reply));
}

// The answer to an empty utterance; none once a turn started for a spoken one.
std::optional<std::string> speech(ChannelsState& state, const ChannelConnection& connection,
                                  const VoiceCallSettings& settings, const std::string& call_sid,
                                  const std::string& from, std::string said, bool unproven) {
  if (said.empty()) {
    // The count includes this miss: the first two empty results in a row ask again, and the third
    // ends the call.
    if (voice_calls(state).miss(call_sid, channel_steady(state)) > 2) return twiml_say_hangup(settings, "Goodbye.");
    return twiml_gather(settings, "Sorry, I did not catch that.");
  }
  // The slot is shared by the turn, which fills it, and the table entry, from which the waiting
  // requests get it.
  auto slot = std::make_shared<VoiceReplySlot>();
  const auto now = channel_steady(state);
  // Entered before the turn is spawned and before the caller of this function starts to wait,
  // since the wait looks the turn up by the call's SID. An older turn of the call is replaced; it
  // still fills its own slot, but later requests no longer find it.
  voice_calls(state).start_turn(call_sid, VoicePendingTurn{slot, now}, now);
  // The turn runs to its end even when a newer utterance or the time limit releases it: only
  // its reply is lost, never the work it does meanwhile.
  InboundMessage inbound{.sender_id = from, .sender_name = from, .chat_key = from, .text = std::move(said),
                         .owner_claim_unproven = unproven};
  state.runtime()->spawn(voice_call_turn(state, connection, std::move(inbound), slot), "Voice call turn");
  return std::nullopt;
}

}  // namespace

// A language or voice that does not pass its check fails the whole run before any call is taken.
// The address is kept without a path, because the documents add "/speech" and "/wait" to it.
Result<VoiceCallSettings> voice_call_settings(const ChannelSettings& settings, std::string address,
                                              std::string auth_token) {
  auto language = voice_call_language(settings);
  if (!language) return std::move(language).error();
  auto voice = voice_call_voice(settings);
  if (!voice) return std::move(voice).error();
  auto greeting = config_text(settings, "greeting");
  return VoiceCallSettings{.address = std::move(address), .auth_token = std::move(auth_token),
                           .language = std::move(*language),
                           .greeting = greeting ? std::move(*greeting) : std::string("Hello. How can I help?"),
                           .voice = std::move(*voice)};
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "&quot;"; continue;
      case '&': out += "&amp;"; continue;
      case '\'': out += "&apos;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\t':
      // Tab and newline are kept; the other control characters, carriage return among them, fall
      // to the check below and become spaces, as XML 1.0 does not allow most of them.
      case '\n': out += static_cast<char>(c); continue;
      default: break;
    }
    if (c < 32 || c == 127) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // U+0080 to U+009F
      // The pair C2 80 to C2 9F is one character, so its second byte is skipped and one space
      // stands for both. Other bytes of UTF-8 sequences pass through unchanged.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Makes a written reply fit to be heard. Code blocks go first, while their fences can still be
// found: the later removal of marks would delete the backticks and leave the code to be read
// aloud.
std::string speakable_text(std::string_view reply) {
  std::string text;
  for (std::size_t at = 0; at < reply.size();) {
    const auto open = reply.find("```", at);
    if (open == std::string_view::npos) {
      text += reply.substr(at);
      break;
    }
    text += reply.substr(at, open - at);
    text += " (code left out) ";
    const auto close = reply.find("```", open + 3);
    // A fence that is never closed takes the rest of the reply with it.
    at = close == std::string_view::npos ? reply.size() : close + 3;
  }
  // A link keeps its label alone: "[the guide](target)" is read as "the guide".
  static const std::regex kLink(R"(\[([^\]]+)\]\([^)]+\))");
  text = std::regex_replace(text, kLink, "$1");
  // Works byte by byte, which cannot damage other text: these marks are ASCII, and ASCII bytes
  // never occur inside a longer UTF-8 character.
  std::erase_if(text, [](char c) { return std::string_view("#*>_`|~").find(c) != std::string_view::npos; });
  std::string spoken;
  // Runs of whitespace, line breaks included, shrink to one space, so the length checked below is
  // that of the text as spoken.
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      if (!spoken.empty()) spoken += ' ';
      spoken.append(text, i, j - i);
    }
    i = j;
  }
  // Counted in characters and not bytes, so accented text is not cut early or in the middle of a
  // character.
  if (utf8_length(spoken) > kSpokenChars)
    return fmt::format("{}. The rest is too long to read out.", cut_chars(spoken, kSpokenChars));
  return spoken;
}

std::string twiml_say(const VoiceCallSettings& settings, std::string_view text) {
  std::string out;
  const std::string voice = settings.voice ? fmt::format(" voice=\"{}\"", xml_escape(*settings.voice)) : std::string();
  // Cut first and escaped after: escaping first could split an entity such as &amp; between two
  // pieces.
  for (const std::string& piece : cut_in_pieces(text, kSayPieceChars))
    out += fmt::format("<Say language=\"{}\"{}>{}</Say>", xml_escape(settings.language), voice, xml_escape(piece));
  return out;
}

// The content is placed as it is, so callers must pass finished markup with its text already
// escaped.
std::string twiml_document(std::string_view content) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response>{}</Response>", content);
}

// Speaks the text while already listening, and has the result posted to "/speech".
// actionOnEmptyResult makes Twilio post after silence too; without it speech() could not count
// misses or ask again.
std::string twiml_gather(const VoiceCallSettings& settings, std::string_view text) {
  return twiml_document(fmt::format(
      "<Gather input=\"speech\" action=\"{}\" method=\"POST\" language=\"{}\" speechTimeout=\"auto\" "
      "actionOnEmptyResult=\"true\">{}</Gather>",
      xml_escape(settings.address + "/speech"), xml_escape(settings.language), twiml_say(settings, text)));
}

std::string twiml_say_hangup(const VoiceCallSettings& settings, std::string_view text) {
  return twiml_document(twiml_say(settings, text) + "<Hangup/>");
}

void VoiceReplySlot::publish(std::string text, bool end_call) {
  {
    qv::MutexLock lock(mu_);
    // The first outcome stands: a second reply, or one after the slot closed, is dropped.
    if (reply_ || closed_) return;
    reply_ = Reply{std::move(text), end_call};
  }
  // Raised after the reply is stored and the lock is released, so a woken request finds the reply
  // and does not run into the lock.
  ready_.request();
}

void VoiceReplySlot::close() {
  {
    qv::MutexLock lock(mu_);
    // Does nothing once a reply is there, so the turn's guard may call it on every way out.
    if (reply_ || closed_) return;
    closed_ = true;
  }
  ready_.request();
}

std::optional<VoiceReplySlot::Reply> VoiceReplySlot::reply() const {
  // The reply is copied out under the lock and stays in the slot.
  qv::MutexLock lock(mu_);
  return reply_;
}

bool VoiceReplySlot::closed() const {
  qv::MutexLock lock(mu_);
  return closed_;
}

// Callers must hold the lock and use the reference no longer than that.
VoiceCalls::Entry& VoiceCalls::touch(std::string_view call_sid, TimePoint now) {
  // Idle calls are swept on each use, so no timer or end-of-call notice is needed. The call asked
  // for may be swept as well if it was idle too long, and then starts with a fresh entry.
  std::erase_if(calls_, [now](const auto& call) { return now - call.second.last_use >= kVoiceCallIdle; });
  auto it = calls_.find(call_sid);
  if (it == calls_.end()) it = calls_.emplace(std::string(call_sid), Entry{}).first;
  it->second.last_use = now;
  return it->second;
}

bool VoiceCalls::verify(std::string_view call_sid, bool attested, TimePoint now) {
  qv::MutexLock lock(mu_);
  Entry& entry = touch(call_sid, now);
  // Once attested, a call stays verified: a later request without the attestation does not take it
  // back.
  entry.verified = entry.verified || attested;
  return entry.verified;
}

std::uint8_t VoiceCalls::miss(std::string_view call_sid, TimePoint now) {
  qv::MutexLock lock(mu_);
  Entry& entry = touch(call_sid, now);
  // Stops at 255, as one more step would wrap the byte to 0 and make the caller look new.
  if (entry.misses < 255) ++entry.misses;
  return entry.misses;
}

void VoiceCalls::start_turn(std::string_view call_sid, VoicePendingTurn turn, TimePoint now) {
  qv::MutexLock lock(mu_);
  Entry& entry = touch(call_sid, now);
  // Speech was heard, so only misses in a row count toward hanging up.
  entry.misses = 0;
  entry.pending = std::move(turn);
}

std::optional<VoicePendingTurn> VoiceCalls::pending(std::string_view call_sid, TimePoint now) {
  qv::MutexLock lock(mu_);
  // The copy shares the slot, which therefore lives on while a request waits on it outside the
  // lock. Asking also refreshes the last use, so a call that keeps coming back to wait does not go
  // idle.
  return touch(call_sid, now).pending;
}

void VoiceCalls::settle(std::string_view call_sid, const std::shared_ptr<VoiceReplySlot>& slot) {
  qv::MutexLock lock(mu_);
  auto it = calls_.find(call_sid);
  // Compares the slot because a newer utterance may have replaced the turn while this one was
  // waited for; the newer one must stay.
  if (it != calls_.end() && it->second.pending && it->second.pending->slot == slot) it->second.pending.reset();
}

void VoiceCalls::abandon(std::string_view call_sid, const std::shared_ptr<VoiceReplySlot>& slot) {
  qv::MutexLock lock(mu_);
  auto it = calls_.find(call_sid);
  // The same guard for a turn given up on time. The turn holds the slot too, so it can still
  // publish into it.
  if (it != calls_.end() && it->second.pending && it->second.pending->slot == slot) it->second.pending.reset();
}

std::size_t VoiceCalls::size() const {
  qv::MutexLock lock(mu_);
  return calls_.size();
}

VoiceCalls& voice_calls(ChannelsState& state) { return state.adapters.get<VoiceCalls>(); }

// Only the value for attestation level A counts, whatever its case or outer spaces; levels B and C
// leave the caller unproven unless an earlier request of the call had already verified it.
bool voice_call_caller_verified(ChannelsState& state, std::string_view call_sid, std::string_view stir_verstat) {
  const bool attested = ascii_lower(trim(stir_verstat)) == "tn-validation-passed-a";
  return voice_calls(state).verify(call_sid, attested, channel_steady(state));
}

// Takes its connection, message and slot by value, because it can outlive the request that started
// it.
Task<void> voice_call_turn(ChannelsState& state, ChannelConnection connection, InboundMessage message,
                           std::shared_ptr<VoiceReplySlot> slot) {
  // Closing after the publish below has no effect; it matters when the coroutine is destroyed
  // before getting there, so that a waiting caller is not left until the time limit.
  const SlotCloser closer{slot};
  auto outcome = co_await handle_channel_message(state, connection, std::move(message));
  std::string reply;
  if (!outcome) {
    append_app_log(fmt::format("Voice call turn failed: {}", outcome.error().message));
    set_channel_status(state, connection.id, kMessageFailedStatus);
    reply = kTurnApology;
  } else if (*outcome) {
    reply = speakable_text((*outcome)->text);
  }
  slot->publish(std::move(reply), false);
}

// Holds one request for a limited time. If the reply is not there, the answer makes Twilio call
// back, so a long turn is spread over many short requests.
Task<std::string> voice_call_wait(ChannelsState& state, std::string call_sid,
                                  std::shared_ptr<const VoiceCallSettings> settings, bool first) {
  auto pending = voice_calls(state).pending(call_sid, channel_steady(state));
  // The entry can be gone after the program restarted, after the idle sweep, or when an earlier
  // request already took the reply.
  if (!pending) co_return twiml_gather(*settings, "Sorry, I lost track of that. Please say it again.");
  // The race that follows only ends the waiting. What happened is read from the slot, so a reply
  // that arrives together with the limit is still spoken.
  const std::chrono::milliseconds limit = first ? kVoiceFirstWait : kVoiceLaterWait;
  (void)co_await first_of(pending->slot->settled(), channel_sleep(state, limit));
  if (auto reply = pending->slot->reply()) {
    voice_calls(state).settle(call_sid, pending->slot);
    co_return reply->end_call ? twiml_say_hangup(*settings, reply->text) : twiml_gather(*settings, reply->text);
  }
  if (pending->slot->closed()) {
    voice_calls(state).settle(call_sid, pending->slot);
    co_return twiml_gather(*settings, "Sorry, something went wrong. Please try again.");
  }
  // Measured from the start of the turn and not of this request, so the redirects cannot go on
  // without end. "One moment." is said on the first wait alone; later rounds are a silent pause of
  // one second.
  if (channel_steady(state) - pending->started <= kVoiceTurnLimit) {
    co_return twiml_document(fmt::format("{}<Pause length=\"1\"/><Redirect method=\"POST\">{}</Redirect>",
                                         first ? twiml_say(*settings, "One moment.") : std::string(),
                                         xml_escape(settings->address + "/wait")));
  }
  voice_calls(state).abandon(call_sid, pending->slot);
  co_return twiml_gather(*settings, "Sorry, that is taking too long. Please try again later.");
}

Task<IngressResponse> voice_call_request(ChannelsState& state, ChannelConnection connection,
                                         std::shared_ptr<const VoiceCallSettings> settings, IngressRequest request) {
  if (request.method != "POST") co_return text_response(405, "Twilio posts here.");
  // Checked before the body is parsed and before the call table is touched, so unsigned requests
  // leave no entries there.
  if (!twilio_signature_valid(settings->auth_token, request)) co_return text_response(403, "Invalid Twilio signature.");
  const auto pairs = parse_form_pairs(request.body);
  const std::string call_sid = first_pair(pairs, "CallSid"), from = first_pair(pairs, "From");
  // Runs for all paths, so an attestation on any request of the call is kept. Without a SID there
  // is nothing to remember it by, and the caller counts as unproven.
  const bool unproven = call_sid.empty() || !voice_call_caller_verified(state, call_sid, first_pair(pairs, "StirVerstat"));
  const std::string_view path = request.path;
  if (path.empty() || path == "/" || path == "/voice")
    co_return twiml_response(co_await call_start(state, connection, *settings, from, unproven));
  // Speech and waiting need a SID to find the turn again; without one the request ends in the 404
  // below.
  if (path == "/speech" && !call_sid.empty()) {
    // An answer here means that nothing was said. Otherwise the turn is running, and this same
    // request makes the first wait for it.
    if (auto answer = speech(state, connection, *settings, call_sid, from, first_pair(pairs, "SpeechResult"), unproven))
      co_return twiml_response(std::move(*answer));
    co_return twiml_response(co_await voice_call_wait(state, call_sid, settings, true));
  }
  if (path == "/wait" && !call_sid.empty())
    co_return twiml_response(co_await voice_call_wait(state, call_sid, settings, false));
  co_return text_response(404, "Not found");
}

RunnerFrame voice_call_frame() {
  return RunnerFrame{.failure_log = "Voice call channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kTwilioCredentialsRejected}}};
}

namespace {

// Its own type: the SMS channel keeps marks of its own in the same channel state.
struct VoiceNumberMarks : TwilioNumberMarks {};

TwilioNumberMarks& voice_marks(ChannelsState& state) { return state.adapters.get<VoiceNumberMarks>(); }

Task<void> answer_voice_request(ChannelsState& state, ChannelConnection connection,
                                std::shared_ptr<const VoiceCallSettings> settings, IngressRequest request) {
  // The handle is taken out first, as the request itself is moved into the call that produces the
  // answer.
  auto reply = request.reply;
  reply->answer(co_await voice_call_request(state, std::move(connection), std::move(settings), std::move(request)));
}

Task<Result<void>> run_voice_call(TransportPass& pass, TwilioApi api) {
  ChannelsState& state = pass.state;
  const std::string id = pass.connection.id;
  auto twilio = sms_settings(pass.settings);
  if (!twilio) co_return std::move(twilio).error();
  const ChannelSettings& settings = pass.settings;
  // The endpoint is looked up off the coroutine; the captured locals live in this frame, which
  // waits for the result.
  auto address = co_await run_blocking_on(state.runtime(), [&state, &id, &settings] {
    return connection_endpoint(state.ingress, id, settings);
  });
  if (!address) co_return std::move(address).error();
  auto call = voice_call_settings(settings, *address, twilio->auth_token);
  if (!call) co_return std::move(call).error();
  // Shared and constant, since request tasks may still be using the settings after this pass has
  // ended.
  auto shared = std::make_shared<const VoiceCallSettings>(std::move(*call));
  TwilioPairs none;
  // Proves the SID and token before a route is opened or the number is changed.
  auto account = co_await twilio_request(api, *twilio, ".json", std::move(none));
  if (!account) co_return std::move(account).error();
  // The route is open before Twilio is given its address, so the first call finds it.
  auto queue = co_await state.ingress.open_route(id, false);
  if (!queue) co_return std::move(queue).error();
  const std::string voice_address = fmt::format("{}/voice", *address);
  state.display.set_endpoint(id, voice_address);
  const std::uint64_t generation = pass.context.generation;
  if (!voice_marks(state).configured(id, generation)) {
    TwilioPairs hook;
    hook.emplace_back("VoiceUrl", voice_address);
    hook.emplace_back("VoiceMethod", "POST");
    auto configured = co_await twilio_configure_number(api, *twilio, std::move(hook));
    if (configured) {
      voice_marks(state).mark(id, generation);
    } else if (configured.error().message.starts_with(kTwilioCredentialsRejected)) {
      co_return configured;
    } else {
      append_app_log(fmt::format("Voice call webhook not registered with Twilio: {}", configured.error().message));
      // The pass keeps listening, because the number can also be pointed here by hand; no mark is
      // set, so a later pass tries again.
      set_channel_status(state, id, "Listening · paste the address below as the number's voice webhook in Twilio");
    }
  }
  // Also true when an earlier pass of this runner registered the number, in which case the block
  // above was skipped.
  if (voice_marks(state).configured(id, generation))
    set_channel_status(state, id, fmt::format("Listening · calls to {} ring here", twilio->number));
  append_app_log("Voice call channel listening");
  // One task for each request, so a caller waiting for a reply does not hold up other calls. When
  // the queue gives no more requests, the pass ends without an error.
  while (auto request = co_await (*queue)->next())
    state.runtime()->spawn(answer_voice_request(state, pass.connection, shared, std::move(*request)), "Voice call request");
  co_return ok();
}

}  // namespace

TransportRun voice_call_run(TwilioApi api) {
  return [api = std::move(api)](TransportPass& pass) { return run_voice_call(pass, api); };
}

std::shared_ptr<const ChannelTraits> voice_call_traits() {
  return std::make_shared<ChannelTraits>(ChannelFacts{.unreachable = "A phone call cannot be reached after it ends."});
}

// No sender is registered, in contrast to the SMS channel: a reply can only travel as the answer
// to a request of the running call.
Result<void> add_voice_call_channel(ChannelsState& state, TwilioApi api) {
  if (auto r = state.traits.add("voice-call", voice_call_traits()); !r) return r;
  return state.runner_catalogue.add("voice-call", framed_runner(voice_call_frame(), voice_call_run(std::move(api))));
}

Result<void> add_voice_call_channel(ChannelsState& state) { return add_voice_call_channel(state, twilio_api()); }

}  // namespace qv::channels::twilio
