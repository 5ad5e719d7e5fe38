/*
 * Turns pasted key texts into secp256k1 keys, and builds, signs, verifies and encrypts Nostr
 * content with them. A key text goes through bech32 or hex decoding and a range check into a
 * `SecretKey`, from which the x-only public key is derived. Signing hashes the event's fields with
 * `nostr_event_id` and signs that digest; verification recomputes the digest from the received
 * fields before it looks at the signature. For direct messages `nostr_shared_key` comes first, and
 * its result feeds `nip04_encrypt` and `nip04_decrypt`. The one object shared between calls is the
 * curve context, made on first use.
 */
#include "app/channels/nostr/nostr.h"

#include <openssl/sha.h>
#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/wxcrypt.h"
#include "app/core/base64.h"
#include "app/core/code_points.h"
#include "app/core/hex.h"
#include "app/core/random.h"
#include "app/core/utf8.h"

namespace qv::channels::nostr {

namespace {

// A character's position is its five-bit value: 'q' is 0 and 'l' is 31. Decoding searches this
// text and `nostr_npub` indexes it, so the order must not change.
constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kMaxRelays = 12;

// One context for the process, randomised once against side channels; the library allows
// concurrent use of a context that is no longer changed.
const secp256k1_context* curve() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // randomising is finished before another thread can see the context. It is kept until the
  // process ends.
  static const secp256k1_context* const context = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const std::string seed = random_bytes(32);
    // Best effort: an unrandomised context is still correct.
    [[maybe_unused]] const int randomised =
        secp256k1_context_randomize(made, reinterpret_cast<const unsigned char*>(seed.data()));
    return made;
  }();
  return context;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// An empty text passes, so callers test for 64 characters first.
bool is_hex_digits(std::string_view text) {
  for (char c : text)
    if (hex_digit_value(c) < 0) return false;
  return true;
}

// Reads 32 bytes whatever the length of `bytes`; each caller checks the size beforehand.
std::array<std::uint8_t, 32> to_array(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

bool in_range(const std::array<std::uint8_t, 32>& bytes) {
  // Constant time in the key's bits: zero and every value from the group order on are refused.
  return secp256k1_ec_seckey_verify(curve(), bytes.data()) == 1;
}

// The key pair of a key already in range.
std::optional<secp256k1_keypair> keypair_of(const SecretKey& key) {
  secp256k1_keypair pair;
  if (!secp256k1_keypair_create(curve(), &pair, key.bytes().data())) return std::nullopt;
  return pair;
}

// The parity output is passed as null because BIP-340 keys imply the even y, so the x coordinate
// alone identifies the key.
std::optional<std::string> xonly_hex(const secp256k1_keypair& pair) {
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_keypair_xonly_pub(curve(), &xonly, nullptr, &pair)) return std::nullopt;
  unsigned char raw[32];
  secp256k1_xonly_pubkey_serialize(curve(), raw, &xonly);
  return to_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Splits at commas and at Unicode white space; empty pieces are dropped.
std::vector<std::string> split_relay_text(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    const CodePoint c = code_point_at(text, i);
    // In "a, b" the comma stores "a" and the space then finds an empty piece and stores nothing,
    // so a comma followed by a space counts as one separator.
    if (c.value == ',' || is_unicode_space(c.value)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is emptied before the next piece is
      // collected.
      piece.clear();
    } else {
      piece.append(text.substr(i, c.size));
    }
    i += c.size;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// The x coordinate alone: NIP-04 uses it as the AES key as it is.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  // Without this callback `secp256k1_ecdh` would hash the point with SHA-256 and give a key that
  // other NIP-04 clients do not share. The y coordinate is ignored, and returning 1 reports
  // success to the library.
  std::memcpy(output, x32, 32);
  return 1;
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// `plain` must already be padded to a multiple of 16 bytes: the cipher's own padding is switched
// off, so a partial block makes the final step fail. `iv` must hold 16 bytes, since only its
// pointer reaches OpenSSL.
Result<std::string> aes_cbc_encrypt(const NostrSharedKey& key, std::string_view iv, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) return fail("Could not encrypt the Nostr message.");
  std::string out(plain.size() + 16, '\0');
  int written = 0, tail = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_EncryptUpdate(context.get(), to, &written, in, static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), to + written, &tail) != 1)
    return fail("Could not encrypt the Nostr message.");
  // `written` and `tail` count what OpenSSL really produced; the buffer was made one block larger
  // than the input.
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

// `explicit_bzero` is used because a compiler may drop an ordinary memset on an object that is
// about to disappear. Each copy of a key wipes its own bytes.
SecretKey::~SecretKey() { explicit_bzero(bytes_.data(), bytes_.size()); }

// The lookup knows lower-case letters only, so `bech32_decode` lowers the text before calling it.
std::optional<std::vector<std::uint8_t>> bech32_decode_chars(std::string_view text) {
  std::vector<std::uint8_t> values;
  values.reserve(text.size());
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    values.push_back(static_cast<std::uint8_t>(at));
  }
  return values;
}

