// Nostr's offline pieces against published vectors and against nostr-tools as an independent
// implementation: BIP-340 signatures, bech32 npub/nsec texts, NIP-04 contents both ways, and
// the events the adapter signs.
#include <gtest/gtest.h>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/nostr/relays.h"
#include "app/core/base64.h"
#include "app/core/hex.h"
#include "app/core/random.h"
#include "app/platform/process.h"
#include "tests/channels/buzz/node_relay.h"

namespace qv::channels {
using namespace nostr;
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixed secrets give the same public and shared keys on every run. Where the tests mix keys, the
// bot and Ana are the two ends of a conversation, and Eve supplies a third key whose shared key or
// signature must not fit theirs.
constexpr std::string_view kBotHex = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kAnaHex = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kEveHex = "3333333333333333333333333333333333333333333333333333333333333333";
// A 32-byte x coordinate above the field's prime: no point of the curve.
const std::string kNotAPoint(64, 'f');

// Wrong input records a failure but still returns 32 zero bytes. EXPECT is used because ASSERT
// returns without a value and cannot stand in a function that returns one.
std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  const auto bytes = from_hex(hex);
  EXPECT_TRUE(bytes && bytes->size() == 32) << hex;
  if (bytes && bytes->size() == 32) std::memcpy(out.data(), bytes->data(), 32);
  return out;
}

// The result is dereferenced unchecked, so pass only secrets known to be valid.
NostrKeys keys_of(std::string_view hex) { return *nostr_private_key(hex); }

// Hands one JSON request to a Node script and parses what it prints. The request's keys, such as
// "npub" or "decrypt", name the work, and each answer array is read in the order of its request.
// Output that is not JSON gives a discarded value instead of an exception, and a process that
// could not run gives null, so the caller's comparisons fail.
json nostr_tools(const json& request) {
  platform::SpawnOptions options;
  options.argv = {"node", test::nostr_peer_dir() + "/nostr_check.mjs"};
  auto out = platform::run_process(options, request.dump(), 30s);
  EXPECT_TRUE(out.ok() && out->status.success()) << (out ? out->err : out.error().message);
  return out ? json::parse(out->out, nullptr, false) : json();
}

TEST(NostrSignatures, Bip340VectorsSignAndVerify) {
  const std::string zero(64, '0');
  const struct {
    std::string secret, public_hex, aux, message, signature;
  } vectors[] = {
      {std::string(63, '0') + "3", "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9", zero, zero,
       "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca821525f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0"},
      {"b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef",
       "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659", std::string(63, '0') + "1",
       "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89",
       "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de33418906d11ac976abccb20b091292bff4ea897efcb639ea871cfa95f6de339e4b0a"},
  };
  for (const auto& v : vectors) {
    auto keys = nostr_private_key(v.secret);
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ(keys->public_hex, v.public_hex);
    // With the auxiliary bytes given, signing is deterministic, so the signature can be compared
    // digit for digit and not merely verified.
    EXPECT_EQ(bip340_sign(keys->secret, bytes32(v.message), bytes32(v.aux)), v.signature);
    EXPECT_TRUE(bip340_verify(v.public_hex, bytes32(v.message), v.signature));
  }
  const std::string message = "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89";
  // The last three rows take the second vector, which verifies above, and spoil one part each: the
  // message, the key, or the signature's length, where substr(2) drops one byte and leaves 126
  // digits of 128.
  const struct {
    std::string public_hex, message, signature;
    const char* why;
  } refused[] = {
      {"dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659", message,
       "fff97bd5755eeea420453a14355235d382f6472f8568a18b2f057a14602975563cc27944640ac607cd107ae10923d9ef7a73c643e166be5ebeafa34b1ac553e2",
       "R has an odd y"},
      {"eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34", message,
       "6cff5c3ba86c69ea4b7376f31a9bcb4f74c1976089b2d9963da2e5543e17776969e89b4c5564d00349106b8497785dd7d1d713a8ae82b32fa79d5f7fc407d39b",
       "the public key is not on the curve"},
      {vectors[1].public_hex, std::string(63, '0') + "1", vectors[1].signature, "another message"},
      {vectors[0].public_hex, vectors[1].message, vectors[1].signature, "another key"},
      {vectors[1].public_hex, vectors[1].message, vectors[1].signature.substr(2), "a short signature"},
  };
  for (const auto& r : refused) EXPECT_FALSE(bip340_verify(r.public_hex, bytes32(r.message), r.signature)) << r.why;
}

