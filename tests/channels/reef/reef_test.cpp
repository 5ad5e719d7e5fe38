// Reef, checked against independent code: @noble/curves, @noble/hashes and @noble/ciphers
// derive the same public keys and safety numbers, open the envelopes sealed here and seal
// envelopes this side must open, and a scripted relay built on them verifies every signed
// request, opens every mail the program sends and checks every receipt. The settings, the
// encodings and the envelope refusals are tables.
#include <gtest/gtest.h>

#include <chrono>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/dispatcher.h"
#include "app/channels/lifecycle.h"
#include "app/channels/reef/account.h"
#include "app/channels/reef/envelope.h"
#include "app/channels/reef/identity.h"
#include "app/channels/reef/mail.h"
#include "app/channels/reef/runner.h"
#include "app/channels/secrets.h"
#include "app/core/base64.h"
#include "app/platform/process.h"
#include "tests/channels/buzz/node_relay.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
using namespace reef;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;
using namespace std::chrono_literals;

// Gives the folder that NodePeer gets as its last argument and that holds reef_check.mjs, so the
// checker and the scripted relay come from one place.
std::string reef_dir() { return test::source_path("tests/support/reef").string(); }

// The independent code over one request.
json independent(const json& request) {
  // The request goes to the script as JSON on standard input, and its standard output is read back
  // as JSON. A run that does not end within 30 s counts as failed.
  platform::SpawnOptions options;
  options.argv = {"node", reef_dir() + "/reef_check.mjs"};
  auto out = platform::run_process(options, request.dump(), 30s);
  // EXPECT is used because an ASSERT cannot leave a function that returns a value. A failed run is
  // therefore reported here and the caller still gets some json back.
  EXPECT_TRUE(out.ok() && out->status.success()) << (out ? out->err : out.error().message);
  // Parsing without exceptions turns broken output into a discarded value. That value is not an
  // object, so the callers assert is_object() before they index into the answer.
  return out ? json::parse(out->out, nullptr, false) : json();
}

// Writes a secret of 32 equal bytes in the form the Node scripts take. It must stay in step with
// keys_of: keys_of("ana", 2, 9) holds the same secrets as seed_text(9) for signing and
// seed_text(10) for encryption.
std::string seed_text(unsigned char byte) { return base64url_encode(std::string(32, static_cast<char>(byte))); }

// Builds a repeatable identity from one byte, so both sides of a check can name the same keys by
// number. Byte 3 gives a signing seed of thirty-two 3s and an encryption secret of thirty-two 4s.
// Neighbouring bytes overlap, since byte 4 would sign with what byte 3 encrypts with, so the tests
// space them out.
ReefKeys keys_of(std::string handle, std::uint64_t epoch, unsigned char byte) {
  ReefKeys keys{.epoch = epoch, .relay = "https://relay.example", .handle = std::move(handle), .signing = {},
                .encryption = {}};
  keys.signing.fill(byte);
  keys.encryption.fill(static_cast<unsigned char>(byte + 1));
  return keys;
}

// Derives what a friend would hold about these keys: the two public halves and the epoch. The
// epoch is dereferenced unchecked, so the keys must be registered ones.
ReefPin pin_of(const ReefKeys& keys) {
  return ReefPin{*reef_signing_public(keys), reef_encryption_public(keys), *keys.epoch};
}

// The envelope signed again after a change, so only the change is judged.
OrderedJson resigned(OrderedJson envelope, const ReefKeys& signer) {
  // The signature covers the canonical text of the envelope without its sig member, so the old one
  // has to go before the text is built. Leaving it in would make the signature cover itself and
  // fail to verify.
  envelope.erase("sig");
  envelope["sig"] = base64_encode(*reef_sign(signer, canonical_json(envelope)));
  return envelope;
}

// Flattens the result to one word so that a table can hold success and refusal in the same column.
// A mail that opened reads as "opened", otherwise the refusal's code is given.
std::string refusal(const ReefOpened& opened) {
  if (const auto* r = std::get_if<ReefRefusal>(&opened)) return r->code;
  return "opened";
}

// The dump and parse carry the config from json into OrderedJson, the type the settings hold. The
// tables can then write their rows as plain json literals.
ChannelSettings reef_settings(json config, std::map<std::string, std::string> secrets = {}) {
  return ChannelSettings{"reef", OrderedJson::parse(config.dump()), std::move(secrets)};
}

// Relay and handle are read independently of each other, so one row can check a good relay beside
// a refused handle, or two refusals at once.
TEST(ReefSettings, RelayAndHandleAreNormalisedOrRefusedWithTheirSentence) {
  const struct {
    json config;
    std::string relay;   // or its refusal
    std::string handle;  // or its refusal
  } cases[] = {
      {{{"relay", "https://relay.example//"}, {"handle", "@@QuonBot"}}, "https://relay.example", "quonbot"},
      {{{"relay", "  http://127.0.0.1:9 "}, {"handle", "q_1-x"}}, "http://127.0.0.1:9", "q_1-x"},
      // No relay is assumed: the settings check asks for it.
      {{{"handle", "quon"}}, "Enter the Relay URL.", "quon"},
      {{{"relay", "   "}, {"handle", "quon"}}, "Enter the Relay URL.", "quon"},
      {{{"relay", "https://relay.example/v1"}, {"handle", "_quon"}}, "Enter the Relay URL as https://host.",
       "A Reef handle is up to 63 letters, digits, dashes or underscores."},
      {{{"relay", "https://relay.example?x"}, {"handle", std::string(64, 'a')}}, "Enter the Relay URL as https://host.",
       "A Reef handle is up to 63 letters, digits, dashes or underscores."},
      {{{"relay", "wss://relay.example"}, {"handle", std::string(63, 'a')}},
       "Enter the Relay URL starting with https://.", std::string(63, 'a')},
      {{{"relay", "https://"}, {"handle", "   "}}, "Enter the Relay URL starting with https://.", "Enter the Handle."},
      {{{"relay", "https://a b"}, {"handle", "q"}}, "Enter the Relay URL as https://host.", "q"},
  };
  // Surrounding spaces and closing slashes are removed from the relay, and leading @ signs and
  // capitals from the handle. A path, a query or an inner space in the relay is refused rather
  // than cut off. The handle's limit is tested on both sides, with 63 letters accepted and 64
  // refused.
  for (const auto& tc : cases) {
    const ChannelSettings settings = reef_settings(tc.config);
    auto relay = reef_relay_url(settings);
    auto handle = reef_handle(settings);
    // The expected column holds either the normalised value or the sentence, so a value where a
    // refusal was due shows up as a plain text mismatch.
    EXPECT_EQ(relay ? *relay : relay.error().message, tc.relay) << tc.config.dump();
    EXPECT_EQ(handle ? *handle : handle.error().message, tc.handle) << tc.config.dump();
  }
}

