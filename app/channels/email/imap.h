#pragma once
// The e-mail connection's settings and the IMAP client of the settings check and the runner: a
// TLS line stream to the mailbox's server, tagged commands, the sign-in, SELECT of the inbox,
// UID SEARCH, a whole message by UID FETCH, and the \Seen flag.
//
//   auto mail = email_settings(settings);
//   auto imap = co_await imap_connect(mail->imap_host, mail->imap_port, deadline);
//   if (imap) co_await imap_login(**imap, mail->address, mail->password, deadline);
//
// Thread safety: a connection belongs to the coroutine that opened it and is never shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/net/line_stream.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels::email {

struct EmailSettings {
  std::string address;
  std::string password;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
};

// Every field is required; the first missing or wrong one is said.
Result<EmailSettings> email_settings(const ChannelSettings& settings);

// A line for an error message: invalid UTF-8 replaced, trimmed, its first 160 characters.
std::string reply_excerpt(std::string_view line);
// Between double quotes, with a backslash before each double quote and backslash inside; a
// text holding CR, LF or NUL is refused, since a quoted string cannot carry them.
Result<std::string> imap_quote(std::string_view text);

struct ImapReply {
  std::vector<std::string> untagged;  // every line before the tagged answer
  std::string status;                 // the tagged answer after its tag and space
  bool ok = false;                    // the status begins with OK
};

class ImapConnection {
 public:
  explicit ImapConnection(std::unique_ptr<LineStream> stream) : stream_(std::move(stream)) {}
  // One line, as UTF-8 with invalid bytes replaced.
  Task<Result<std::string>> read_line(std::size_t limit, LineStream::Deadline deadline);
  // Sends "{tag} {command}" and reads up to its tagged answer, each line within `limit`.
  Task<Result<ImapReply>> command(std::string text, std::size_t limit, LineStream::Deadline deadline);
  // Writes "{tag} {command}" and gives the tag; the caller reads the answer.
  Task<Result<std::string>> send(std::string text);
  // A literal's bytes, or nothing read into memory when `keep` is false.
  Task<std::variant<std::string, LineStream::ReadFailure>> read_literal(std::uint64_t size, bool keep,
                                                                        LineStream::Deadline deadline);

 private:
  std::unique_ptr<LineStream> stream_;
  std::uint64_t tag_ = 0;
};

// A TLS connection whose greeting is "* OK".
Task<Result<std::unique_ptr<ImapConnection>>> imap_connect(std::string host, std::uint16_t port,
                                                           LineStream::Deadline deadline);
Task<Result<void>> imap_login(ImapConnection& imap, std::string user, std::string password,
                              LineStream::Deadline deadline);

inline constexpr std::size_t kImapLineLimit = 65536;
inline constexpr std::size_t kImapSearchLineLimit = 1048576;
inline constexpr std::uint64_t kImapKeptMessageBytes = 8388608;      // read into memory whole
inline constexpr std::uint64_t kImapSkippedMessageBytes = 134217728;  // read past; larger ones end the read

// The mailbox's UIDVALIDITY (1 when the answer names none).
Task<Result<std::uint64_t>> imap_select_inbox(ImapConnection& imap, LineStream::Deadline deadline);
// The UIDs above `last`, ascending and once each; without `last`, every UID of the mailbox.
Task<Result<std::vector<std::uint64_t>>> imap_search(ImapConnection& imap, std::optional<std::uint64_t> last,
                                                     LineStream::Deadline deadline);
// The whole message, or none when it was too large to keep and was read past.
Task<Result<std::optional<std::string>>> imap_fetch_message(ImapConnection& imap, std::uint64_t uid,
                                                           LineStream::Deadline deadline);
Task<Result<void>> imap_mark_seen(ImapConnection& imap, std::uint64_t uid, LineStream::Deadline deadline);
// The UIDs of one "* SEARCH" line; none for any other line or a word that is no UID.
std::optional<std::vector<std::uint64_t>> search_uids(std::string_view line);

// A line's read failure as the person reads it, or "" when the deadline passed (each caller
// says its own limit).
std::string line_read_failure(const LineStream::ReadFailure& failure, std::size_t limit);

}  // namespace qv::channels::email
