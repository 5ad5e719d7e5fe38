#pragma once
// Reef mail envelopes: one inner message {text, replyTo, thread} sealed for one key
// generation of a friend (X25519 with a one-time key, HKDF-SHA256 "reef-v1", AES-256-GCM)
// and signed with the sender's Ed25519 key; and the checks that open one against the
// sender's pinned keys, each refusal a short code.
//
// Thread safety: pure computation apart from the random source; safe from any task.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/channels/reef/identity.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::reef {

inline constexpr std::size_t kReefInnerMaxBytes = 32768;
inline constexpr std::size_t kReefCiphertextMaxChars = 44752;

// One pinned friend: the keys the relay reported when the friendship became active.
struct ReefPin {
  std::string ed25519;  // base64url
  std::string x25519;   // base64url
  std::uint64_t epoch = 0;
  bool operator==(const ReefPin&) const = default;
};

// A ULID of the wall clock's milliseconds and 80 random bits.
std::string reef_new_mail_id();
std::string reef_mail_id_at(std::uint64_t unix_ms, std::string_view random10);

// The AES key of a shared X25519 value, or the refusal of an all-zero one.
Result<std::string> reef_derive_key(std::string_view secret, std::string_view public_key);
bool reef_inner_valid(const OrderedJson& value);

Result<OrderedJson> reef_seal(const ReefKeys& sender, std::string_view friend_handle, const ReefPin& pin,
                              const OrderedJson& inner, std::uint64_t ts);
// The inner message, or one of "malformed", "not_pinned", "bad_signature",
// "wrong_recipient", "expired", "too_large".
struct ReefRefusal {
  std::string code;
};
using ReefOpened = std::variant<OrderedJson, ReefRefusal>;
ReefOpened reef_open_envelope(const ReefKeys& own, const ReefPin& pin, const OrderedJson& envelope, std::uint64_t now);

}  // namespace qv::channels::reef