TEST(ReefEncodings, StrictDecodingKeyIdsMailIdsAndCanonicalJson) {
  // Three 0xfb bytes split into the six-bit groups 62, 63, 47 and 59, which read "-_v7" in the URL
  // alphabet and "+/v7" in the standard one. The key therefore contains exactly the characters on
  // which the two alphabets differ.
  const std::string key = base64url_encode(std::string(32, '\xfb'));  // "-_" here, "+/" there
  // 32 bytes need 43 characters and one "=" of padding. The standard form must carry that "=",
  // while the URL form must not, so adding it to one or cutting it from the other is refused.
  const std::string std_key = base64_encode(std::string(32, '\xfb'));
  const struct {
    std::string text;
    bool url_ok, std_ok;
  } decodings[] = {
      {key, true, false},
      {key + "=", false, false},
      {key + "\n", false, false},
      {std_key, false, true},
      {std_key.substr(0, std_key.size() - 1), false, false},  // padding missing
      {"AB", false, false},                                    // non-zero trailing bits
      {"AA", true, false},
  };
  // Both decoders see every text. "AA" is one zero byte without padding, which the URL form
  // accepts and the standard form does not. "AB" has the same length but leaves the bits 0001
  // over, so accepting it would give one byte two spellings.
  for (const auto& tc : decodings) {
    EXPECT_EQ(decode_b64url_strict(tc.text).has_value(), tc.url_ok) << tc.text;
    EXPECT_EQ(decode_b64_strict(tc.text).has_value(), tc.std_ok) << tc.text;
  }

  // A key id is a handle, "#" and an epoch. The handle comes back in lower case. The epoch starts
  // at 1, has no leading zero and must fit 64 bits: 18446744073709551615 is the largest that does,
  // and one more is refused instead of wrapping round to 0.
  const struct {
    std::string text;
    std::optional<std::pair<std::string, std::uint64_t>> parsed;
  } key_ids[] = {
      {"Ana#7", std::pair<std::string, std::uint64_t>{"ana", 7}},
      {"ana#18446744073709551615", std::pair<std::string, std::uint64_t>{"ana", 18446744073709551615ull}},
      {"ana#18446744073709551616", std::nullopt},
      {"ana#07", std::nullopt},
      {"ana#0", std::nullopt},
      {"ana#", std::nullopt},
      {"ana", std::nullopt},
      {"_ana#1", std::nullopt},
  };
  for (const auto& tc : key_ids) EXPECT_EQ(reef_parse_key_id(tc.text), tc.parsed) << tc.text;

  // A ULID has 26 characters of five bits, 130 in all, for a value of 128 bits.
  EXPECT_TRUE(is_ulid("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  // The two spare bits must be zero, so the first character can be at most 7 and a leading 8
  // overflows.
  EXPECT_FALSE(is_ulid("81ARZ3NDEKTSV4RRFFQ69G5FAV"));
  // Lower case is refused although the letters are the same, so an id has one spelling and can be
  // compared as text.
  EXPECT_FALSE(is_ulid("01arz3ndektsv4rrffq69g5fav"));
  EXPECT_FALSE(is_ulid("01ARZ3NDEKTSV4RRFFQ69G5FAI"));
  EXPECT_EQ(reef_mail_id_at(0, std::string(10, '\0')), std::string(26, '0'));
  // The largest 48-bit time with ten bytes of ones fills all 128 bits: the first character takes
  // three of them and becomes 7, and the other 25 become Z.
  EXPECT_EQ(reef_mail_id_at(0xFFFFFFFFFFFFull, std::string(10, '\xff')), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // The time comes before the random part, so ids sort as text by their millisecond. The earlier
  // id gets the largest random bytes and the later one the smallest, which would reverse the order
  // if the random part had any say in it.
  const std::string earlier = reef_mail_id_at(1000, std::string(10, '\xff'));
  const std::string later = reef_mail_id_at(1001, std::string(10, '\0'));
  EXPECT_LT(earlier, later);
  // The first ten characters carry the time alone, so two ids of the same millisecond share them
  // whatever their random bytes are.
  EXPECT_EQ(reef_mail_id_at(1000, std::string(10, '\x01')).substr(0, 10), earlier.substr(0, 10));

  // OrderedJson keeps the order of insertion, so putting "b" before "a" here gives the canonical
  // form something to sort.
  OrderedJson object = OrderedJson::object();
  object["b"] = 1;
  object["a"] = OrderedJson{{"é", "x y"}, {"Z", nullptr}};
  // Names are sorted inside nested objects too, and by their bytes: "Z" is 0x5A and comes before
  // "é", which starts with 0xC3. The text has no white space between members, and é stays as it is
  // instead of becoming an escape. Signatures are made over this text, so a change in any of this
  // would break them.
  EXPECT_EQ(canonical_json(object), R"({"a":{"Z":null,"é":"x y"},"b":1})");
}

TEST(ReefIndependentCheck, PublicKeysSafetyNumbersAndCanonicalTextMatchTheIndependentCode) {
  const ReefKeys keys = keys_of("quon", 1, 3);
  // The sample mixes an object inside an array, unsorted names, an escaped é and a newline, places
  // where two writers of canonical text could easily differ.
  const OrderedJson nested = OrderedJson::parse(R"({"z":[{"y":1,"x":"\u00e9\n"}],"a":true,"m":null})");
  // seed_text(3) and seed_text(4) are the two secrets that keys_of made from byte 3, so both sides
  // derive public keys from the same input.
  const json checked = independent({{"keys", {{{"seed", seed_text(3)}, {"x", seed_text(4)}}}},
                                    {"canonical", {json::parse(nested.dump())}}});
  ASSERT_TRUE(checked.is_object()) << checked.dump();
  EXPECT_EQ(checked["keys"][0]["ed"], *reef_signing_public(keys));
  EXPECT_EQ(checked["keys"][0]["x"], reef_encryption_public(keys));
  EXPECT_EQ(checked["canonical"][0], canonical_json(nested));

  // The safety number is computed from the two public keys alone, so whoever holds a friend's pin
  // can work out the same number and compare it.
  const std::string safety = reef_safety_number(*reef_signing_public(keys), reef_encryption_public(keys));
  const json numbers = independent({{"safety", {{{"ed", *reef_signing_public(keys)}, {"x", reef_encryption_public(keys)}}}}});
  EXPECT_EQ(numbers["safety"][0], safety);
  EXPECT_EQ(safety.size(), 79u);
}

TEST(ReefIndependentCheck, EnvelopesSealedHereOpenThereAndTheirsOpenHereOnlyFromThePinnedKey) {
  const ReefKeys quon = keys_of("quon", 1, 3);
  const ReefKeys ana = keys_of("ana", 2, 9);
  // Sealing and opening take the time as an argument, so a fixed second keeps the age checks
  // independent of the day the test runs.
  const std::uint64_t now = 1'800'000'000;
  // The text has an emoji and quotation marks, so the check also covers how characters outside
  // ASCII and escapes survive sealing, signing and opening.
  OrderedJson inner = OrderedJson::object();
  inner["text"] = "Hello Ana 😀 \"quoted\"";
  inner["thread"] = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto sealed = reef_seal(quon, "ana", pin_of(ana), inner, now);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  // The address "ana#2" takes its epoch from the pin, and "quon#1" takes it from our own keys.
  // Mixing them up would name a key the receiver does not hold.
  EXPECT_EQ((*sealed)["to"], "ana#2");
  EXPECT_EQ((*sealed)["from"], "quon#1");

  // These keys share Ana's handle and epoch and differ in the key bytes only. Nothing but the
  // signature can tell their envelope from hers.
  const ReefKeys other = keys_of("ana", 2, 20);  // a key Ana never had pinned here
  // One run of the script covers both directions. It opens our envelope with Ana's secret (byte
  // 10) and Quon's public signing key, and it seals two envelopes for Quon, one with Ana's seeds 9
  // and 10 and one with 20 and 21.
  const json checked = independent(
      {{"open", {{{"envelope", json::parse(sealed->dump())}, {"fromEd", *reef_signing_public(quon)}, {"x", seed_text(10)}}}},
       {"seal",
        {{{"seed", seed_text(9)}, {"x", seed_text(10)}, {"handle", "ana"}, {"epoch", 2}, {"to", "quon#1"},
          {"toX", reef_encryption_public(quon)}, {"inner", {{"text", "From Ana"}, {"replyTo", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}},
          {"ts", now}},
         {{"seed", seed_text(20)}, {"x", seed_text(21)}, {"handle", "ana"}, {"epoch", 2}, {"to", "quon#1"},
          {"toX", reef_encryption_public(quon)}, {"inner", {{"text", "Not from Ana"}}}, {"ts", now}}}}});
  ASSERT_TRUE(checked.is_object()) << checked.dump();
  // The inner part is parsed into json first, which sorts its names, so the comparison is about
  // content and not about member order.
  EXPECT_EQ(checked["open"][0]["inner"], json::parse(inner.dump())) << checked["open"].dump();
  EXPECT_EQ(checked["open"][0]["canonical"], true);

  const ReefOpened theirs = reef_open_envelope(quon, pin_of(ana), OrderedJson::parse(checked["seal"][0].dump()), now);
  ASSERT_TRUE(std::holds_alternative<OrderedJson>(theirs)) << refusal(theirs);
  EXPECT_EQ(std::get<OrderedJson>(theirs)["text"], "From Ana");
  // The second envelope is encrypted to Quon's real key and names ana and quon#1 correctly. It is
  // refused because its signature does not verify under the pinned key.
  EXPECT_EQ(refusal(reef_open_envelope(quon, pin_of(ana), OrderedJson::parse(checked["seal"][1].dump()), now)),
            "bad_signature");
  // Guards the case above: were the two pins equal, the second envelope would not come from a
  // foreign key at all.
  EXPECT_NE(pin_of(other), pin_of(ana));
}

TEST(ReefEnvelope, OpeningRefusesEachFaultWithItsCode) {
  const ReefKeys quon = keys_of("quon", 1, 3);
  const ReefKeys ana = keys_of("ana", 2, 9);
  const std::uint64_t now = 1'800'000'000;
  // The result is dereferenced at once, so the rows below depend on reef_seal sealing odd inner
  // parts, such as a number as text or an extra member. It is the opening side that has to refuse
  // them.
  auto seal_from_ana = [&](OrderedJson inner, std::uint64_t ts) { return *reef_seal(ana, "quon", pin_of(quon), inner, ts); };
  const OrderedJson good = seal_from_ana(OrderedJson{{"text", "hi"}}, now);
  // Copies the good envelope, changes one member and signs again as Ana. Without the new signature
  // these rows would all end as "bad_signature" and show nothing about the changed member.
  auto with = [&](const char* key, OrderedJson value) {
    OrderedJson e = good;
    e[key] = std::move(value);
    return resigned(e, ana);
  };
  const std::string sig = good["sig"].get<std::string>();
  // The same signature bytes written in the other alphabet. The signature itself is still right,
  // so the refusal shows that its spelling is checked too.
  std::string url_sig = base64url_encode(*decode_b64_strict(sig));
  ReefPin other_epoch = pin_of(ana);
  // The envelope comes from ana#2, so a pin of epoch 3 no longer speaks for it although its key
  // bytes are still the right ones.
  other_epoch.epoch = 3;
  // The time limits are tested on both sides: 300 s ahead opens and 301 s does not, and 2592000 s,
  // which is 30 times 86400, opens while one second more is expired. An envelope for quon#2 counts
  // as someone else's because our epoch is 1.
  const struct {
    std::string name;
    OrderedJson envelope;
    ReefPin pin;
    std::string code;
  } cases[] = {
      {"as sealed", good, pin_of(ana), "opened"},
      {"a tenth member", with("extra", 1), pin_of(ana), "malformed"},
      {"another epoch than pinned", good, other_epoch, "not_pinned"},
      {"for someone else", with("to", "quon#2"), pin_of(ana), "wrong_recipient"},
      {"300 s ahead", resigned(seal_from_ana(OrderedJson{{"text", "hi"}}, now + 300), ana), pin_of(ana), "opened"},
      {"301 s ahead", resigned(seal_from_ana(OrderedJson{{"text", "hi"}}, now + 301), ana), pin_of(ana), "expired"},
      {"30 days old", seal_from_ana(OrderedJson{{"text", "hi"}}, now - 2592000), pin_of(ana), "opened"},
      {"30 days and a second old", seal_from_ana(OrderedJson{{"text", "hi"}}, now - 2592001), pin_of(ana), "expired"},
      {"unpadded signature", [&] { OrderedJson e = good; e["sig"] = sig.substr(0, sig.find('=')); return e; }(),
       pin_of(ana), "bad_signature"},
      {"url-safe signature", [&] { OrderedJson e = good; e["sig"] = url_sig; return e; }(), pin_of(ana), "bad_signature"},
      {"url-safe one-time key", with("epk", base64url_encode(*decode_b64_strict(good["epk"].get<std::string>()))),
       pin_of(ana), "malformed"},
      {"inner with an extra member", seal_from_ana(OrderedJson{{"text", "hi"}, {"x", 1}}, now), pin_of(ana), "malformed"},
      {"lower-case replyTo", seal_from_ana(OrderedJson{{"text", "hi"}, {"replyTo", "01arz3ndektsv4rrffq69g5fav"}}, now),
       pin_of(ana), "malformed"},
      {"text as a number", seal_from_ana(OrderedJson{{"text", 5}}, now), pin_of(ana), "malformed"},
      {"damaged ciphertext", with("ct", base64_encode(std::string(40, 'x'))), pin_of(ana), "malformed"},
  };
  // Each row is opened as Quon at the same moment, so the outcome depends on the row's envelope
  // and pin alone. The first row must open, which shows that the later refusals do not come from
  // the setup.
  for (const auto& tc : cases)
    EXPECT_EQ(refusal(reef_open_envelope(quon, tc.pin, tc.envelope, now)), tc.code) << tc.name;

  ReefKeys unregistered = quon;
  // Without an epoch there is no "quon#n" that an envelope's address could match, so even the good
  // envelope counts as meant for someone else, and sealing is refused for want of a sender
  // address.
  unregistered.epoch.reset();
  EXPECT_EQ(refusal(reef_open_envelope(unregistered, pin_of(ana), good, now)), "wrong_recipient");
  auto unsealed = reef_seal(unregistered, "ana", pin_of(ana), OrderedJson{{"text", "x"}}, now);
  EXPECT_EQ(unsealed ? "" : unsealed.error().message, "This Reef handle is not registered yet.");

  // {"text":"…"} is 11 bytes around the text.
  EXPECT_TRUE(reef_seal(quon, "ana", pin_of(ana), OrderedJson{{"text", std::string(32757, 'a')}}, now).ok());
  // The limit applies to the inner JSON and not to the text: 32757 + 11 = 32768 bytes still fit,
  // and one more letter makes 32769.
  auto too_long = reef_seal(quon, "ana", pin_of(ana), OrderedJson{{"text", std::string(32758, 'a')}}, now);
  EXPECT_EQ(too_long ? "" : too_long.error().message, "This Reef message is too long.");
  ReefPin damaged = pin_of(ana);
  // One "=" too many is enough for the strict decoding to refuse the key, so a damaged pin stops
  // the sealing before anything is encrypted.
  damaged.x25519 += "=";
  auto refused = reef_seal(quon, "ana", damaged, OrderedJson{{"text", "x"}}, now);
  EXPECT_EQ(refused ? "" : refused.error().message, "This friend's Reef key is damaged.");
  ReefPin zero = pin_of(ana);
  // This key is 32 well-formed bytes and passes the decoding that stops the damaged one above. The
  // refusal comes from the key exchange itself.
  zero.x25519 = base64url_encode(std::string(32, '\0'));
  auto no_secret = reef_seal(quon, "ana", zero, OrderedJson{{"text", "x"}}, now);
  EXPECT_EQ(no_secret ? "" : no_secret.error().message, "A Reef key exchange produced no secret.");
}

TEST(ReefFriends, TheFriendsSettingAndTheRememberedMaps) {
  // Commas, semicolons and line breaks separate the entries. Within an entry the first word is the
  // handle and the second an optional friend code, and further words such as "extra" are ignored.
  // Blank entries and ones with an invalid handle, like "_bad x", are dropped without spoiling the
  // rest.
  EXPECT_EQ(reef_friend_entries("@@Ana   CODE-1  extra, bob;carl\t  C2\n  \n_bad x, dave"),
            (std::vector<ReefFriendItem>{{"ana", "CODE-1"}, {"bob", std::nullopt}, {"carl", "C2"}, {"dave", std::nullopt}}));

  OrderedJson state = OrderedJson::object();
  // 301 entries are one more than the map keeps, so m0, the oldest, falls out and m1 becomes the
  // first. Without the limit the saved state would grow with each mail.
  for (int i = 0; i < 301; ++i) reef_remember(state, "sent", "m" + std::to_string(i), i);
  // Remembering a known id replaces its value and takes no new place, so the count stays at 300
  // and m1 is not pushed out.
  reef_remember(state, "sent", "m5", 99);
  ASSERT_EQ(state["sent"].size(), 300u);
  EXPECT_FALSE(state["sent"].contains("m0"));
  EXPECT_EQ(state["sent"].begin().key(), "m1");
  EXPECT_EQ(state["sent"]["m5"], 99);

  // An epoch is unsigned, so the entry with -1 cannot be a pin. It is left out by itself, and the
  // good entry beside it is still read.
  const OrderedJson pins_state = OrderedJson::parse(
      R"({"pins":{"ana":{"ed25519":"e","x25519":"x","epoch":2},"bad":{"ed25519":"e","x25519":"x","epoch":-1}}})");
  const ReefPins pins = reef_pins(pins_state);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins.at("ana"), (ReefPin{"e", "x", 2}));
}

TEST(ReefSend, AnAddressThatIsNotAFriendsIsRefusedBeforeAnyRequest) {
  AsyncRuntime runtime{1, 1};
  const ReefKeys quon = keys_of("quon", 1, 3);
  const ReefPins pins{{"ana", pin_of(keys_of("ana", 2, 9))}};
  // Nothing listens here: any request would fail as unreachable instead.
  const ReefRelay relay{.keys = quon, .base = "http://127.0.0.1:1"};
  // A chat address is a handle, optionally followed by mail ids separated by "|". A fourth part, a
  // lower-case id or an invalid handle makes the address invalid. "@Bob" is well formed but has no
  // pin, which is a different refusal.
  const struct {
    std::string chat;
    std::string error;
  } cases[] = {
      {"ana|01ARZ3NDEKTSV4RRFFQ69G5FAV|01ARZ3NDEKTSV4RRFFQ69G5FAV|01ARZ3NDEKTSV4RRFFQ69G5FAV",
       "This Reef chat address is not valid."},
      {"ana|01arz3ndektsv4rrffq69g5fav", "This Reef chat address is not valid."},
      {"_ana", "This Reef chat address is not valid."},
      {"@Bob|01ARZ3NDEKTSV4RRFFQ69G5FAV", "@bob is not a Reef friend of this handle."},
      {"@@ANA", ""},  // an empty text sends nothing
  };
  for (const auto& tc : cases) {
    // Rows that expect an error carry a text, so it is the address that stops them. The friend's
    // row sends an empty text and must succeed although nothing could be reached.
    auto sent = run_on(runtime, reef_send(relay, pins, tc.chat, tc.error.empty() ? "" : "hello", 1'800'000'000));
    EXPECT_EQ(sent ? "" : sent.error().message, tc.error) << tc.chat;
    // An address that is none stays so; a friend may still be made.
    EXPECT_EQ(!sent && sent.error().refused_for_good(), tc.error == "This Reef chat address is not valid.") << tc.chat;
  }
  runtime.shutdown(5s);
}

TEST(ReefRequests, TheRelaysRefusalsBecomeTheirSentences) {
  AsyncRuntime runtime{1, 1};
  // The server's handler reads these two variables by reference, so one server serves all rows.
  // They change between calls only, when no request is being answered.
  std::string status_body;
  int status = 0;
  test::RawHttpServer server([&](const test::RawRequest&) { return test::RawReply::text(status, status_body); });
  const ReefRelay relay{.keys = keys_of("quon", 1, 3), .base = server.url("")};
  // The relay's code is taken from error.code, or from error when that is a text. Just letters,
  // digits and underscores get through, so "rate limited!" becomes "ratelimited" and "x_y-z"
  // becomes "x_yz", and a code of 80 letters is cut to 64. Without a code, or with a body that is
  // not JSON, the status stands alone.
  const struct {
    int status;
    std::string body;
    std::string sentence;
  } cases[] = {
      {429, R"({"error":{"code":"rate limited!"}})", "The Reef relay answered 429 ratelimited"},
      {503, R"({"error":"x_y-z"})", "The Reef relay answered 503 x_yz"},
      {500, R"({"error":{"message":"no code"}})", "The Reef relay answered 500"},
      {500, "<html>", "The Reef relay answered 500"},
      {400, R"({"error":")" + std::string(80, 'a') + R"("})", "The Reef relay answered 400 " + std::string(64, 'a')},
      {401, "{}", "Reef cannot use this identity. The Reef relay no longer accepts this handle's key."},
  };
  for (const auto& tc : cases) {
    status = tc.status;
    status_body = tc.body;
    auto answer = run_on(runtime, reef_signed_call(relay, "GET", "/v1/friends", std::nullopt, 1'800'000'000));
    EXPECT_EQ(answer ? "" : answer.error().message, tc.sentence) << tc.body;
    // Only a 4xx other than 408 and 429 stands; a key the relay no longer takes does not.
    EXPECT_EQ(!answer && answer.error().refused_for_good(), tc.status == 400) << tc.body;
  }
  const ReefRelay nowhere{.keys = keys_of("quon", 1, 3), .base = "http://127.0.0.1:1"};
  // No answer at all has a sentence of its own, without a status number, so it can be told from a
  // relay that refuses.
  auto unreachable = run_on(runtime, reef_signed_call(nowhere, "GET", "/v1/friends", std::nullopt, 1'800'000'000));
  EXPECT_EQ(unreachable ? "" : unreachable.error().message, "Could not reach the Reef relay.");
  runtime.shutdown(5s);
}

// The check on save reads the handle, reaches the relay at /v1/handles (any answer will do)
// and wants what a first connect registers with; it registers nothing itself.
TEST(ReefSettings, TheCheckOnSaveReachesTheRelayAndWantsAnEmailOrASignInToken) {
  AsyncRuntime runtime{1, 1};
  // Answering 404 to everything shows that the check asks whether something replies, not what it
  // replies.
  test::RawHttpServer server([](const test::RawRequest&) { return test::RawReply::text(404, "no such page"); });
  const std::string relay = server.url("");
  // Blank values count as missing: the third row has an email and a token, but both are white
  // space, and it is still asked for one.
  const std::string ask = "Enter your Email to register the handle, or the Sign-in token from Reef's email.";
  const struct {
    json config;
    std::map<std::string, std::string> secrets;
    std::string sentence;
  } cases[] = {
      {{{"relay", relay}, {"handle", "quon"}, {"email", "ana@example.com"}}, {}, ""},
      {{{"relay", relay}, {"handle", "quon"}}, {{"token", "tok-1"}}, ""},
      {{{"relay", relay}, {"handle", "quon"}, {"email", "  "}}, {{"token", " "}}, ask},
      // The handle comes before the relay.
      {{{"relay", "wss://relay.example"}, {"handle", "_quon"}}, {},
       "A Reef handle is up to 63 letters, digits, dashes or underscores."},
      {{{"relay", "http://127.0.0.1:1"}, {"handle", "quon"}, {"email", "ana@example.com"}}, {},
       "Could not reach this Reef relay."},
  };
  for (const auto& tc : cases) {
    auto checked = run_on(runtime, check_reef_settings(reef_settings(tc.config, tc.secrets)));
    EXPECT_EQ(checked ? "" : checked.error().message, tc.sentence) << tc.config.dump();
  }
  const auto seen = server.requests();
  // The five rows make three requests. The third row reaches the relay before it is refused for
  // lack of an email or token, the fourth stops at the handle, and the fifth goes to a port where
  // this server does not listen. The order is therefore handle, relay, then sign-in.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.method + " " + r.target, "GET /v1/handles");
  runtime.shutdown(5s);
}

// Runs the real runner in this process against the scripted relay in a Node child. Tests write the
// connection row and its secrets, start the runner, and then watch the relay's record, the saved
// state, the status and the log. As the runner works on its own tasks, its results have to be
// waited for with test::eventually.
class ReefRunner : public test_support::ChannelFixture {
 protected:
  ReefRunner() {
    // Envelopes of the relay carry the real time, so the program's clock is real too.
    now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    // Whatever pause the runner asks for becomes 50 ms, so retries come quickly. It is still a
    // real pause, which leaves the relay and the other tasks time to work.
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_await sleep_for(50ms); };
    EXPECT_TRUE(add_reef_channel(state).ok());
  }
  // Stops the runner while everything it uses still exists: this body runs before the relay, the
  // folder and the base class's store and runtime are destroyed.
  ~ReefRunner() override {
    auto db = state.store.open();
    // Switching the row off comes first. Dropping the sockets alone would make the runner connect
    // again.
    EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
    // A run that opened its socket again before it saw the switch is dropped again.
    EXPECT_TRUE(test::eventually([&] {
      relay.call("POST", "/drop");
      return runtime.running_tasks() == 0;
    }, 20s)) << log_text();
  }
  // The relay is filled in here because its port is known only once the child runs. The default
  // handle has a capital letter while the relay knows "quon", so each ordinary connection depends
  // on the handle being normalised.
  json config(json extra = json::object()) {
    extra["relay"] = fmt::format("http://127.0.0.1:{}", relay.port());
    if (!extra.contains("handle")) extra["handle"] = "Quon";
    return extra;
  }
  // Runs the framed runner on the calling thread's account and returns when it ends. It suits runs
  // that stop by themselves, such as one waiting for sign-in or one refused for good. A run that
  // connects would keep the test waiting here.
  void run_once() {
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "reef",
                          .connection_id = std::string(kConn), .generation = 1};
    run_on(runtime, framed_runner(reef_frame(), run_reef)(context));
  }
  json record() { return relay.record(); }
  // Writes the config straight into the row, past the checks made on save. A failed ASSERT leaves
  // just this helper, so the test is marked as failed but goes on.
  void set_config(const json& c) {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("UPDATE channel_connections SET config=?2 WHERE id=?1", kConn, c.dump()).ok());
  }
  // Whatever is not an array counts as 0, so a poll may ask for a list before the relay has
  // anything in it.
  std::size_t count_of(const json& list) { return list.is_array() ? list.size() : 0; }
  // Stops the runner, lets `change` edit what it keeps, and starts it again: a running one
  // could write back state it read before the change.
  template <class Change>
  void with_runner_stopped(Change change) {
    {
      // The inner block closes the database handle before the wait, so it is not held open while
      // the runner finishes its own work.
      auto db = state.store.open();
      ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
    }
    // A run that opened its socket again before it saw the switch is dropped again.
    ASSERT_TRUE(test::eventually([&] {
      relay.call("POST", "/drop");
      return runtime.running_tasks() == 0;
    }, 20s));
    // No task is running at this point, so what `change` writes is what the next run reads.
    change();
    {
      auto db = state.store.open();
      ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=1 WHERE id=?1", kConn).ok());
    }
    // Setting enabled=1 alone changes just the row. The runner was ended above and has to be
    // started again.
    start_channel(state, kConn);
  }
  // Computes the number from the stored keys instead of reading it from the note it is compared
  // with. The keys must already be stored, since both results are dereferenced unchecked.
  std::string our_safety_number() {
    const auto keys = reef_keys(*read_channel_secret(state.credentials(), kConn, "_session"));
    return reef_safety_number(*reef_signing_public(*keys), reef_encryption_public(*keys));
  }
  void connect(json extra = json::object()) {
    connection("reef", config(std::move(extra)).dump());
    // The token has to be there before the start. Without it the run would end at "Waiting for
    // sign-in" and never reach "Connected".
    ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "tok-1").ok());
    start_channel(state, kConn);
    ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s))
        << state.status.get(kConn).value_or("") << log_text();
  }
  // Makes the relay seal and deliver a mail, from Ana unless `more` names someone else. `more` can
  // also set the thread or ask for a wrong signing key. The answer holds the envelope and its
  // place in the mailbox, which the tests use for reply ids and cursors.
  json say(std::string text, json more = json::object()) {
    if (!more.contains("from")) more["from"] = "ana";
    more["text"] = std::move(text);
    return relay.call("POST", "/say", more.dump());
  }

  // Declared before the relay because the relay is built in this folder, and so also removed after
  // the relay has gone.
  test::TempDir dir;
  // Ana has the secrets of keys_of("ana", 2, 9) and is a friend from the start. Bea's request is
  // pending and waits for our answer, while Cat's is pending but was made by us. The handle
  // "taken" belongs to someone else.
  test::NodePeer relay{dir.path(), "reef_relay.mjs",
                       json{{"handle", "quon"}, {"token", "tok-1"}, {"friendCode", "FC-7"}, {"taken", {"taken"}},
                            {"peers", {{"ana", {{"seed", seed_text(9)}, {"x", seed_text(10)}, {"epoch", 2}}},
                                       {"bea", {{"seed", seed_text(11)}, {"x", seed_text(12)}, {"status", "pending"}}},
                                       {"cat", {{"seed", seed_text(13)}, {"x", seed_text(14)}, {"status", "pending"},
                                                {"initiated_by", "quon"}}}}}},
                       reef_dir()};
};

TEST_F(ReefRunner, SignInIsMailedOnceThenTheTokenRegistersTheHandleAndFriendsArePinned) {
  // The friends setting also names our own handle, to show that no request is sent to ourselves.
  connection("reef", config({{"email", "me@example.com"}, {"friends", "@Ana FC-9; quon"}}).dump());
  run_once();
  EXPECT_EQ(state.status.get(kConn), "Waiting for sign-in");
  EXPECT_EQ(state.display.get(kConn)->note,
            "Reef emailed you a sign-in link. Paste the token from it (after #) in Sign-in token.");
  // A second run with the same email must not send another mail. A new email does cause one, as
  // the next run shows, so the address that was written to has to survive between runs.
  run_once();
  EXPECT_EQ(record()["authStarts"], json({"me@example.com"}));
  set_config(config({{"email", "other@example.com"}, {"friends", "@Ana FC-9; quon"}}));
  run_once();
  EXPECT_EQ(record()["authStarts"], json({"me@example.com", "other@example.com"}));

  // With the token stored, the same connection goes on from waiting to registered, and its state
  // and keys are kept.
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "tok-1").ok());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s))
      << state.status.get(kConn).value_or("") << log_text();
  EXPECT_EQ(state.display.get(kConn)->note, "@quon · safety number " + our_safety_number() + " · friend code FC-7");
  const json rec = record();
  EXPECT_EQ(rec["badSignatures"], 0);
  EXPECT_EQ(rec["handles"]["quon"]["epoch"], 1);
  std::vector<json> requests, responds;
  std::int64_t last_ts = 0;
  for (const auto& r : rec["requests"]) {
    if (r["path"] == "/v1/friends/request") requests.push_back(r["body"]);
    if (r["path"] == "/v1/friends/respond") responds.push_back(r["body"]);
    // Requests that carry no ts as text have no place in this order and are passed over.
    if (!r.contains("ts") || !r["ts"].is_string()) continue;
    const std::int64_t ts = std::stoll(r["ts"].get<std::string>());
    EXPECT_GT(ts, last_ts) << r.dump();  // strictly increasing, also within one second
    last_ts = ts;
  }
  // Our own handle is never asked; Bea's pending request is accepted with the keys it showed.
  EXPECT_EQ(requests, std::vector<json>({json{{"to", "ana"}, {"code", "FC-9"}}}));
  ASSERT_EQ(responds.size(), 1u);
  // Both sides are compared as text, which works because json writes its names in sorted order.
  // The expected keys come from the independent code with Bea's seeds 11 and 12. Sending them back
  // tells the relay exactly which keys were accepted, so a swap in between would not go unnoticed.
  EXPECT_EQ(responds[0].dump(),
            json({{"peer", "bea"}, {"accept", true}, {"expected_key_epoch", 1},
                  {"expected_ed25519_pub", independent({{"keys", {{{"seed", seed_text(11)}}}}})["keys"][0]["ed"]},
                  {"expected_x25519_pub", independent({{"keys", {{{"seed", seed_text(11)}, {"x", seed_text(12)}}}}})["keys"][0]["x"]}})
                .dump());
  const OrderedJson saved = *load_connection_state(state.store, kConn);
  EXPECT_TRUE(saved["pins"].contains("ana"));
  // Accepting Bea's request also pins her, within the same start.
  EXPECT_TRUE(saved["pins"].contains("bea"));
  EXPECT_EQ(saved["pins"]["ana"]["epoch"], 2);
}

