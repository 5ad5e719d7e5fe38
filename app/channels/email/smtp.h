#pragma once
// Sending one finished mail to one recipient through the connection's SMTP server: TLS from
// the first byte on port 465, STARTTLS on every other port, AUTH LOGIN and then AUTH PLAIN,
// and the message as given with only its line ends and leading dots changed.
//
//   auto sent = co_await smtp_send(*mail, "them@example.org", composed_message);
//
// Thread safety: every call opens and closes its own connection; calls share nothing.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/email/imap.h"
#include "app/channels/senders.h"
#include "app/core/result.h"

namespace qv::channels::email {

inline constexpr std::string_view kMailLoginRefused = "The email server rejected this address or password.";

// How long a silent server is waited for (connecting with TLS, and each reply), and the port
// that speaks TLS from the first byte.
struct SmtpOptions {
  std::chrono::seconds connect{30};
  std::chrono::seconds reply{120};
  std::uint16_t implicit_tls_port = 465;
};

// Every line ending in CR LF (a lone CR too, so none can end the data early), each leading
// dot doubled, and the closing "." line.
std::string smtp_data_block(std::string_view message);

// A failure says whether it stands: a 5xx reply to RCPT TO, DATA or the message refuses
// this mail for good, a 4xx there does not, and every other failure carries no verdict.
Task<SendResult> smtp_send(EmailSettings settings, std::string recipient, std::string message, SmtpOptions options = {});

}  // namespace qv::channels::email
