/*
 * Opens sealed WeChat and WeCom callbacks and keeps the list of message keys already taken.
 * `wx_crypto_settings` turns entered settings into a `WxCrypto`, whose decoded key serves
 * `wx_decrypt` as AES key and IV. `wx_decrypt` checks the signature first, then decodes, decrypts,
 * unpads and splits the plaintext, so an unsigned body stops before any AES work. `wx_xml_parse`
 * reads one field from a flat body and keeps no state. `wxcrypt_save_seen` alone touches shared
 * state, under one lock from load to save.
 */
#include "app/channels/common/wxcrypt.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/random.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/platform/crypto.h"

namespace qv::channels {

namespace {

// The standard alphabet maps to 0..63 ('a' is 26, '0' is 52); anything else, "=" included, gives
// -1, which the key decoder refuses.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Equal lengths first, then every byte, without stopping early.

// One lock for every WeChat and WeCom callback connection's seen list, kept in the channel state.
struct SeenListLock {
  // Shared by all connections, so a slow save for one makes the others wait.
  qv::Mutex mu;
};

std::string decode_entities(std::string value) {
  replace_every(value, "&lt;", "<");
  replace_every(value, "&gt;", ">");
  replace_every(value, "&quot;", "\"");
  replace_every(value, "&apos;", "'");
  // "&amp;" has to come last: "&amp;lt;" then ends as the text "&lt;", while decoding it first
  // would turn it into "<".
  replace_every(value, "&amp;", "&");
  return value;
}

}  // namespace

Result<std::string> decode_encoding_aes_key(std::string_view text) {
  const std::string key = trim(text);
  // The length check also bounds the writes below: 43 characters fill exactly 32 bytes, so
  // `filled` cannot run past the array.
  if (key.size() != 43) return fail(std::string(kBadEncodingAesKey));
  // 43 characters carry 258 bits: the 32 bytes, then two bits the padding drops.
  auto bytes = std::make_unique<std::array<char, 32>>();
  std::size_t filled = 0;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : key) {
    const int value = base64_value(c);
    if (value < 0) return fail(std::string(kBadEncodingAesKey));
    // Used bits are not masked off; they fall out of the top of the unsigned value, and at most 12
    // bits are pending at a time.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    // `held` runs 6, 12 to 4, 10 to 2, 8 to 0, so four characters give three bytes. The 43rd
    // character completes byte 32 and leaves two bits unused.
    if (held >= 8) {
      held -= 8;
      (*bytes)[filled++] = static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return std::string(bytes->data(), bytes->size());
}

Result<WxCrypto> wx_crypto_settings(std::string_view token, std::string_view aes_key, std::string_view receiver_id) {
  // Trimming comes before the empty checks, so a token or ID of blanks alone is refused too. The
  // key stays empty until it has decoded.
  WxCrypto crypto{trim(token), {}, trim(receiver_id)};
  if (crypto.token.empty()) return fail("Enter the Token.");
  if (crypto.receiver_id.empty()) return fail("Enter the account ID.");
  auto key = decode_encoding_aes_key(aes_key);
  if (!key) return std::move(key).error();
  crypto.key = std::move(*key);
  return crypto;
}

std::string wx_signature(std::vector<std::string> parts) {
  // Sorting makes the result independent of argument order; the list is taken by value because it
  // is reordered here. "b" and "a1" join as "a1b", with no separator.
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const auto& part : parts) joined += part;
  return platform::sha1_hex(joined);
}

bool wx_signature_matches(std::string_view received, std::string_view computed) {
  // Just the received side is normalised, so `computed` must already be lower-case hex, as
  // `wx_signature` returns it.
  return constant_time_equal(ascii_lower(trim(received)), computed);
}

Result<std::string> aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  if (data.empty() || data.size() % 16 != 0) return fail("AES input is not block aligned.");
  if (iv.size() != 16) return fail("AES IV must be 16 bytes.");
  if (key.size() != 16 && key.size() != 32) return fail("AES key must be 16 or 32 bytes.");
  return platform::aes_cbc_decrypt_blocks(key, iv, data);
}

std::optional<std::string> pkcs7_unpad(std::string_view data, std::size_t block) {
  if (data.empty()) return std::nullopt;
  // Read as unsigned, since a byte of 0x80 or more could otherwise turn into a huge count.
  const std::size_t n = static_cast<unsigned char>(data.back());
  // With a block of 32, counts 1 to 32 pass. 32 bytes ending in twelve 0x0C bytes leave 20; data
  // that is padding throughout leaves an empty string, not none.
  if (n < 1 || n > block || n > data.size()) return std::nullopt;
  for (std::size_t i = data.size() - n; i < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) != n) return std::nullopt;
  return std::string(data.substr(0, data.size() - n));
}