TEST_F(ReefRunner, MailIsAnsweredOnceWithAChainedReceiptAndOnlyFromThePinnedKey) {
  allow("ana", "owner");
  connect();

  const json first = say("Hi Quon");
  // The wait is for the receipt and not for the reply, because the receipt is the last step. Once
  // it is recorded, the reply can be counted without another wait.
  ASSERT_TRUE(test::eventually([&] { return count_of(record()["acks"]) == 1; }, 20s)) << log_text();
  json rec = record();
  ASSERT_EQ(count_of(rec["sent"]), 1u) << rec.dump();
  const std::string id = first["envelope"]["id"];
  // The first mail names no thread, so its own id becomes the thread of the answer as well as its
  // replyTo.
  EXPECT_EQ(rec["sent"][0]["inner"], json({{"replyTo", id}, {"text", "Hello from Quon."}, {"thread", id}}));
  EXPECT_TRUE(rec["sent"][0]["canonical"]);
  EXPECT_TRUE(rec["acks"][0]["valid"]);
  EXPECT_EQ(rec["acks"][0]["peer"], "ana");
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text, "Hi Quon");

  // This mail names a thread, so the answer keeps that thread and points its replyTo at the new
  // mail.
  const json second = say("And again", {{"thread", id}});
  ASSERT_TRUE(test::eventually([&] { return count_of(record()["acks"]) == 2; }, 20s)) << log_text();
  rec = record();
  const std::string second_id = second["envelope"]["id"];
  EXPECT_EQ(rec["sent"][1]["inner"], json({{"replyTo", second_id}, {"text", "Hello from Quon."}, {"thread", id}}));
  // Rebuilds the audit event of the second receipt. Its head is the SHA-256 of the first head
  // followed by the canonical text of this event, so no receipt can be changed or left out without
  // breaking the later ones. The match needs now_ms to give the same second as when the receipt
  // was made.
  OrderedJson event = OrderedJson::object();
  event["seq"] = 2;
  event["ts"] = now_ms.load() / 1000;
  event["type"] = "deliver";
  event["payload"] = OrderedJson{{"id", second_id}};
  EXPECT_EQ(rec["acks"][1]["receipt"]["auditHead"],
            reef_sha256_hex(rec["acks"][0]["receipt"]["auditHead"].get<std::string>() + canonical_json(event)));

  // A mail signed with a key Ana never had, and white space only: neither reaches a turn.
  say("forged", {{"otherKey", true}});
  const json blank = say("   ");
  ASSERT_TRUE(test::eventually([&] { return count_of(record()["acks"]) == 3; }, 20s)) << log_text();
  // The runner is done with the mail once its cursor is past it; only then is the state the test's to change.
  auto cursor_at = [&](const json& mail) {
    // The saved cursor has to equal the mail's seq exactly, so this works for the newest mail.
    // With a later one waiting, the cursor could pass the value between two looks.
    return test::eventually([&] {
      const OrderedJson saved = *load_connection_state(state.store, kConn);
      return saved.contains("cursor") && saved["cursor"] == mail["seq"];
    }, 20s);
  };
  ASSERT_TRUE(cursor_at(blank));
  EXPECT_NE(log_text().find("Reef envelope refused (bad_signature)"), std::string::npos);
  EXPECT_EQ(turns_seen().size(), 2u);

  // The mailbox delivered again from the start: only the stored receipts go out again.
  with_runner_stopped([&] {
    OrderedJson saved = *load_connection_state(state.store, kConn);
    // Cursor 0 asks for the whole mailbox again, as after a crash before the cursor was saved.
    saved["cursor"] = 0;
    ASSERT_TRUE(save_connection_state(state.store, kConn, saved).ok());
  });
  const json third = say("third");
  // Three receipts existed, for the first, second and blank mail. The new delivery repeats those
  // three and the third mail adds its own, which makes 7. The forged mail is refused again without
  // one.
  ASSERT_TRUE(test::eventually([&] { return count_of(record()["acks"]) == 7; }, 20s)) << record()["acks"].dump();
  ASSERT_TRUE(cursor_at(third));
  rec = record();
  // The repeated receipt equals the stored one, audit head included. A freshly made one would have
  // added a second event for the same mail to the chain.
  EXPECT_EQ(rec["acks"][3]["receipt"], rec["acks"][0]["receipt"]);
  EXPECT_EQ(turns_seen().size(), 3u);
  EXPECT_EQ(count_of(rec["sent"]), 3u);

  // A first poll (no cursor yet) answers none of the waiting mail and moves to the relay's cursor.
  // The mail arrives while the runner is stopped without a cursor.
  json unseen;
  with_runner_stopped([&] {
    OrderedJson saved = *load_connection_state(state.store, kConn);
    // A missing cursor is not the same as 0: 0 reads everything again, while none marks a first
    // poll that skips what is already waiting.
    saved.erase("cursor");
    ASSERT_TRUE(save_connection_state(state.store, kConn, saved).ok());
    unseen = say("waiting before the first poll");
  });
  ASSERT_TRUE(cursor_at(unseen));
  // The cursor has moved past the waiting mail, yet receipts and turns stay as they were, so it
  // was neither acknowledged nor answered.
  EXPECT_EQ(count_of(record()["acks"]), 7u);
  EXPECT_EQ(turns_seen().size(), 3u);
}

