#pragma once
// Nostr identities and events, shared by the Nostr and Buzz connections: NIP-19 bech32 texts
// (BIP-173), secp256k1 key pairs with BIP-340 x-only public keys and Schnorr signatures,
// NIP-01 event ids, and NIP-04 direct-message contents. Pure computation apart from the random
// source used for signing and for each content's IV.
//
// Thread safety: every function may be called from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/channels/secrets.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::nostr {

// A secret scalar of secp256k1 (1 <= k < n); wiped when dropped.
class SecretKey {
 public:
  explicit SecretKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  ~SecretKey();
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

struct NostrKeys {
  SecretKey secret;
  std::string public_hex;  // the x-only public key, 64 lower-case hex digits
};

// BIP-173 pieces. `bech32_decode_chars` maps each character to its alphabet position (none when
// one is outside the alphabet); `bech32_hrp_expand` gives the high three bits of each character,
// a 0, then the low five bits of each; `bech32_polymod` is 1 over a list that ends in a valid
// checksum.
std::optional<std::vector<std::uint8_t>> bech32_decode_chars(std::string_view text);
std::vector<std::uint8_t> bech32_hrp_expand(std::string_view hrp);
std::uint32_t bech32_polymod(std::span<const std::uint8_t> values);

struct Bech32 {
  std::string hrp;  // lower case
  std::string data;
};
// A bech32 text in one letter case, split at its last '1', its checksum checked and its data
// regrouped into bytes; none otherwise.
std::optional<Bech32> bech32_decode(std::string_view text);

// The `private_key` secret of a Nostr connection: "nsec1…" or 64 hex digits.
Result<NostrKeys> nostr_private_key(std::string_view text);

// Public relays used when a Nostr connection names none.
inline constexpr std::array<std::string_view, 2> kDefaultNostrRelays = {"wss://relay.damus.io", "wss://nos.lol"};
// The `relays` setting: 1 to 12 ws:// or wss:// addresses, in the order written.
Result<std::vector<std::string>> nostr_relays(const ChannelSettings& settings);

// The bot key of a Buzz connection; every failure begins "Buzz cannot use this private key.".
Result<SecretKey> buzz_private_key(std::string_view text);
Result<std::string> buzz_public_key_hex(const SecretKey& key);

// SHA-256 of the compact NIP-01 form [0, pubkey, created_at, kind, tags, content].
std::array<std::uint8_t, 32> nostr_event_id(std::string_view pubkey, std::uint64_t created_at, std::uint64_t kind,
                                            const OrderedJson& tags, std::string_view content);
// The event {id, pubkey, created_at, kind, tags, content, sig}, signed with fresh auxiliary
// randomness.
Result<OrderedJson> buzz_sign_event(const SecretKey& key, std::uint64_t kind, const OrderedJson& tags,
                                    std::string_view content, std::uint64_t created_at);
// True for a well-formed event whose id matches its fields and whose signature verifies.
bool buzz_verify_event(const OrderedJson& event);

// BIP-340 over a 32-byte message: the 64-byte signature as lower-case hex (none when the key
// cannot sign), and its verification under an x-only public key in hex.
std::optional<std::string> bip340_sign(const SecretKey& key, const std::array<std::uint8_t, 32>& message,
                                       const std::array<std::uint8_t, 32>& aux);
bool bip340_verify(std::string_view public_hex, const std::array<std::uint8_t, 32>& message, std::string_view sig_hex);

// A recipient (a chat key): "npub1…" or 64 hex digits, as 64 lower-case hex digits. The key is
// not checked against the curve here; `nostr_shared_key` does that.
Result<std::string> nostr_public_key(std::string_view text);
// The "npub1…" text of a hex public key; a text that is not hex comes back unchanged.
std::string nostr_npub(std::string_view public_hex);

// The NIP-04 key with a peer: the x coordinate of secret·P, P the even-y point of the peer's
// x-only key (not hashed). None when the peer's key is not 32 bytes of a curve point.
using NostrSharedKey = std::array<std::uint8_t, 32>;
std::optional<NostrSharedKey> nostr_shared_key(const NostrKeys& keys, std::string_view peer_hex);
// "{base64 ciphertext}?iv={base64 iv}": AES-256-CBC with PKCS#7 under a fresh random IV.
Result<std::string> nip04_encrypt(std::string_view text, const NostrSharedKey& key);
// The UTF-8 text of a NIP-04 content, or none when any step fails.
std::optional<std::string> nip04_decrypt(std::string_view content, const NostrSharedKey& key);

// The event {id, pubkey, created_at, kind, tags, content, sig} of the keys, signed with fresh
// auxiliary randomness.
Result<OrderedJson> nostr_sign_event(const NostrKeys& keys, std::uint64_t kind, const OrderedJson& tags,
                                     std::string_view content, std::uint64_t created_at);

}  // namespace qv::channels::nostr