TEST(NostrKeys, NpubAndNsecTextsRoundTripAndRecipientsAreRead) {
  // NIP-19's own examples.
  const std::string npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
  const std::string npub_hex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
  EXPECT_EQ(nostr_npub(npub_hex), npub);
  const auto decoded = bech32_decode(npub);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hrp, "npub");
  EXPECT_EQ(to_hex(decoded->data), npub_hex);
  const auto nsec = bech32_decode("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
  ASSERT_TRUE(nsec);
  EXPECT_EQ(to_hex(nsec->data), "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa");

  // Our npub texts are nostr-tools' and decode back to the key.
  std::vector<std::string> keys;
  for (std::string_view secret : {kBotHex, kAnaHex, kEveHex}) keys.push_back(keys_of(secret).public_hex);
  // About half of all 32-byte values are the x of no curve point, so this key also expects that
  // writing and reading an npub does not depend on the curve.
  keys.push_back(to_hex(random_bytes(32)));
  // All keys go in one request, so Node starts once.
  const json theirs = nostr_tools(json{{"npub", keys}});
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string ours = nostr_npub(keys[i]);
    // 63 is 4 for "npub", 1 for the separator, 52 for the data (256 bits in groups of 5, rounded
    // up) and 6 for the checksum.
    EXPECT_EQ(ours.size(), 63u);
    EXPECT_EQ(ours, theirs["npub"][i]);
    EXPECT_EQ(*nostr_public_key(ours), keys[i]);
    EXPECT_EQ(to_hex(bech32_decode(ours)->data), keys[i]);
  }
  // Text that is no key comes back unchanged, not as an error.
  EXPECT_EQ(nostr_npub("not hex at all"), "not hex at all");

  std::string upper = npub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = upper;
  // Index 8 holds the letter F. A digit there, as at index 5, has no case and would leave the text
  // all upper case, which is valid.
  mixed[8] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[8])));
  std::string upper_hex = npub_hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only 31 bytes remain. The table expects the npub wording for this text, not the generic one,
  // so it is refused as an npub with the wrong content.
  const std::string short_npub = nostr_npub(npub_hex.substr(2));
  const std::string generic = "A Nostr recipient is an npub1… or 64 hex characters.";
  // The second column holds either the key in hex or the error's message. Surrounding space and a
  // single case throughout are accepted; a changed last character breaks the checksum. An nsec is
  // a secret key, so it gets the generic refusal even though its text is well formed.
  const struct {
    std::string text, expected;
  } recipients[] = {
      {" " + npub + "\n", npub_hex},
      {upper, npub_hex},
      {upper_hex, npub_hex},
      {mixed, "This npub is not valid."},
      {short_npub, "This npub is not valid."},
      {npub.substr(0, npub.size() - 1) + "q", "This npub is not valid."},
      {"nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5", generic},
      {npub_hex.substr(1), generic},
      {"~zod", generic},
  };
  for (const auto& r : recipients) {
    auto read = nostr_public_key(r.text);
    EXPECT_EQ(read ? *read : read.error().message, r.expected) << r.text;
  }
}

TEST(NostrDirectMessages, SharedKeysMatchAndRefuseWhatIsNoPoint) {
  const NostrKeys bot = keys_of(kBotHex), ana = keys_of(kAnaHex);
  const auto ours = nostr_shared_key(bot, ana.public_hex);
  const auto theirs = nostr_shared_key(ana, bot.public_hex);
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(*ours, *theirs);
  EXPECT_NE(*ours, *nostr_shared_key(bot, keys_of(kEveHex).public_hex));
  // The three peers fail differently: 64 digits that name no point, one byte too few, and the
  // right length with characters that are not hex.
  for (const std::string& peer : {kNotAPoint, ana.public_hex.substr(2), std::string("zz") + ana.public_hex.substr(2)})
    EXPECT_FALSE(nostr_shared_key(bot, peer)) << peer;
}