TEST_F(ReefRunner, FriendsAreTrustedOnlyWithTheKeysFirstPinnedAndANewFriendIsSyncedOnItsFirstMail) {
  allow("ana", "owner");
  allow("cat", "owner");
  connect();
  // Our own pending request to Cat is not answered, so Cat is not pinned yet.
  OrderedJson saved = *load_connection_state(state.store, kConn);
  EXPECT_FALSE(saved["pins"].contains("cat"));
  // The relay now shows Cat as a friend, but the running program still has no pin for her. Her
  // mail has to trigger a look at the friends before it can be opened and answered.
  relay.call("POST", "/peer", json{{"name", "cat"}, {"set", {{"status", "active"}}}}.dump());
  say("hello from cat", {{"from", "cat"}});
  ASSERT_TRUE(test::eventually([&] { return count_of(record()["sent"]) == 1; }, 20s)) << log_text();
  EXPECT_EQ(record()["sent"][0]["to"], "cat");

  // Ana's keys change on the relay: the old pin stays, the change is shown, and mail under
  // the new keys is refused.
  const ReefPin old_pin = reef_pins(*load_connection_state(state.store, kConn)).at("ana");
  // Seeds 30 and 31 replace 9 and 10 under the same handle. To the program this looks just like
  // someone else taking over Ana's name.
  relay.call("POST", "/peer", json{{"name", "ana"}, {"set", {{"seed", seed_text(30)}, {"x", seed_text(31)}}}}.dump());
  relay.call("POST", "/drop");  // the next run syncs the friends at its start
  const std::string warning = "Keys changed for @ana: remove and add the friend again after comparing safety numbers.";
  // The display can be without a note between two runs, so both are checked before they are read.
  ASSERT_TRUE(test::eventually([&] {
    const auto display = state.display.get(kConn);
    return display && display->note && display->note->ends_with(" · " + warning);
  }, 20s)) << (state.display.get(kConn) ? state.display.get(kConn)->note.value_or("") : "") << log_text();
  saved = *load_connection_state(state.store, kConn);
  EXPECT_EQ(saved["changed"], OrderedJson::parse(R"(["ana"])"));
  // Had the new keys been taken over silently, a relay could replace a friend's keys whenever it
  // liked.
  EXPECT_EQ(reef_pins(saved).at("ana"), old_pin);
  // The drop ended the stream, so the next mail waits until the new run is connected.
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s));
  say("under new keys");
  ASSERT_TRUE(test::eventually([&] { return log_text().find("Reef envelope refused (bad_signature)") != std::string::npos; },
                               20s));
  // The one reply is still the one to Cat, so nothing went out for Ana's mail under the new keys.
  EXPECT_EQ(count_of(record()["sent"]), 1u);

  // Asked to approve again: no longer pinned, so its mail is skipped as a stranger's.
  relay.call("POST", "/peer", json{{"name", "ana"}, {"set", {{"status", "reapprove_required"}}}}.dump());
  relay.call("POST", "/drop");
  // The pin is gone from the saved state, unlike after the key change above, where it stayed and
  // the friend was merely marked.
  ASSERT_TRUE(test::eventually([&] { return !reef_pins(*load_connection_state(state.store, kConn)).contains("ana"); },
                               20s));
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s));
  say("still there?");
  ASSERT_TRUE(test::eventually(
      [&] { return log_text().find("Reef mail from a handle that is not a friend skipped") != std::string::npos; }, 20s));
  // In the whole test just Cat's mail reached a turn.
  EXPECT_EQ(turns_seen().size(), 1u);
}

