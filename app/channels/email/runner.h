#pragma once
// The e-mail connection's runner: it signs in to the inbox over IMAP, passes over the mail
// that was there before its first start, polls every 15 seconds, skips automatic mail, hands
// each new message to the message gate (an owner's address counts as the owner only with
// DKIM or DMARC proof from the receiving server), answers in the message's thread over SMTP
// and marks the message read. Its progress is the connection's state, {"uid_validity",
// "last_uid"}, so no message is answered twice. A reply the server refuses for good (a 5xx),
// or puts off (a 4xx) once it is a day old or for the 60th time, is dropped with a log line,
// its message left unread, and the mail after it is answered.
//
// Thread safety: one runner per connection; the pure helpers may be called from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/channels/email/imap.h"
#include "app/channels/email/mime.h"
#include "app/channels/registries.h"
#include "app/channels/traits.h"
#include "app/core/result.h"

namespace qv::channels::email {

inline constexpr std::chrono::seconds kMailPollInterval{15};
inline constexpr std::size_t kMailBodyChars = 8000;

struct MailSender {
  std::string address;
  std::string name;  // as written, encoded words not yet decoded
};

// The single sender of a From value; none for a list of several, or no usable address.
std::optional<MailSender> email_sender(std::string_view from);

// Whether the receiving server's Authentication-Results (the field whose authserv-id is
// `authserv_id`) carry a DKIM pass for the sender's domain or a parent or child of it, or a
// DMARC pass whose header.from is the sender's domain. Fields of other ids are the sender's
// own writing and prove nothing.
bool sender_authenticated(const MailHeaders& headers, std::string_view address, std::string_view authserv_id);

// The reply in the message's thread: From, To, Subject ("Re: " once), In-Reply-To and
// References, a new Message-ID, the Date in UTC, a UTF-8 plain-text body.
std::string email_reply_message(const EmailSettings& settings, std::string_view target, std::string_view subject,
                                std::string_view message_id, std::string_view text,
                                std::chrono::system_clock::time_point now);

// Writes {"uid_validity", "last_uid"} and drops the outbox rows up to that UID.
Result<void> save_mailbox_state(const ChannelsStore& store, std::string_view connection_id, std::uint64_t uid_validity,
                                std::uint64_t uid);

// Outreach by e-mail: the owner approves every message first, and someone new is written to
// at their complete address.
std::shared_ptr<const ChannelTraits> email_traits();

// Enters the e-mail runner and the e-mail sender of the reply dispatcher.
Result<void> add_email_channel(ChannelsState& state);

}  // namespace qv::channels::email
