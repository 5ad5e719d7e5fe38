#pragma once
// iMessage through a BlueBubbles server on the person's Mac: replies sent in pieces of 4000
// characters, and the connection's runner, one poll per pass: the messages created after
// the stored time, oldest first, one-to-one texts of other people answered through the
// channel core. The time and the ids already answered are the connection's state {"since",
// "seen"}, so a poll fetched again after a failure answers only what it had not answered; a
// message whose answer keeps failing is given up after three attempts so the ones behind it
// are not held for ever.
//
// The server password travels as the "password" query value of every address, so an address
// is never logged or shown: failures name the server setting instead.
//
// Thread safety: the attempt counts are shared by the connection's passes behind their own
// lock; everything else belongs to one pass.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::bluebubbles {

inline constexpr std::string_view kBlueBubblesPasswordRejected = "BlueBubbles rejected this server password.";
inline constexpr std::size_t kBlueBubblesPieceChars = 4000;
inline constexpr int kBlueBubblesAttempts = 3;

// The sentence of an answer outside 2xx.
std::string bluebubbles_refusal(int status, std::string_view body);

// Sends the text in pieces. A refusal carries the server's HTTP status; a rejected password
// (401, 403) is the connection's trouble, never this text's, so it does not refuse for good.
Task<SendResult> bluebubbles_send(std::string server, std::string password, std::string chat_guid,
                                  std::string text);

// A one-to-one text from someone else: its key (the message guid) and the inbound message.
struct BlueBubblesMessage {
  std::string key;
  InboundMessage inbound;
};
std::optional<BlueBubblesMessage> bluebubbles_message(const Json& message);

// How often answering each message failed, by connection and message key.
class BlueBubblesAttempts {
 public:
  // The count after this attempt.
  int count(std::string_view connection_id, std::string_view key);
  void forget(std::string_view connection_id, std::string_view key);

 private:
  qv::Mutex mu_;
  std::map<std::pair<std::string, std::string>, int> counts_ GUARDED_BY(mu_);
};

Task<Result<void>> run_bluebubbles_poll(BlueBubblesAttempts& attempts, TransportPass& pass);

RunnerFrame bluebubbles_frame();

// The checks before the program writes into a BlueBubbles chat on its own: the server's
// address and its password.
std::shared_ptr<const ChannelTraits> bluebubbles_traits();

// Enters BlueBubbles' runner and its sender.
Result<void> add_bluebubbles_channel(ChannelsState& state);

}  // namespace qv::channels::bluebubbles