TEST_F(ReefRunner, TheDispatcherSendsLongRepliesInPiecesOfOneThread) {
  connect();
  const std::string thread = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // 8001 letters give pieces of 4000, 4000 and 1, and the closing "b" shows that the last piece
  // neither gets lost nor repeats anything. All three carry the thread. Just the first has a
  // replyTo, which here is the thread's own id because the address names no other mail.
  auto sent = run_on(runtime, send_channel_message(state, std::string(kConn), "ana|" + thread,
                                                   std::string(8000, 'a') + "b"));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  const json rec = record();
  ASSERT_EQ(count_of(rec["sent"]), 3u);
  EXPECT_EQ(rec["sent"][0]["inner"], json({{"replyTo", thread}, {"text", std::string(4000, 'a')}, {"thread", thread}}));
  EXPECT_EQ(rec["sent"][1]["inner"], json({{"text", std::string(4000, 'a')}, {"thread", thread}}));
  EXPECT_EQ(rec["sent"][2]["inner"], json({{"text", "b"}, {"thread", thread}}));
  // The dispatcher passes on the refusal of an address without a pin, so the caller learns why
  // nothing was sent.
  auto stranger = run_on(runtime, send_channel_message(state, std::string(kConn), "zed", "hi"));
  EXPECT_EQ(stranger ? "" : stranger.error().message, "@zed is not a Reef friend of this handle.");
}

