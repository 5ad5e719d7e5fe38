/*
 * Seals and opens Reef mail. reef_seal encrypts an inner message under a key derived from a
 * one-time X25519 key and the friend's pinned key, then signs the canonical JSON of the envelope;
 * reef_open_envelope goes the other way, checking form, signature, sender epoch, recipient and
 * time before it decrypts. Both derive the AES key through reef_derive_key and need canonical_json
 * to give the same bytes, so a change to either, or to the set of fields, affects both directions.
 */
#include "app/channels/reef/envelope.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "app/core/base64.h"
#include "app/core/random.h"
#include "app/platform/crypto.h"

namespace qv::channels::reef {

namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kNoSecret = "A Reef key exchange produced no secret.";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string hmac(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(), mac, &size);
  return std::string(reinterpret_cast<const char*>(mac), size);
}

// The X25519 value of a secret and a public key; empty when the library refuses them (it
// refuses an all-zero result too).
std::string x25519_shared(std::string_view secret, std::string_view public_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_of(secret), secret.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes_of(public_key), public_key.size()));
  if (!own || !peer) return {};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return {};
  std::string shared(32, '\0');
  std::size_t size = shared.size();
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &size) != 1 || size != 32) return {};
  return shared;
}

bool has_string(const OrderedJson& object, const char* name) {
  return object.contains(name) && object[name].is_string();
}

bool optional_mail_id(const OrderedJson& object, const char* name) {
  if (!object.contains(name)) return true;
  return object[name].is_string() && is_ulid(object[name].get<std::string>());
}

}  // namespace

// Packs 48 bits of time above 80 random bits, then writes the number as 26 digits of 5 bits, from
// the right. With unix_ms 1 and ten zero bytes the value is 2^80, and as 80 / 5 = 16 the text is
// nine zeros, a 1 and sixteen zeros. Time fills the first ten digits, so ids sort by time as plain
// text.
std::string reef_mail_id_at(std::uint64_t unix_ms, std::string_view random10) {
  unsigned __int128 value = static_cast<unsigned __int128>(unix_ms & 0xFFFFFFFFFFFFull) << 80;
  // The first random byte lands highest; bytes beyond ten are ignored and missing ones stay zero.
  for (std::size_t i = 0; i < 10 && i < random10.size(); ++i)
    value |= static_cast<unsigned __int128>(static_cast<unsigned char>(random10[i])) << (8 * (9 - i));
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kCrockford[static_cast<std::size_t>(value & 31)];
    value >>= 5;
  }
  return out;
}

std::string reef_new_mail_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return reef_mail_id_at(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), random_bytes(10));
}

Result<std::string> reef_derive_key(std::string_view secret, std::string_view public_key) {
  const std::string shared = x25519_shared(secret, public_key);
  if (shared.size() != 32 || platform::secure_equal(shared, std::string(32, '\0'))) return fail(std::string(kNoSecret));
  // HKDF written out: the first HMAC extracts with a salt of 32 zero bytes, the second expands
  // with the label and the block counter 1. One SHA-256 block is the 32 bytes AES-256 needs, so no
  // second block follows.
  const std::string prk = hmac(std::string(32, '\0'), shared);
  return hmac(prk, std::string("reef-v1") + '\x01');
}

// text is required, replyTo and thread may be absent but must be ULIDs when present, and any other
// name makes the message invalid.
bool reef_inner_valid(const OrderedJson& value) {
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it.key() != "text" && it.key() != "replyTo" && it.key() != "thread") return false;
  return has_string(value, "text") && optional_mail_id(value, "replyTo") && optional_mail_id(value, "thread");
}

Result<OrderedJson> reef_seal(const ReefKeys& sender, std::string_view friend_handle, const ReefPin& pin,
                              const OrderedJson& inner, std::uint64_t ts) {
  const auto from = reef_key_id(sender);
  if (!from) return fail("This Reef handle is not registered yet.");
  const std::string plain = canonical_json(inner);
  if (plain.size() > kReefInnerMaxBytes) return fail("This Reef message is too long.");
  // A fresh private key for this one message. It is wiped on the refusal path and right after the
  // derivation, its last use; its public half travels in epk so that the receiver can derive the
  // same key.
  std::string one_time = random_bytes(32);
  if (one_time.size() != 32) return fail("Randomness unavailable.");
  const std::string epk = x25519_public_of(one_time);
  auto friend_key = decode_b64url_strict(pin.x25519);
  if (!friend_key || friend_key->size() != 32) {
    platform::cleanse(one_time);
    return fail("This friend's Reef key is damaged.");
  }
  auto key = reef_derive_key(one_time, *friend_key);
  platform::cleanse(one_time);
  if (!key) return std::move(key).error();
  const std::string nonce = random_bytes(12);
  auto sealed = platform::aes256gcm_seal(*key, nonce, plain);
  if (!sealed) return fail("Reef encryption failed.");
  OrderedJson envelope = OrderedJson::object();
  envelope["v"] = 1;
  envelope["id"] = reef_new_mail_id();
  envelope["from"] = *from;
  // The receiver compares this text with its own key id. A pin with epoch 3 for their-claw gives
  // "their-claw#3", and a receiver whose id differs refuses the mail as wrong_recipient.
  envelope["to"] = fmt::format("{}#{}", friend_handle, pin.epoch);
  envelope["ts"] = ts;
  envelope["epk"] = base64_encode(epk);
  envelope["n"] = base64_encode(nonce);
  envelope["ct"] = base64_encode(*sealed);
  // Signed before sig is added, so the signature covers the other eight fields; the opener erases
  // sig to get the same text.
  auto signature = reef_sign(sender, canonical_json(envelope));
  if (!signature) return std::move(signature).error();
  envelope["sig"] = base64_encode(*signature);
  return envelope;
}