Result<std::string> wx_decrypt(const WxCrypto& crypto, std::string_view msg_signature, std::string_view timestamp,
                               std::string_view nonce, std::string_view ciphertext) {
  // The signature covers the base64 text as received, so it must be computed before decoding.
  const std::string expected =
      wx_signature({crypto.token, std::string(timestamp), std::string(nonce), std::string(ciphertext)});
  if (!wx_signature_matches(msg_signature, expected)) return fail("The callback signature is invalid.");
  auto sealed = base64_decode_any(ciphertext);
  if (!sealed) return fail("The callback payload is not base64.");
  const std::string_view key = crypto.key;
  auto opened = aes_cbc_decrypt(key, key.substr(0, 16), *sealed);
  if (!opened) return std::move(opened).error();
  // Padding here runs to 32 bytes although AES blocks are 16; unpadding with 16 would refuse
  // messages padded by 17 to 32 bytes.
  auto plain = pkcs7_unpad(*opened, 32);
  // `plain` is a copy of its own, so wiping the decrypted buffer after the unpadding leaves it
  // intact.
  platform::cleanse(*opened);
  if (!plain) return fail("The callback payload padding is invalid.");
  // The plaintext is 16 skipped bytes, a 4-byte length, the message, then the receiver id; 20
  // bytes is the least that holds the fixed part.
  if (plain->size() < 20) return fail("The callback payload is too short.");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>((*plain)[i])); };
  // Big-endian: the bytes 00 00 01 2C mean a message of 300 bytes.
  const std::uint64_t n = (byte(16) << 24) | (byte(17) << 16) | (byte(18) << 8) | byte(19);
  // Subtracting from the size, already known to be 20 or more, cannot wrap, and it guarantees that
  // both `substr` calls below stay in range.
  if (plain->size() - 20 < n) return fail("The callback payload length is invalid.");
  const std::string_view message = std::string_view(*plain).substr(20, n);
  // Everything behind the message must equal the receiver id, so extra trailing bytes fail as
  // well.
  if (!constant_time_equal(std::string_view(*plain).substr(20 + n), crypto.receiver_id))
    return fail("The callback was sealed for another account.");
  if (!is_valid_utf8(message)) return fail("The callback payload is not UTF-8.");
  return std::string(message);
}

std::optional<std::string> wx_xml_parse(std::string_view xml, std::string_view name) {
  const auto root = xml.find("<xml>");
  if (root == std::string_view::npos) return std::nullopt;
  std::string_view rest = xml.substr(root + 5);
  constexpr std::string_view kCdataOpen = "<![CDATA[";
  constexpr std::string_view kCdataClose = "]]>";
  while (true) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
      rest.remove_prefix(1);
    // The search ends without a value at the root's end, at the end of the input, or at loose text
    // between children.
    if (rest.empty() || rest.starts_with("</xml>") || rest.front() != '<') return std::nullopt;
    const auto close = rest.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view element = rest.substr(1, close - 1);
    // A tag with attributes, a self-closing tag, a comment or a stray closing tag ends the whole
    // search, even if the wanted child comes later.
    if (element.empty() || element.find_first_of("/ <!?") != std::string_view::npos) return std::nullopt;
    const std::string closing = fmt::format("</{}>", element);
    std::size_t at = close + 1;
    std::size_t end = std::string_view::npos;
    while (at < rest.size()) {
      // CDATA is jumped over whole, so a closing tag quoted inside it does not end the element:
      // <A><![CDATA[</A>]]></A> gives "</A>".
      if (rest.substr(at).starts_with(kCdataOpen)) {
        const auto done = rest.find(kCdataClose, at + kCdataOpen.size());
        if (done == std::string_view::npos) return std::nullopt;
        at = done + kCdataClose.size();
        continue;
      }
      if (rest.substr(at).starts_with(closing)) {
        end = at;
        break;
      }
      ++at;
    }
    if (end == std::string_view::npos) return std::nullopt;
    const std::string raw = trim(rest.substr(close + 1, end - close - 1));
    std::string value;
    const std::string_view r = raw;
    // The two markers take 9 + 3 = 12 characters, so the size test keeps the subtraction from
    // wrapping. The inner search admits a single section; blanks around it are already trimmed,
    // those inside stay.
    if (r.size() >= 12 && r.starts_with(kCdataOpen) && r.ends_with(kCdataClose) &&
        r.substr(9, r.size() - 12).find(kCdataClose) == std::string_view::npos)
      value = std::string(r.substr(9, r.size() - 12));
    else
      value = decode_entities(raw);
    if (element == name) return value;
    // Continuing behind the closing tag skips nested content: asked for B, <A><B>1</B></A> does
    // not match the inner B.
    rest = rest.substr(end + closing.size());
  }
}

Result<bool> wxcrypt_save_seen(const ChannelsState& channels, std::string_view connection_id, std::string_view key) {
  qv::MutexLock lock(channels.adapters.get<SeenListLock>().mu);
  const ChannelsStore& store = channels.store;
  auto state = load_connection_state(store, connection_id);
  if (!state) return std::move(state).error();
  // The whole state is kept and just "seen" is replaced below, so other members, such as a cursor,
  // survive the save.
  OrderedJson object = state->is_object() ? std::move(*state) : OrderedJson::object();
  std::vector<std::string> seen;
  if (auto it = object.find("seen"); it != object.end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_string()) seen.push_back(item.get<std::string>());
  // A repeat writes nothing and does not move the key to the newest end.
  if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
  seen.emplace_back(key);
  // New keys join at the back, so the oldest go first: at 301 entries one is dropped from the
  // front.
  if (seen.size() > kWxSeenKept) seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - kWxSeenKept));
  object["seen"] = seen;
  // On a failed save the caller gets the error instead of true, so true means the key is stored.
  if (auto saved = save_connection_state(store, connection_id, object); !saved) return std::move(saved).error();
  return true;
}

}  // namespace qv::channels
