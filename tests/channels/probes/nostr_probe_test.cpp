// Nostr connections' keys and relays as a person pastes them, and the settings check that
// opens a socket to every relay at once: one that opens passes, over ws:// or a trusted wss://.
#include <gtest/gtest.h>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/settings_check.h"
#include "app/channels/web/open_probes.h"
#include "app/core/random.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace nostr;
using namespace web;
namespace {

using namespace std::chrono_literals;

// NIP-19's own example key.
constexpr std::string_view kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
constexpr std::string_view kNsecHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr std::string_view kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The check's sentence, "" when it passed.
std::string outcome(const Result<void>& r) { return r ? std::string() : r.error().message; }

TEST(NostrKeys, PrivateKeysAreReadAsNsecOrHexAndCheckedForTheCurve) {
  const std::string paste = "Paste the private key as nsec1… or 64 hex characters.";
  const std::string nsec = "This nsec private key is not valid. Paste it again.";
  const std::string range = "This private key is out of range for secp256k1.";
  std::string mixed = upper(kNsec);
  mixed[10] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[10])));
  std::string broken(kNsec);
  broken.back() = broken.back() == 'q' ? 'p' : 'q';
  const struct {
    std::string text;
    std::string expected;  // the secret key in hex, or the sentence
  } cases[] = {
      {std::string(kNsec), std::string(kNsecHex)},
      {" \n" + upper(kNsec) + "\t", std::string(kNsecHex)},
      {upper(kNsecHex), std::string(kNsecHex)},
      {mixed, nsec},
      {broken, nsec},
      {"nsec1qqqqqq", nsec},
      {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg", "That is a public key (npub). Paste the private key (nsec1…)."},
      {std::string(kNsecHex.substr(1)), paste},
      {std::string(kNsecHex) + "0", paste},
      {std::string(kNsecHex.substr(1)) + "g", paste},
      {std::string(64, '0'), range},
      {std::string(kOrder), range},
  };
  for (const auto& tc : cases) {
    auto keys = nostr_private_key(tc.text);
    const std::string got =
        keys ? to_hex(std::string_view(reinterpret_cast<const char*>(keys->secret.bytes().data()), 32))
             : keys.error().message;
    EXPECT_EQ(got, tc.expected) << tc.text;
  }
  // The public key is BIP-340's x-only form: the x coordinate of k·G.
  const struct {
    std::string secret, public_hex;
  } points[] = {
      {std::string(63, '0') + "1", "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
      {std::string(63, '0') + "3", "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"},
  };
  for (const auto& p : points) {
    auto keys = nostr_private_key(p.secret);
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ(keys->public_hex, p.public_hex);
  }
}

TEST(NostrKeys, Bech32ChecksTheChecksumAndTheLeftOverBits) {
  auto decoded = bech32_decode(kNsec);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hrp, "nsec");
  EXPECT_EQ(to_hex(decoded->data), kNsecHex);
  // BIP-173's valid and invalid examples.
  EXPECT_TRUE(bech32_decode("A12UEL5L"));
  EXPECT_TRUE(bech32_decode("a12uel5l"));
  for (const char* invalid : {"1pzry9x0s0muk", "pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3", "A1G7SGD8", "a12UEL5L"})
    EXPECT_FALSE(bech32_decode(invalid)) << invalid;
  EXPECT_TRUE(bech32_decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"));
  // Two 5-bit values are one byte and two bits left over, which must be zero.
  const auto encode = [](std::vector<std::uint8_t> values) {
    auto checked = bech32_hrp_expand("a");
    checked.insert(checked.end(), values.begin(), values.end());
    checked.insert(checked.end(), 6, 0);
    const std::uint32_t checksum = bech32_polymod(checked) ^ 1;
    for (int i = 5; i >= 0; --i) values.push_back(static_cast<std::uint8_t>((checksum >> (5 * i)) & 31));
    std::string text = "a1";
    for (auto v : values) text.push_back("qpzry9x8gf2tvdw0s3jn54khce6mua7l"[v]);
    return text;
  };
  EXPECT_EQ(bech32_decode(encode({31, 28}))->data, "\xff");
  EXPECT_FALSE(bech32_decode(encode({31, 29})));
  EXPECT_FALSE(bech32_decode(encode({31})));  // five bits left over
  EXPECT_EQ(bech32_hrp_expand("nsec"), (std::vector<std::uint8_t>{3, 3, 3, 3, 0, 14, 19, 5, 3}));
}

TEST(NostrRelays, TheSettingIsSplitCheckedAndKeptInItsOrder) {
  const auto relays_of = [](std::string text) -> std::string {
    ChannelSettings settings{"nostr", {{"relays", std::move(text)}}, {}};
    auto relays = nostr_relays(settings);
    if (!relays) return relays.error().message;
    std::string joined;
    for (const auto& r : *relays) joined += (joined.empty() ? "" : " ") + r;
    return joined;
  };
  std::string thirteen;
  for (int i = 0; i < 13; ++i) thirteen += "wss://r" + std::to_string(i) + ".example,";
  const struct {
    std::string text, expected;
  } cases[] = {
      {"", "wss://relay.damus.io wss://nos.lol"},
      {"wss://b.example/, ws://a.example wss://b.example", "wss://b.example ws://a.example"},
      {"wss://a.example\u3000wss://c.example\u00a0ws://d.example//", "wss://a.example wss://c.example ws://d.example"},
      {"wss://", "wss: is not a relay address. Relays start with wss://."},
      {"wss://a.example, https://b.example/", "https://b.example is not a relay address. Relays start with wss://."},
      {",,,", "Enter at least one relay, or leave Relays empty for the defaults."},
      {thirteen, "Use at most 12 relays."},
  };
  for (const auto& tc : cases) EXPECT_EQ(relays_of(tc.text), tc.expected) << tc.text;
}

class NostrCheck : public ::testing::Test {
 protected:
  NostrCheck() { EXPECT_TRUE(add_open_probes(state).ok()); }
  ~NostrCheck() override { runtime.shutdown(5s); }
  static ChannelSettings settings(std::string relays, std::string key = std::string(kNsec)) {
    ChannelSettings s{"nostr", {{"relays", std::move(relays)}}, {}};
    if (!key.empty()) s.secrets["private_key"] = std::move(key);
    return s;
  }
  std::string check(ChannelSettings s) {
    auto done = asio::co_spawn(runtime.executor(), check_channel_settings(state.probes, std::move(s)), asio::use_future);
    return outcome(done.get());
  }
  std::string check_within(ChannelSettings s, std::chrono::milliseconds limit) {
    auto done = asio::co_spawn(runtime.executor(), check_nostr_settings(std::move(s), limit), asio::use_future);
    return outcome(done.get());
  }
  static std::string closed_relay() { return "ws://127.0.0.1:" + std::to_string(test::free_loopback_port()); }

  AsyncRuntime runtime{1, 1};
  ChannelsState state{&runtime};
};

TEST_F(NostrCheck, TheKeyAndTheRelaysAreCheckedBeforeAnyConnection) {
  test::GatewayPeer relay({}, nullptr);
  EXPECT_EQ(check(settings(relay.url(""), "")), "Enter the Private key.");
  EXPECT_EQ(check(settings(relay.url(""), "npub1xyz")), "That is a public key (npub). Paste the private key (nsec1…).");
  EXPECT_EQ(check(settings("wss://")), "wss: is not a relay address. Relays start with wss://.");
  EXPECT_TRUE(relay.wait_for_ended(0).empty());
}

TEST_F(NostrCheck, OneRelayThatOpensPassesEvenWhenItIsTheLast) {
  test::GatewayPeer relay({}, nullptr);
  EXPECT_EQ(check(settings(closed_relay() + ", " + closed_relay() + ", " + relay.url(""))), "");
  // The socket that opened is closed politely.
  EXPECT_TRUE(relay.wait_for_client_closes(1));
  EXPECT_EQ(check(settings(closed_relay() + " " + closed_relay())), "Could not reach any of these Nostr relays.");
}

TEST_F(NostrCheck, EveryRelayIsTriedAtOnceNotInTurn) {
  test::GatewayOptions hold;
  hold.silent = true;
  test::GatewayPeer first({}, nullptr, hold), second({}, nullptr, hold);
  EXPECT_EQ(check_within(settings(first.url("") + "," + second.url("")), 3s), "Could not reach any of these Nostr relays.");
  const auto a = first.wait_for_ended(1);
  const auto b = second.wait_for_ended(1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Both sockets were open before either relay's limit ended one.
  EXPECT_LT(std::max(a[0].opened, b[0].opened), std::min(a[0].ended, b[0].ended));
}

TEST_F(NostrCheck, ASecureRelayMustBeTrustedAndNameTheHost) {
  test::TrustedTestCa trusted;

  const auto cert = trusted.issue({"localhost"});
  test::GatewayOptions tls;
  tls.tls = test::RawTls{cert.cert_pem, cert.key_pem};
  test::GatewayPeer relay({}, nullptr, tls);
  EXPECT_TRUE(relay.url("").starts_with("wss://"));
  EXPECT_EQ(check(settings(relay.url_for("localhost", ""))), "");
  EXPECT_TRUE(relay.wait_for_client_closes(1));

  test::TestCa stranger("Somebody Else");
  const auto untrusted = stranger.issue({"localhost"});
  const auto other_name = trusted.issue({"relay.example.net"});
  for (const auto& c : {untrusted, other_name}) {
    test::GatewayOptions bad_tls;
    bad_tls.tls = test::RawTls{c.cert_pem, c.key_pem};
    test::GatewayPeer bad({}, nullptr, bad_tls);
    EXPECT_EQ(check(settings(bad.url_for("localhost", ""))), "Could not reach any of these Nostr relays.");
    EXPECT_TRUE(bad.received().empty());
  }
}

}  // namespace
}  // namespace qv::channels