ReefOpened reef_open_envelope(const ReefKeys& own, const ReefPin& pin, const OrderedJson& envelope, std::uint64_t now) {
  const ReefRefusal malformed{"malformed"};
  // A count of exactly nine, together with the name check below, means that no extra field can be
  // present.
  if (!envelope.is_object() || envelope.size() != 9) return malformed;
  for (const char* name : {"v", "id", "from", "to", "ts", "epk", "n", "ct", "sig"})
    if (!envelope.contains(name)) return malformed;
  if (!has_string(envelope, "id") || !has_string(envelope, "from") || !has_string(envelope, "to") ||
      !has_string(envelope, "sig") || !envelope["ts"].is_number_unsigned())
    return malformed;
  const std::string from = envelope["from"].get<std::string>();
  const std::string to = envelope["to"].get<std::string>();
  // The size limit comes before any decoding, so an oversized envelope costs no crypto.
  if (!is_ulid(envelope["id"].get<std::string>()) || from.size() > 80 || to.size() > 80 ||
      !envelope["ct"].is_string() || envelope["ct"].get<std::string>().size() > kReefCiphertextMaxChars)
    return malformed;
  const auto signature = decode_b64_strict(envelope["sig"].get<std::string>());
  if (!signature || signature->size() != 64) return ReefRefusal{"bad_signature"};
  const auto signer = decode_b64url_strict(pin.ed25519);
  if (!signer) return ReefRefusal{"not_pinned"};
  // Verified against the pinned key before version, recipient and time are judged, so those later
  // refusals are given only for mail signed with that key.
  OrderedJson unsigned_part = envelope;
  unsigned_part.erase("sig");
  if (!reef_verify(*signer, canonical_json(unsigned_part), *signature)) return ReefRefusal{"bad_signature"};
  if (!envelope["v"].is_number_integer() || envelope["v"].get<std::int64_t>() != 1) return malformed;
  const auto sender = reef_parse_key_id(from);
  if (!sender) return malformed;
  if (sender->second != pin.epoch) return ReefRefusal{"not_pinned"};
  const auto own_id = reef_key_id(own);
  if (!own_id || to != *own_id) return ReefRefusal{"wrong_recipient"};
  const std::uint64_t ts = envelope["ts"].get<std::uint64_t>();
  // Sums instead of differences, because an unsigned subtraction would wrap when ts is ahead of
  // now. With now at 3000000, a ts from 408000 to 3000300 passes.
  if (ts + 2592000 < now || now + 300 < ts) return ReefRefusal{"expired"};
  if (!has_string(envelope, "epk") || !has_string(envelope, "n")) return malformed;
  const auto epk = decode_b64_strict(envelope["epk"].get<std::string>());
  const auto nonce = decode_b64_strict(envelope["n"].get<std::string>());
  const auto ct = decode_b64_strict(envelope["ct"].get<std::string>());
  if (!epk || !nonce || !ct || epk->size() != 32 || nonce->size() != 12) return malformed;
  // The own long-term key and the sender's one-time public key give the same X25519 value that
  // reef_seal got from the opposite halves.
  const std::string secret(reinterpret_cast<const char*>(own.encryption.data()), own.encryption.size());
  auto key = reef_derive_key(secret, *epk);
  if (!key) return malformed;
  auto plain = platform::aes256gcm_open(*key, *nonce, *ct);
  // AES-GCM fails as a whole when key, nonce or ciphertext do not match, so nothing partly
  // decrypted goes further.
  if (!plain) return malformed;
  if (plain->size() > kReefInnerMaxBytes) return ReefRefusal{"too_large"};
  OrderedJson inner = parse_ordered_json_or_discarded(*plain);
  if (inner.is_discarded() || !reef_inner_valid(inner)) return malformed;
  return inner;
}

}  // namespace qv::channels::reef
