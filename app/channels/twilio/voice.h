#pragma once
// The `voice-call` channel: people phone the connection's Twilio number and talk with the
// companion. Twilio posts each step of a call to the connection's address (the call's start,
// each recognised utterance, the waits while the companion thinks) and is answered with
// TwiML. One utterance is one turn, run in a task of its own; the caller hears "One moment."
// and short pauses until its reply is ready. A newer utterance replaces an older one that is
// still running: the older turn goes on to its end (tools included), but its reply is never spoken.
//
// Thread safety: each webhook request runs in a task of its own. The calls' table is
// kept in the channel state behind one lock, held for one lookup or change and never across a wait; a turn
// and the request waiting for it meet only in their reply slot.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/channels/twilio/client.h"
#include "app/core/mutex.h"

namespace qv::channels::twilio {

inline constexpr std::chrono::seconds kVoiceCallIdle{1800};
inline constexpr std::chrono::seconds kVoiceFirstWait{4};
inline constexpr std::chrono::seconds kVoiceLaterWait{9};
inline constexpr std::chrono::seconds kVoiceTurnLimit{300};
inline constexpr std::size_t kSpokenChars = 3000;
inline constexpr std::size_t kSayPieceChars = 1000;

// Shared read-only by every request task of a connection's pass.
struct VoiceCallSettings {
  std::string address;  // the connection's webhook address
  std::string auth_token;
  std::string language;
  std::string greeting;
  std::optional<std::string> voice;
};
Result<VoiceCallSettings> voice_call_settings(const ChannelSettings& settings, std::string address,
                                              std::string auth_token);

std::string xml_escape(std::string_view text);
std::string speakable_text(std::string_view reply);
// `Say` elements only, 1000 characters each; nothing for an empty text.
std::string twiml_say(const VoiceCallSettings& settings, std::string_view text);
// Whole documents.
std::string twiml_document(std::string_view content);
std::string twiml_gather(const VoiceCallSettings& settings, std::string_view text);
std::string twiml_say_hangup(const VoiceCallSettings& settings, std::string_view text);

// The one reply of a turn: published once, or closed when the turn ended without one.
class VoiceReplySlot {
 public:
  struct Reply {
    std::string text;
    bool end_call = false;
  };
  void publish(std::string text, bool end_call);
  void close();
  // The reply once published; `closed` when the slot closed without one.
  std::optional<Reply> reply() const;
  bool closed() const;
  // Completes once a reply is published or the slot closed.
  Task<void> settled() const { return ready_.wait(); }

 private:
  mutable qv::Mutex mu_;
  std::optional<Reply> reply_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  StopSignal ready_;
};

// A running turn of a call: where its reply comes and when it started.
struct VoicePendingTurn {
  std::shared_ptr<VoiceReplySlot> slot;
  std::chrono::steady_clock::time_point started;
};

// The calls by CallSid. Every access first drops the calls idle for 1800 s or more, then
// finds or makes the call's entry and notes its use at `now`. A pending turn that is
// released (replaced, abandoned, or dropped with its idle call) runs on; nobody waits for its reply.
class VoiceCalls {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The call's sticky attestation mark after this request's.
  bool verify(std::string_view call_sid, bool attested, TimePoint now);
  // One more empty speech result in a row; the new count.
  std::uint8_t miss(std::string_view call_sid, TimePoint now);
  // A new utterance: misses back to 0 and `turn` pending in place of an older one.
  void start_turn(std::string_view call_sid, VoicePendingTurn turn, TimePoint now);
  std::optional<VoicePendingTurn> pending(std::string_view call_sid, TimePoint now);
  // Clears the pending turn when it is still the one of `slot` (its reply was taken).
  void settle(std::string_view call_sid, const std::shared_ptr<VoiceReplySlot>& slot);
  // Releases the pending turn of `slot` (it ran too long); the turn itself runs on.
  void abandon(std::string_view call_sid, const std::shared_ptr<VoiceReplySlot>& slot);
  std::size_t size() const;

 private:
  struct Entry {
    TimePoint last_use;
    std::uint8_t misses = 0;
    bool verified = false;
    std::optional<VoicePendingTurn> pending;
  };
  // The entry after expiry.
  Entry& touch(std::string_view call_sid, TimePoint now) REQUIRES(mu_);

  mutable qv::Mutex mu_;
  std::map<std::string, Entry, std::less<>> calls_ GUARDED_BY(mu_);
};
// The calls of the channel state.
VoiceCalls& voice_calls(ChannelsState& state);

// Whether the request's StirVerstat attests the caller ("TN-Validation-Passed-A", any letter
// case), sticky per call.
bool voice_call_caller_verified(ChannelsState& state, std::string_view call_sid, std::string_view stir_verstat);

// One webhook request of a call; every request gets its answer here.
Task<IngressResponse> voice_call_request(ChannelsState& state, ChannelConnection connection,
                                         std::shared_ptr<const VoiceCallSettings> settings, IngressRequest request);
// What a request waiting for the call's pending turn answers (`first`: the answer to the
// utterance itself).
Task<std::string> voice_call_wait(ChannelsState& state, std::string call_sid,
                                  std::shared_ptr<const VoiceCallSettings> settings, bool first);
// The turn of one utterance; its reply goes into `slot` with the end flag off.
Task<void> voice_call_turn(ChannelsState& state, ChannelConnection connection, InboundMessage message,
                           std::shared_ptr<VoiceReplySlot> slot);

RunnerFrame voice_call_frame();
TransportRun voice_call_run(TwilioApi api);
// A call cannot be reached once it ended.
std::shared_ptr<const ChannelTraits> voice_call_traits();

Result<void> add_voice_call_channel(ChannelsState& state, TwilioApi api);
Result<void> add_voice_call_channel(ChannelsState& state);

}  // namespace qv::channels::twilio