TEST(NostrDirectMessages, ContentsDecryptBothWaysWithNostrTools) {
  const NostrKeys bot = keys_of(kBotHex), ana = keys_of(kAnaHex);
  const auto key = *nostr_shared_key(bot, ana.public_hex);
  // The lengths surround the 16-byte cipher block: less than one, exactly one, none at all, and
  // many. The fourth text checks that multi-byte characters, quotes and newlines survive both the
  // cipher and the JSON.
  const std::vector<std::string> texts = {"hi", std::string(16, 'x'), "", "Grüße 😀 \"quoted\"\n", std::string(5000, 'z')};
  json request{{"encrypt", json::array()}, {"decrypt", json::array()}};
  std::vector<std::string> ours;
  for (const auto& text : texts) {
    auto content = nip04_encrypt(text, key);
    ASSERT_TRUE(content) << content.error().message;
    ours.push_back(*content);
    // The peer gets Ana's secret and the bot's public key, while our key came from the bot's
    // secret and Ana's public key. A match therefore proves the key agreement as well as the
    // cipher.
    request["decrypt"].push_back({{"key", kAnaHex}, {"pubkey", bot.public_hex}, {"content", *content}});
    request["encrypt"].push_back({{"key", kAnaHex}, {"pubkey", bot.public_hex}, {"text", text}});
  }
  const json answer = nostr_tools(request);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(answer["decrypt"][i], texts[i]) << i;
    EXPECT_EQ(nip04_decrypt(answer["encrypt"][i].get<std::string>(), key), texts[i]) << i;
  }
  // PKCS#7 adds a whole block to 16 bytes; every content has its own IV.
  const std::string sixteen = ours[1];
  EXPECT_EQ(base64_decode_any(sixteen.substr(0, sixteen.find("?iv=")))->size(), 32u);
  // The offset found in the first content fits the second too, because equal plaintexts give
  // ciphertexts of equal length.
  EXPECT_NE(sixteen.substr(sixteen.find("?iv=")), (*nip04_encrypt(texts[1], key)).substr(sixteen.find("?iv=")));

  const std::string ciphertext = sixteen.substr(0, sixteen.find("?iv="));
  const std::string iv = sixteen.substr(sixteen.find("?iv=") + 4);
  // A 16-byte IV takes 24 base64 characters, the last two being "=". The first row below expects
  // it to be read without them.
  std::string unpadded_iv = iv;
  while (!unpadded_iv.empty() && unpadded_iv.back() == '=') unpadded_iv.pop_back();
  const auto eve = *nostr_shared_key(keys_of(kEveHex), ana.public_hex);
  // Besides the missing padding, each row breaks the form once: a 12-byte IV, no IV, a ciphertext
  // short by 4 characters (3 bytes, so 29 of 32 remain and no longer fill whole blocks), an empty
  // ciphertext, and a second IV.
  const struct {
    std::string content;
    bool readable;
  } contents[] = {
      {ciphertext + "?iv=" + unpadded_iv, true},
      {ciphertext + "?iv=" + base64_encode(std::string(12, 'i')), false},
      {ciphertext, false},
      {ciphertext.substr(4) + "?iv=" + iv, false},
      {"?iv=" + iv, false},
      {ciphertext + "?iv=" + iv + "?iv=" + iv, false},
  };
  for (const auto& c : contents) EXPECT_EQ(nip04_decrypt(c.content, key).has_value(), c.readable) << c.content;
  // A plaintext that is not UTF-8 is no message.
  const std::string invalid = std::string("\xff\xfe", 2) + std::string(14, '\x10');
  // The same key encrypts and decrypts, so the cipher and its padding succeed and the refusal
  // comes from the UTF-8 check. The 14 trailing bytes of value 16 belong to the plaintext; the
  // real padding is a further block.
  EXPECT_FALSE(nip04_decrypt(*nip04_encrypt(invalid, eve), eve));
}

TEST(NostrEvents, SignedEventsAreNostrToolsEventsAndTamperingIsCaught) {
  const NostrKeys bot = keys_of(kBotHex);
  const OrderedJson tags = OrderedJson::array({OrderedJson::array({"p", keys_of(kAnaHex).public_hex})});
  // The id is a hash over the serialized event, so the accented letter, newline, tab and control
  // character must be escaped exactly as nostr-tools does, or the ids compared below differ.
  auto event = nostr_sign_event(bot, 4, tags, "abc?iv=def/\u00e9\n\t\x01", 1800000000);
  ASSERT_TRUE(event) << event.error().message;
  std::vector<std::string> keys;
  for (const auto& [key, value] : event->items()) keys.push_back(key);
  // OrderedJson keeps insertion order, which this checks; plain json would sort the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pubkey", "created_at", "kind", "tags", "content", "sig"}));
  // Parsing into plain json loses the field order, which does no harm: the id is computed from a
  // fixed sequence of values.
  const json theirs = nostr_tools(json{{"verify", {json::parse(event->dump())}}});
  EXPECT_TRUE(theirs["verify"][0]["valid"]);
  EXPECT_EQ(theirs["verify"][0]["id"], (*event)["id"]);
  EXPECT_TRUE(buzz_verify_event(*event));

  // The content no longer matches the id that was signed.
  OrderedJson changed = *event;
  changed["content"] = "abc";
  OrderedJson other_signer = *event;
  // This signature is genuine, but Eve made it over another event, so it fits neither the bot's
  // key nor this id.
  other_signer["sig"] = (*nostr_sign_event(keys_of(kEveHex), 4, tags, "x", 1))["sig"];
  for (const OrderedJson& bad : {changed, other_signer}) EXPECT_FALSE(buzz_verify_event(bad));
}

TEST(NostrRelayFrames, TheSubscriptionStartsBeforeTheCursorButNeverBeforeTheFloor) {
  // The start is the cursor less 120, raised to the floor: 5000 gives 4880, while 1000 gives 880
  // and so becomes 950. The values are unsigned, so a cursor of 50 must stop at 0 and not wrap
  // around; 120 is the exact boundary.
  const struct {
    std::uint64_t cursor, floor, since;
  } cases[] = {{1000, 950, 950}, {5000, 950, 4880}, {50, 0, 0}, {120, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(nostr_since(c.cursor, c.floor), c.since) << c.cursor << " " << c.floor;
  // The whole frame is compared as text, so the order of the filter's fields counts too. The since
  // value is passed on as given, with nothing subtracted here.
  EXPECT_EQ(nostr_subscription("ab", 7).dump(), R"(["REQ","quonvelli-dm",{"kinds":[4],"#p":["ab"],"since":7}])");
}

}  // namespace
}  // namespace qv::channels