TEST_F(ReefRunner, IdentitiesTheRelayRefusesStopTheConnectionForGood) {
  const struct {
    std::string name;
    json config;
    std::optional<std::string> stored_handle;
    std::string status;
  } cases[] = {
      {"a taken handle", config({{"handle", "taken"}}), std::nullopt,
       "Reef cannot use this identity. The handle @taken is taken. Choose another handle."},
      {"keys of another handle", config(), "other",
       fmt::format("Reef cannot use this identity. This connection already holds @other on http://127.0.0.1:{}. Add a "
                   "new connection for another handle.",
                   relay.port())},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    connection("reef", tc.config.dump());
    ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "tok-1").ok());
    if (tc.stored_handle) {
      // Puts finished keys for @other into the connection while its config says "Quon". Going on
      // would either give up an identity friends have pinned or use it under the wrong name, so
      // the run stops.
      auto keys = reef_new_keys(fmt::format("http://127.0.0.1:{}", relay.port()), *tc.stored_handle);
      ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "_session", reef_keys_json(*keys)).ok());
    }
    run_once();  // returns: the frame does not try again
    EXPECT_EQ(state.status.get(kConn), tc.status);
    EXPECT_NE(log_text().find("Reef channel unavailable"), std::string::npos);
    // The rows share one connection, so keys left behind by one would decide the outcome of the
    // next.
    ASSERT_TRUE(delete_channel_secret(state.credentials(), kConn, "_session").ok());
  }
}