// For "nsec" the result is 3 3 3 3 0 14 19 5 3: 'n' is 0x6e, whose high three bits are 3 and low
// five bits are 14. The checksum covers the prefix through this list, so an nsec text relabelled
// as npub does not pass.
std::vector<std::uint8_t> bech32_hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

// Keeps a 30-bit remainder. Each step pushes out the top five bits, shifts in one value, and XORs
// in a generator for every pushed-out bit that was set. Values must be below 32. Starting from 1
// rather than 0 makes leading zeros count: an empty list gives 1, while a single 0 gives 32.
std::uint32_t bech32_polymod(std::span<const std::uint8_t> values) {
  constexpr std::uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t check = 1;
  for (std::uint8_t value : values) {
    const std::uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) check ^= kGenerator[i];
  }
  return check;
}

std::optional<Bech32> bech32_decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  // Either case is allowed but not a mixture, so this test has to run on the text as written,
  // before it is lowered.
  if (lower && upper) return std::nullopt;
  const std::string lowered = ascii_lowered(text);
  // The prefix may itself contain '1' but the data alphabet does not, so the last '1' is the
  // separator.
  const auto split = lowered.rfind('1');
  // Refuses a missing separator, an empty prefix, and a data part too short for the six checksum
  // characters. The `resize` further down relies on that minimum.
  if (split == std::string::npos || split == 0 || lowered.size() - split - 1 < 6) return std::nullopt;
  Bech32 out{lowered.substr(0, split), {}};
  auto values = bech32_decode_chars(std::string_view(lowered).substr(split + 1));
  if (!values) return std::nullopt;
  std::vector<std::uint8_t> checked = bech32_hrp_expand(out.hrp);
  checked.insert(checked.end(), values->begin(), values->end());
  // The remainder 1 belongs to plain bech32; a bech32m checksum leaves another constant and is
  // refused.
  if (bech32_polymod(checked) != 1) return std::nullopt;
  // The checksum has done its work and must not be regrouped into the data.
  values->resize(values->size() - 6);
  // Regroups five-bit values into bytes, high bits first. `bits` counts the bits not yet given
  // out, and the accumulator is never masked: old bits move up and fall off the unsigned value
  // without affecting the low ones that are read. A 32-byte key takes 52 characters, which is 260
  // bits, so 4 bits remain at the end.
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::uint8_t value : *values) {
    accumulator = (accumulator << 5) | value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // Five or more bits left over would mean a surplus character. The remaining padding bits must be
  // zero, so that one byte string has just one accepted spelling.
  if (bits >= 5 || (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<NostrKeys> nostr_private_key(std::string_view text) {
  const std::string trimmed = trim(text);
  const std::string lowered = ascii_lowered(trimmed);
  std::string bytes;
  // The prefix is recognised in either letter case, but the decoder gets the text as typed so that
  // it can still refuse mixed case.
  if (lowered.starts_with("nsec1")) {
    auto decoded = bech32_decode(trimmed);
    if (!decoded || decoded->hrp != "nsec" || decoded->data.size() != 32)
      return fail("This nsec private key is not valid. Paste it again.");
    // Swapping takes over the decoded buffer instead of copying it, so the wipe below clears those
    // same bytes.
    bytes.swap(decoded->data);
  } else if (trimmed.size() == 64 && is_hex_digits(trimmed)) {
    auto decoded = from_hex(trimmed);
    if (!decoded) return fail("This private key is not valid hex.");
    bytes.swap(*decoded);
  } else if (lowered.starts_with("npub1")) {
    // Pasting the public half is refused with a message of its own, ahead of the general one about
    // the format.
    return fail("That is a public key (npub). Paste the private key (nsec1…).");
  } else {
    return fail("Paste the private key as nsec1… or 64 hex characters.");
  }
  // Both accepted branches leave exactly 32 bytes, which `to_array` needs. From here the
  // `SecretKey` holds the secret and the temporary string is cleared.
  SecretKey key(to_array(bytes));
  explicit_bzero(bytes.data(), bytes.size());
  if (!in_range(key.bytes())) return fail("This private key is out of range for secp256k1.");
  auto pair = keypair_of(key);
  // Deriving the public key here keeps the two halves of `NostrKeys` matched, which
  // `nostr_sign_event` depends on.
  auto public_hex = pair ? xonly_hex(*pair) : std::nullopt;
  if (!public_hex) return fail("This private key is out of range for secp256k1.");
  return NostrKeys{key, std::move(*public_hex)};
}

Result<std::vector<std::string>> nostr_relays(const ChannelSettings& settings) {
  const auto text = config_text(settings, "relays");
  if (!text) return std::vector<std::string>(kDefaultNostrRelays.begin(), kDefaultNostrRelays.end());
  std::vector<std::string> relays;
  for (std::string piece : split_relay_text(*text)) {
    while (!piece.empty() && piece.back() == '/') piece.pop_back();
    const std::size_t prefix = piece.starts_with("wss://") ? 6 : piece.starts_with("ws://") ? 5 : 0;
    if (prefix == 0 || piece.size() == prefix)
      return fail(fmt::format("{} is not a relay address. Relays start with wss://.", piece));
    // Repeats are skipped while the first occurrence keeps its place, so the limit below counts
    // distinct relays.
    if (std::find(relays.begin(), relays.end(), piece) == relays.end()) relays.push_back(std::move(piece));
  }
  // Reached with no relays when the setting holds separators only, such as ",".
  if (relays.empty()) return fail("Enter at least one relay, or leave Relays empty for the defaults.");
  if (relays.size() > kMaxRelays) return fail(fmt::format("Use at most {} relays.", kMaxRelays));
  return relays;
}

// Differs from `nostr_private_key` in checking the length once, after both branches, so hex of the
// wrong length is told about the 32 bytes rather than the format. It returns the secret alone;
// `buzz_public_key_hex` derives the public key when asked.
Result<SecretKey> buzz_private_key(std::string_view text) {
  const auto refuse = [](std::string_view detail) {
    return fail(fmt::format("Buzz cannot use this private key. {}", detail));
  };
  const std::string trimmed = trim(text);
  std::string bytes;
  if (ascii_lowered(trimmed).starts_with("nsec1")) {
    auto decoded = bech32_decode(trimmed);
    if (!decoded || decoded->hrp != "nsec") return refuse("The nsec key is not valid.");
    bytes.swap(decoded->data);
  } else {
    auto decoded = from_hex(trimmed);
    if (!decoded) return refuse("Paste an nsec1… key or 64 hex characters.");
    bytes.swap(*decoded);
  }
  // Must stay ahead of `to_array`, which copies 32 bytes without looking at the size.
  if (bytes.size() != 32) return refuse("A Nostr private key is 32 bytes.");
  SecretKey key(to_array(bytes));
  explicit_bzero(bytes.data(), bytes.size());
  if (!in_range(key.bytes())) return refuse("The key is outside the secp256k1 range.");
  return key;
}

Result<std::string> buzz_public_key_hex(const SecretKey& key) {
  auto pair = keypair_of(key);
  auto public_hex = pair ? xonly_hex(*pair) : std::nullopt;
  if (!public_hex) return fail("Buzz cannot use this private key.");
  return std::move(*public_hex);
}

std::array<std::uint8_t, 32> nostr_event_id(std::string_view pubkey, std::uint64_t created_at, std::uint64_t kind,
                                            const OrderedJson& tags, std::string_view content) {
  // nlohmann's compact form is NIP-01's: the two-character escapes, \u00xx for the other
  // control characters, everything else (non-ASCII, '/') as it is.
  OrderedJson form = OrderedJson::array();
  // The leading 0 and the order of the fields are part of the hashed form; changing either gives
  // ids that other clients reject.
  form.push_back(0);
  form.push_back(pubkey);
  form.push_back(created_at);
  form.push_back(kind);
  form.push_back(tags);
  form.push_back(content);
  // Indent -1 gives the compact form, and `false` keeps non-ASCII text as UTF-8 instead of
  // escaping it. The `replace` handler substitutes U+FFFD for invalid UTF-8, where the default
  // handler would throw.
  const std::string text = form.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

Result<OrderedJson> buzz_sign_event(const SecretKey& key, std::uint64_t kind, const OrderedJson& tags,
                                    std::string_view content, std::uint64_t created_at) {
  // The public key is derived from the secret on each call, so the event's `pubkey` cannot
  // disagree with the key that signs.
  auto pair = keypair_of(key);
  auto public_hex = pair ? xonly_hex(*pair) : std::nullopt;
  if (!public_hex) return fail("Buzz cannot use this private key.");
  const auto id = nostr_event_id(*public_hex, created_at, kind, tags, content);
  const std::string aux = random_bytes(32);
  if (aux.size() < 32) return fail("Randomness unavailable.");
  unsigned char signature[64];
  // The signature covers the 32 raw bytes of the id, not its hex text.
  if (!secp256k1_schnorrsig_sign32(curve(), signature, id.data(), &*pair,
                                   reinterpret_cast<const unsigned char*>(aux.data())))
    return fail("Buzz event signing failed.");
  explicit_bzero(&*pair, sizeof *pair);
  OrderedJson event = OrderedJson::object();
  event["id"] = to_hex(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  event["pubkey"] = std::move(*public_hex);
  event["created_at"] = created_at;
  event["kind"] = kind;
  event["tags"] = tags;
  event["content"] = content;
  event["sig"] = to_hex(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));
  return event;
}

bool buzz_verify_event(const OrderedJson& event) {
  if (!event.is_object()) return false;
  const auto field = [&event](const char* key) -> const OrderedJson* {
    const auto at = event.find(key);
    return at == event.end() ? nullptr : &*at;
  };
  const OrderedJson* pubkey = field("pubkey");
  const OrderedJson* id = field("id");
  const OrderedJson* created_at = field("created_at");
  const OrderedJson* kind = field("kind");
  const OrderedJson* tags = field("tags");
  const OrderedJson* content = field("content");
  const OrderedJson* sig = field("sig");
  // The types are settled before any `get_ref`, which throws on a mismatch. Negative and
  // fractional numbers are refused, because the digest is computed from unsigned 64-bit values.
  if (!pubkey || !pubkey->is_string() || !id || !id->is_string() || !created_at ||
      !created_at->is_number_unsigned() || !kind || !kind->is_number_unsigned() || !tags || !content ||
      !content->is_string())
    return false;
  const auto id_bytes = from_hex(id->get_ref<const std::string&>());
  if (!id_bytes) return false;
  const std::string& pubkey_text = pubkey->get_ref<const std::string&>();
  // The public key enters the digest as the text received, so its letter case affects the id.
  const auto digest = nostr_event_id(pubkey_text, created_at->get<std::uint64_t>(), kind->get<std::uint64_t>(), *tags,
                                     content->get_ref<const std::string&>());
  // The claimed id must equal the recomputed one. This comparison costs less than the curve work
  // and ends the check early for an altered event.
  if (id_bytes->size() != digest.size() || std::memcmp(id_bytes->data(), digest.data(), digest.size()) != 0)
    return false;
  const auto key_bytes = from_hex(pubkey_text);
  secp256k1_xonly_pubkey key;
  // Parsing also fails when the 32 bytes are not the x coordinate of a curve point.
  if (!key_bytes || key_bytes->size() != 32 ||
      !secp256k1_xonly_pubkey_parse(curve(), &key, reinterpret_cast<const unsigned char*>(key_bytes->data())))
    return false;
  if (!sig || !sig->is_string()) return false;
  const auto sig_bytes = from_hex(sig->get_ref<const std::string&>());
  if (!sig_bytes || sig_bytes->size() != 64) return false;
  // Verified against the recomputed digest, which ties the signature to every field that was
  // hashed.
  return secp256k1_schnorrsig_verify(curve(), reinterpret_cast<const unsigned char*>(sig_bytes->data()),
                                     digest.data(), digest.size(), &key) == 1;
}

Result<std::string> nostr_public_key(std::string_view text) {
  const std::string trimmed = trim(text);
  // Both accepted spellings end as the same lower-case hex, so one recipient gives one chat key
  // however it was typed.
  if (ascii_lowered(trimmed).starts_with("npub1")) {
    auto decoded = bech32_decode(trimmed);
    if (!decoded || decoded->hrp != "npub" || decoded->data.size() != 32) return fail("This npub is not valid.");
    return to_hex(decoded->data);
  }
  if (trimmed.size() == 64 && is_hex_digits(trimmed)) return ascii_lowered(trimmed);
  return fail("A Nostr recipient is an npub1… or 64 hex characters.");
}

std::string nostr_npub(std::string_view public_hex) {
  const auto bytes = from_hex(public_hex);
  if (!bytes) return std::string(public_hex);
  std::vector<std::uint8_t> values;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (unsigned char byte : *bytes) {
    accumulator = (accumulator << 8) | byte;
    bits += 8;
    // Each byte releases one or two five-bit values: the first byte gives one and leaves 3 bits,
    // the second makes that 11, gives two and leaves 1.
    while (bits >= 5) {
      bits -= 5;
      values.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 31));
    }
  }
  // A 32-byte key is 51 full values and one spare bit; four zero bits fill it up to the 52nd
  // value, the padding `bech32_decode` expects.
  if (bits > 0) values.push_back(static_cast<std::uint8_t>((accumulator << (5 - bits)) & 31));
  std::vector<std::uint8_t> checked = bech32_hrp_expand("npub");
  checked.insert(checked.end(), values.begin(), values.end());
  // Six zeros hold the checksum's place while the remainder is computed. The XOR with 1 then makes
  // the finished text leave the remainder 1 that decoding tests for.
  checked.insert(checked.end(), 6, 0);
  const std::uint32_t checksum = bech32_polymod(checked) ^ 1;
  std::string out = "npub1";
  for (std::uint8_t value : values) out.push_back(kAlphabet[value]);
  // The 30-bit checksum is written from the top: i = 5 takes bits 25 to 29 and i = 0 the lowest
  // five. A 32-byte key gives 5 + 52 + 6 = 63 characters in all.
  for (int i = 5; i >= 0; --i) out.push_back(kAlphabet[(checksum >> (5 * i)) & 31]);
  return out;
}

std::optional<NostrSharedKey> nostr_shared_key(const NostrKeys& keys, std::string_view peer_hex) {
  const auto peer = from_hex(peer_hex);
  if (!peer || peer->size() != 32) return std::nullopt;
  unsigned char compressed[33];
  // The prefix 0x02 selects the point with even y. The choice does not affect the result, because
  // negating a point changes only its y coordinate and the shared key is an x coordinate. Both
  // sides therefore reach the same key.
  compressed[0] = 0x02;
  std::memcpy(compressed + 1, peer->data(), 32);
  secp256k1_pubkey point;
  // Fails when the peer's x has no point on the curve; `nostr_public_key` lets such a key through.
  if (!secp256k1_ec_pubkey_parse(curve(), &point, compressed, sizeof compressed)) return std::nullopt;
  NostrSharedKey shared{};
  if (!secp256k1_ecdh(curve(), shared.data(), &point, keys.secret.bytes().data(), &copy_x, nullptr))
    return std::nullopt;
  return shared;
}

Result<std::string> nip04_encrypt(std::string_view text, const NostrSharedKey& key) {
  const std::string iv = random_bytes(16);
  if (iv.size() != 16) return fail("Randomness unavailable.");
  std::string padded(text);
  // The padding is 1 to 16 bytes, each holding the count: a 5-byte text gets eleven bytes of 11,
  // and a 16-byte text gets a whole extra block of 16. Because something is always added, removing
  // it is unambiguous.
  const std::size_t pad = 16 - padded.size() % 16;
  padded.append(pad, static_cast<char>(pad));
  auto sealed = aes_cbc_encrypt(key, iv, padded);
  if (!sealed) return std::move(sealed).error();
  return fmt::format("{}?iv={}", base64_encode(*sealed), base64_encode(iv));
}

std::optional<std::string> nip04_decrypt(std::string_view content, const NostrSharedKey& key) {
  // '?' is not a base64 character, so the first marker cannot lie inside the ciphertext.
  const auto marker = content.find("?iv=");
  if (marker == std::string_view::npos) return std::nullopt;
  const auto iv = base64_decode_any(content.substr(marker + 4));
  const auto sealed = base64_decode_any(content.substr(0, marker));
  if (!iv || iv->size() != 16 || !sealed) return std::nullopt;
  auto opened = aes_cbc_decrypt(as_chars(key), *iv, *sealed);
  if (!opened) return std::nullopt;
  // The decrypted bytes still carry the padding that `nip04_encrypt` added. A wrong key can
  // surface here as broken padding or as bytes that are not UTF-8, and both give none.
  auto text = pkcs7_unpad(*opened, 16);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

Result<OrderedJson> nostr_sign_event(const NostrKeys& keys, std::uint64_t kind, const OrderedJson& tags,
                                     std::string_view content, std::uint64_t created_at) {
  // Here the time comes before the kind, the reverse of this function's own order. Both are
  // `std::uint64_t`, so exchanging them would compile and quietly change the id.
  const auto id = nostr_event_id(keys.public_hex, created_at, kind, tags, content);
  const std::string aux = random_bytes(32);
  // Has to precede `to_array`, which reads 32 bytes regardless.
  if (aux.size() != 32) return fail("Randomness unavailable.");
  auto signature = bip340_sign(keys.secret, id, to_array(aux));
  if (!signature) return fail("Could not sign the Nostr event.");
  OrderedJson event = OrderedJson::object();
  event["id"] = to_hex(as_chars(id));
  event["pubkey"] = keys.public_hex;
  event["created_at"] = created_at;
  event["kind"] = kind;
  event["tags"] = tags;
  event["content"] = content;
  event["sig"] = std::move(*signature);
  return event;
}

std::optional<std::string> bip340_sign(const SecretKey& key, const std::array<std::uint8_t, 32>& message,
                                       const std::array<std::uint8_t, 32>& aux) {
  auto pair = keypair_of(key);
  if (!pair) return std::nullopt;
  unsigned char signature[64];
  const bool signed_ok = secp256k1_schnorrsig_sign32(curve(), signature, message.data(), &*pair, aux.data());
  // The pair contains a copy of the secret, so it is cleared before the outcome is examined, on
  // success and failure alike.
  explicit_bzero(&*pair, sizeof *pair);
  if (!signed_ok) return std::nullopt;
  return to_hex(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));
}

// Malformed hex, wrong lengths and an x that is off the curve all give false, the same answer as a
// signature that does not match.
bool bip340_verify(std::string_view public_hex, const std::array<std::uint8_t, 32>& message, std::string_view sig_hex) {
  const auto key_bytes = from_hex(public_hex);
  secp256k1_xonly_pubkey key;
  if (!key_bytes || key_bytes->size() != 32 ||
      !secp256k1_xonly_pubkey_parse(curve(), &key, reinterpret_cast<const unsigned char*>(key_bytes->data())))
    return false;
  const auto sig_bytes = from_hex(sig_hex);
  // The library reads 64 bytes from a bare pointer, so the length must be settled first.
  if (!sig_bytes || sig_bytes->size() != 64) return false;
  return secp256k1_schnorrsig_verify(curve(), reinterpret_cast<const unsigned char*>(sig_bytes->data()), message.data(),
                                     message.size(), &key) == 1;
}

}  // namespace qv::channels::nostr
