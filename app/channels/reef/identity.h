#pragma once
// What every Reef call stands on: the relay and handle settings, the connection's identity
// (an Ed25519 signing seed and an X25519 secret, kept whole as the `_session` secret), the
// strict text encodings, canonical JSON, the safety number, and the one request routine
// through which every relay call goes, signed for the handle when asked.
//
// Thread safety: everything here may be called from any task. The only shared state is the
// adapter's last request timestamp, which only grows and is taken atomically.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::reef {

// Starts every sentence of an identity the relay will not take again; the runtime stops then.
inline constexpr std::string_view kReefBadIdentity = "Reef cannot use this identity.";
inline constexpr std::string_view kReefDamagedKey = "The Reef signing key is damaged.";

struct ReefKeys {
  std::optional<std::uint64_t> epoch;
  std::string relay;
  std::string handle;
  std::array<unsigned char, 32> signing{};
  std::array<unsigned char, 32> encryption{};
};

// The timestamps of signed requests, strictly increasing: now, or one past the last one
// issued when that is not below. The adapter keeps one for all its connections.
class ReefTimestamps {
 public:
  std::uint64_t next(std::uint64_t now);

 private:
  std::atomic<std::uint64_t> last_{0};
};

// The context of every relay call.
struct ReefRelay {
  ReefKeys keys;
  std::string base;  // the relay base URL
  // The adapter's in a running program; a context made alone counts on its own.
  std::shared_ptr<ReefTimestamps> timestamps = std::make_shared<ReefTimestamps>();
};

struct ReefRequestError {
  std::uint16_t status = 0;  // 0: no answer arrived
  std::string code;
};

Result<std::string> reef_relay_url(const ChannelSettings& settings);
Result<std::string> reef_handle(const ChannelSettings& settings);

// None when the text is not an identity this program wrote.
std::optional<ReefKeys> reef_keys(std::string_view json_text);
Result<ReefKeys> reef_new_keys(std::string relay, std::string handle);
std::string reef_keys_json(const ReefKeys& keys);

Result<std::string> reef_signing_public(const ReefKeys& keys);
std::string reef_encryption_public(const ReefKeys& keys);
// The 64-byte Ed25519 signature of `bytes`.
Result<std::string> reef_sign(const ReefKeys& keys, std::string_view bytes);
// Whether `signature` is `public_key`'s (32 raw bytes) over `bytes`.
bool reef_verify(std::string_view public_key, std::string_view bytes, std::string_view signature);
// The X25519 public key of a 32-byte secret (clamped as RFC 7748 says).
std::string x25519_public_of(std::string_view secret);

// "{handle}#{epoch}", none while the epoch is absent.
std::optional<std::string> reef_key_id(const ReefKeys& keys);
std::optional<std::pair<std::string, std::uint64_t>> reef_parse_key_id(std::string_view text);
bool reef_handle_valid(std::string_view text);
bool is_ulid(std::string_view text);

std::string reef_safety_number(std::string_view ed25519_pub, std::string_view x25519_pub);
// Members sorted by the bytes of their keys, no white space anywhere.
std::string canonical_json(const OrderedJson& value);

std::optional<std::string> decode_b64url_strict(std::string_view text);
std::optional<std::string> decode_b64_strict(std::string_view text);
std::optional<std::array<unsigned char, 32>> key_bytes32(std::string_view bytes);
std::string reef_sha256_hex(std::string_view bytes);

// The x-reef-sig of one request: the signature of the canonical {bodySha256, method, path, ts}.
Result<std::string> reef_request_signature(const ReefKeys& keys, std::string_view method, std::string_view path,
                                           std::string_view body, std::uint64_t ts);

using ReefAnswer = std::variant<OrderedJson, ReefRequestError>;
// One HTTP call to the relay: the answer's JSON (null when empty or not JSON) for a 2xx.
Task<ReefAnswer> reef_request(ReefRelay relay, std::string method, std::string path, std::optional<OrderedJson> body,
                              std::optional<std::string> bearer, bool sign, std::uint64_t now);
// Signed, without bearer; a 401 says the relay no longer takes this handle's key (which never
// stands for what was sent). A failure carries the relay's HTTP status.
Task<Result<OrderedJson, SendError>> reef_signed_call(ReefRelay relay, std::string method, std::string path,
                                                      std::optional<OrderedJson> body, std::uint64_t now);
std::string reef_error_text(const ReefRequestError& error);

// The settings check on save: the handle, the relay address, the relay reached at
// /v1/handles, and an Email or a Sign-in token to register with.
Task<Result<void>> check_reef_settings(ChannelSettings settings);

}  // namespace qv::channels::reef