TEST_F(ReefRunner, ARegistrationWhoseIdentityCouldNotBeStoredIsTakenUpInsteadOfRegisteringAgain) {
  const ChannelConnection c = connection("reef", config().dump());
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "tok-1").ok());
  auto keys = reef_new_keys(fmt::format("http://127.0.0.1:{}", relay.port()), "quon");
  // The keys are stored beforehand and have no epoch yet. The run therefore needs no write before
  // it registers, and the first one to fail is the write that follows the registration.
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "_session", reef_keys_json(*keys)).ok());
  RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "reef",
                        .connection_id = std::string(kConn), .generation = 1};
  // The pass is built by hand so that run_reef can be called without its frame. Its error then
  // comes back to the test instead of being turned into a status and another try.
  TransportPass pass{.state = state, .context = context, .connection = c,
                     .settings = load_channel_secrets(state.credentials(), kConn, "reef", c.config)};
  store->fail_writes = true;  // the relay registers the handle; keeping its epoch fails
  auto ended = run_on(runtime, run_reef(pass));
  EXPECT_EQ(ended ? "" : ended.error().message, "The keyring is locked.");
  store->fail_writes = false;

  // The second run finds the same keys without an epoch, although the relay already knows them. It
  // has to take over the epoch found there, because making new keys would lock it out of its own
  // handle.
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s))
      << state.status.get(kConn).value_or("") << log_text();
  EXPECT_EQ(reef_keys(*read_channel_secret(state.credentials(), kConn, "_session"))->epoch, 1u);
  // One call to /v1/handles over both runs shows that the second one did not register again.
  const json requests = record()["requests"];
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const json& r) { return r["path"] == "/v1/handles"; }),
            1);
}

// The relay registered the handle, but the store will not note its epoch in the state: the
// keys still carry it, and the log says why the note is missing.
TEST_F(ReefRunner, ARegistrationWhoseNoteTheStoreRefusesIsLogged) {
  connection("reef", config().dump());
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "tok-1").ok());
  auto keys = reef_new_keys(fmt::format("http://127.0.0.1:{}", relay.port()), "quon");
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "_session", reef_keys_json(*keys)).ok());
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    // The trigger stops just those updates that set the state column. Others, such as the fixture
    // switching the connection off at the end, still work.
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE UPDATE OF state ON channel_connections "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] {
    const std::string log = log_text();
    // The cause is looked for after the message, so a "refused" elsewhere in the log does not
    // count.
    const auto at = log.find("Reef channel state could not be saved: ");
    return at != std::string::npos && log.find("refused", at) != std::string::npos;
  }, 20s)) << log_text();
  // The epoch is kept with the keys in the secrets, which the trigger does not touch, so the
  // registration is not lost.
  EXPECT_TRUE(test::eventually(
      [&] { return reef_keys(*read_channel_secret(state.credentials(), kConn, "_session"))->epoch == 1u; }, 20s));
}

TEST_F(ReefRunner, AStreamSilentForMoreThanAHundredSecondsEndsTheRun) {
  // A relay of its own that accepts the connection and then stays silent. The fixture's relay is
  // left unused here.
  test::NodePeer silent{dir.path(), "reef_relay.mjs", json{{"handle", "quon"}, {"token", "tok-1"}, {"silent", true}},
                        reef_dir()};
  // The steady clock stands still except when the runner sleeps, so 135 s pass in a moment and the
  // result does not depend on the speed of the machine.
  std::atomic<std::int64_t> steady_ms{0};
  scripted_time.on_steady = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms.load())); };
  // Each sleep moves the clock by the full time asked for and then really waits 5 ms, which gives
  // the socket a chance to send the pings.
  scripted_time.on_sleep = [&](std::chrono::milliseconds d) -> Task<void> {
    steady_ms += d.count();
    co_await sleep_for(5ms);
  };
  const ChannelConnection c = connection(
      "reef", json{{"relay", fmt::format("http://127.0.0.1:{}", silent.port())}, {"handle", "quon"}}.dump());
  RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "reef",
                        .connection_id = std::string(kConn), .generation = 1};
  TransportPass pass{.state = state, .context = context, .connection = c,
                     .settings = reef_settings(json{{"relay", fmt::format("http://127.0.0.1:{}", silent.port())},
                                                    {"handle", "quon"}},
                                               {{"token", "tok-1"}})};
  auto ended = run_on(runtime, run_reef(pass));
  EXPECT_EQ(ended ? "" : ended.error().message, "The Reef relay stopped answering.");
  // Pings at 45 and 90 s went unanswered; the tick at 135 s found the stream silent.
  EXPECT_TRUE(test::eventually([&] { return silent.record()["pings"] == 2; }, 10s)) << silent.record().dump();
  // With a tick each 45 s, the silence is 90 s at the second one, still under the limit of a
  // hundred, and 135 s at the third, which ends the run.
  EXPECT_GE(steady_ms.load(), 135'000);
}

}  // namespace
}  // namespace qv::channels
