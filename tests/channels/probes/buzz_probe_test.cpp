// Buzz bot keys, signed events and the relay login as a Buzz relay runs it: the NIP-42
// challenge answered with a signed event (checked here with the curve library itself), the
// relay's verdict, and the rooms found through member lists the relay signs.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/buzz/buzz.h"
#include "app/channels/probes/agent_probes.h"
#include "app/channels/settings_check.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace buzz;
namespace {

using namespace std::chrono_literals;

// The bot's private key in hex, the same 32 bytes as the nsec string in the key test below, so
// both spellings can be checked against one value.
constexpr std::string_view kBotHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr std::string_view kRelayHex = "0000000000000000000000000000000000000000000000000000000000000007";
// A valid key that belongs to neither the bot nor the relay, used wherever a signature must come
// from the wrong signer.
constexpr std::string_view kOtherHex = "0000000000000000000000000000000000000000000000000000000000000009";

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper_hex(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Folds a result into one string, empty meaning success, so that every check can be compared with
// a single expected text.
std::string outcome(const Result<void>& r) { return r ? std::string() : r.error().message; }

// Pass only usable keys: the expectation records a failure but does not return, and the value is
// dereferenced right after it.
nostr::SecretKey key_of(std::string_view hex) {
  auto key = nostr::buzz_private_key(hex);
  EXPECT_TRUE(key);
  return *key;
}
std::string pubkey_of(std::string_view hex) { return *nostr::buzz_public_key_hex(key_of(hex)); }

// Checks a signed event as a relay would, with the curve library and its own id.
bool relay_accepts(const OrderedJson& event) {
  // The array order is what gets hashed, so it must stay 0, pubkey, created_at, kind, tags,
  // content. dump() without an indent gives the form with no spaces. The event must hold all of
  // these fields, because reading a const object does not add missing ones.
  OrderedJson form = OrderedJson::array({0, event["pubkey"], event["created_at"], event["kind"], event["tags"], event["content"]});
  const std::string text = form.dump();
  unsigned char id[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), id);
  // The signature covers only the id, so the id is recomputed from the fields first. A changed
  // content would otherwise pass with its old id and signature.
  if (to_hex(std::string_view(reinterpret_cast<const char*>(id), 32)) != event["id"]) return false;
  // Turns hex into raw bytes two digits at a time, so "0a" becomes the byte 10. The lambda returns
  // a value on every path, which is why it can be dereferenced at once.
  const std::string pub = *[](std::string hex) -> std::optional<std::string> {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }(event["pubkey"].get<std::string>());
  std::string sig;
  const std::string sig_hex = event["sig"].get<std::string>();
  for (std::size_t i = 0; i + 1 < sig_hex.size(); i += 2) sig.push_back(static_cast<char>(std::stoi(sig_hex.substr(i, 2), nullptr, 16)));
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_xonly_pubkey key;
  // The order of the tests matters: verification reads 64 signature bytes and a parsed key, so the
  // length check and the key parsing must both succeed before it runs.
  const bool ok = sig.size() == 64 && secp256k1_xonly_pubkey_parse(ctx, &key, reinterpret_cast<const unsigned char*>(pub.data())) &&
                  secp256k1_schnorrsig_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), id, 32, &key);
  secp256k1_context_destroy(ctx);
  return ok;
}

TEST(BuzzKeys, BotKeysAreReadAsNsecOrHexWithTheReasonOfARefusal) {
  const std::string nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
  std::string upper = nsec;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = upper;
  // Index 12 holds a letter (P), so lowering it really mixes the cases. Bech32 allows all upper or
  // all lower case but refuses a mixture.
  mixed[12] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[12])));
  const std::string base = "Buzz cannot use this private key. ";
  // Each row pairs a pasted text with either the key in hex or the full refusal. The damaged nsec
  // has an extra 1 near its end; bech32 splits at the last 1, which leaves just "e5" as data, too
  // short for a checksum. 62 and 66 digits are 31 and 33 bytes, while 63 is odd and so not hex at
  // all. The two range rows are zero and the curve order, the values just outside the usable keys
  // on either side.
  const struct {
    std::string text, expected;
  } cases[] = {
      {nsec, std::string(kBotHex)},
      {"\n  " + upper + " \r\n", std::string(kBotHex)},
      {mixed, base + "The nsec key is not valid."},
      {"nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlf1e5", base + "The nsec key is not valid."},
      {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg", base + "Paste an nsec1… key or 64 hex characters."},
      {std::string(62, 'a'), base + "A Nostr private key is 32 bytes."},
      {std::string(66, 'a'), base + "A Nostr private key is 32 bytes."},
      {std::string(63, 'a'), base + "Paste an nsec1… key or 64 hex characters."},
      {std::string(64, '0'), base + "The key is outside the secp256k1 range."},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", base + "The key is outside the secp256k1 range."},
  };
  for (const auto& tc : cases) {
    auto key = nostr::buzz_private_key(tc.text);
    const std::string got =
        key ? to_hex(std::string_view(reinterpret_cast<const char*>(key->bytes().data()), 32)) : key.error().message;
    EXPECT_EQ(got, tc.expected) << tc.text;
  }
  // A fixed public key for private key 3 pins the derivation itself; the other tests only compare
  // derived keys with each other.
  EXPECT_EQ(pubkey_of(std::string(63, '0') + "3"), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
}

TEST(BuzzEvents, SignedEventsVerifyAndAnyChangeBreaksThem) {
  // The id is SHA-256 of NIP-01's compact form, escapes as written here.
  const std::string form = "[0,\"ab\",1,9,[[\"p\",\"x/y\"]],\"a\\\"b\\\\c\\nd\\u0001\xc3\xa9\"]";
  // Hashing the hand-written text checks the serializer byte for byte instead of against its own
  // output.
  unsigned char expected[32];
  SHA256(reinterpret_cast<const unsigned char*>(form.data()), form.size(), expected);
  const auto id = nostr::nostr_event_id("ab", 1, 9, OrderedJson::array({OrderedJson::array({"p", "x/y"})}), "a\"b\\c\nd\x01\xc3\xa9");
  EXPECT_EQ(std::memcmp(id.data(), expected, 32), 0);

  const nostr::SecretKey bot = key_of(kBotHex);
  const OrderedJson tags = OrderedJson::array({OrderedJson::array({"h", "room"})});
  // Signing the same input twice separates what must repeat, the id, from what must differ, the
  // signature.
  auto first = nostr::buzz_sign_event(bot, 9, tags, "hello\nthere", 1700000000);
  auto second = buzz_sign_event(bot, 9, tags, "hello\nthere", 1700000000);
  ASSERT_TRUE(first && second);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first->items()) keys.push_back(k);
  // The comparison includes the order of the fields, which OrderedJson keeps as they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pubkey", "created_at", "kind", "tags", "content", "sig"}));
  EXPECT_EQ((*first)["pubkey"], pubkey_of(kBotHex));
  EXPECT_TRUE(relay_accepts(*first));
  EXPECT_TRUE(nostr::buzz_verify_event(*first));
  EXPECT_TRUE(nostr::buzz_verify_event(*second));
  EXPECT_EQ((*first)["id"], (*second)["id"]);
  EXPECT_NE((*first)["sig"], (*second)["sig"]);  // fresh auxiliary randomness

  // Works on a fresh copy each time, so every refusal below comes from its one change and not from
  // an earlier one.
  const auto changed = [&](auto change) {
    OrderedJson event = *first;
    change(event);
    return nostr::buzz_verify_event(event);
  };
  EXPECT_FALSE(changed([](OrderedJson& e) { e["content"] = "hello there"; }));
  // Malformed fields must give false as well: a negative time, a fractional time, a missing field
  // and, at the end, a value that is not an object.
  EXPECT_FALSE(changed([](OrderedJson& e) { e["created_at"] = -1; }));
  EXPECT_FALSE(changed([](OrderedJson& e) { e["created_at"] = 1700000000.5; }));
  EXPECT_FALSE(changed([](OrderedJson& e) { e.erase("tags"); }));
  // This signature is well formed and valid for the other key's event, but it does not match the
  // bot's pubkey and id.
  EXPECT_FALSE(changed([&](OrderedJson& e) { e["sig"] = (*buzz_sign_event(key_of(kOtherHex), 9, tags, "hello\nthere", 1700000000))["sig"]; }));
  EXPECT_FALSE(nostr::buzz_verify_event(OrderedJson::array()));
}

TEST(BuzzSettings, RelayAddressesOwnerTagsAndRoomListsAreReadAsWritten) {
  // Returns the normalized address or the error text, so both kinds of row read alike.
  const auto url = [](std::string text) {
    auto r = buzz_relay_url(ChannelSettings{"buzz", {{"url", std::move(text)}}, {}});
    return r ? *r : r.error().message;
  };
  EXPECT_EQ(url("https://relay.buzz.example/"), "wss://relay.buzz.example");
  // http maps to ws just as https maps to wss, and all trailing slashes go, not just one.
  EXPECT_EQ(url("http://127.0.0.1:7000//"), "ws://127.0.0.1:7000");
  // The scheme is matched with its case, so capitals are refused.
  EXPECT_EQ(url("HTTPS://relay.buzz.example"), "Enter the Relay URL starting with wss:// or https://.");
  EXPECT_EQ(url("wss://"), "Enter the Relay URL starting with wss:// or https://.");
  EXPECT_EQ(url(" "), "Enter the Relay URL.");

  // Keeps three results apart: an error message, "none" when no tag was entered, and the tag as
  // compact JSON.
  const auto tag = [](std::string text) -> std::string {
    auto r = buzz_owner_tag(ChannelSettings{"buzz", {{"auth_tag", std::move(text)}}, {}});
    if (!r) return r.error().message;
    return *r ? (*r)->dump() : "none";
  };
  const std::string shape = R"(The Owner attestation must be ["auth","<pubkey>","<conditions>","<signature>"].)";
  EXPECT_EQ(tag(""), "none");
  // Only the shape is checked here: four strings, the first being "auth". Empty strings pass,
  // while three items, a number or another first word do not.
  EXPECT_EQ(tag(R"(["auth","","",""])"), R"(["auth","","",""])");
  EXPECT_EQ(tag(R"(["auth","a","b"])"), shape);
  EXPECT_EQ(tag(R"(["auth","a","b",1])"), shape);
  EXPECT_EQ(tag(R"(["p","a","b","c"])"), shape);
  EXPECT_EQ(tag("[auth"), "The Owner attestation is not valid JSON.");

  // Entries are split at commas and line breaks, trimmed and lowercased. Empty ones are dropped
  // but repeats stay, so "Room-A, room-a" gives room-a twice.
  EXPECT_EQ(buzz_room_list("Room-A, room-a\nroom-b,, "), (std::vector<std::string>{"room-a", "room-a", "room-b"}));
}

// A Buzz relay: a challenge on connect, a verdict on the login, member lists on a query.
struct RelayScript {
  // The notice comes before the challenge, so a client must read past it to log in.
  std::vector<std::string> on_connect = {R"(["NOTICE","welcome"])", R"(["AUTH","challenge-1"])"};
  // The frames answering a login that the relay checked; {id} stands for the login's id.
  std::vector<std::string> verdict = {R"(["OK","other-id",true,""])", R"(["OK","{id}",true,""])"};
  // Sent in this order in reply to a REQ, without checking the filter, so the client has to sort
  // out unsuitable ones itself.
  std::vector<OrderedJson> member_lists;
};

struct BuzzRelay {
  // The peer takes its opening frames from the member, since the parameter of the same name has
  // already been moved from. Its callback holds this object's address, so the relay must stay
  // where it was built.
  explicit BuzzRelay(RelayScript script, test::GatewayOptions options = {})
      : script(std::move(script)),
        peer(this->script.on_connect, [this](const std::string& frame) { return answer(frame); }, std::move(options)) {}

  std::vector<std::string> answer(const std::string& text) {
    // Parsing with exceptions off turns broken text into a value that is not an array, which then
    // gets no answer.
    const OrderedJson frame = OrderedJson::parse(text, nullptr, false);
    if (!frame.is_array() || frame.empty()) return {};
    if (frame[0] == "AUTH") {
      const OrderedJson& login = frame[1];
      {
        // The login is stored before its signature is checked, so tests can inspect refused ones
        // too. The lock covers only the write.
        std::lock_guard lock(mu);
        logins_.push_back(login);
      }
      if (!relay_accepts(login)) return {R"(["OK",")" + login.value("id", "") + R"(",false,"bad signature"])"};
      std::vector<std::string> out;
      for (std::string v : script.verdict) {
        // A verdict without the placeholder goes out unchanged, which is how answers for
        // "other-id" are made.
        if (const auto at = v.find("{id}"); at != std::string::npos) v.replace(at, 4, login["id"].get<std::string>());
        out.push_back(v);
      }
      return out;
    }
    if (frame[0] == "REQ") {
      // An event for a subscription the client never opened comes first; it must be skipped and
      // not read as a member list.
      std::vector<std::string> out = {R"(["EVENT","elsewhere",{}])"};
      for (const auto& e : script.member_lists) out.push_back(OrderedJson::array({"EVENT", frame[1], e}).dump());
      out.push_back(OrderedJson::array({"EOSE", frame[1]}).dump());
      return out;
    }
    return {};
  }

  std::vector<OrderedJson> logins() const {
    std::lock_guard lock(mu);
    return logins_;
  }

  RelayScript script;
  // Mutable so that the const reader logins() can lock it.
  mutable std::mutex mu;
  std::vector<OrderedJson> logins_;  // guarded by mu; written on the peer's thread
  // Declared last, so the script, mutex and logins exist before the peer can call answer() and
  // outlive it on destruction.
  test::GatewayPeer peer;
};

class BuzzCheck : public ::testing::Test {
 protected:
  BuzzCheck() { EXPECT_TRUE(add_agent_probes(state).ok()); }
  // Stops the runtime before the members are destroyed, while the state its work may use still
  // exists.
  ~BuzzCheck() override { runtime.shutdown(5s); }
  // The default room makes the check finish after the login. An empty rooms text makes it look for
  // rooms through member lists instead.
  static ChannelSettings settings(const std::string& url, std::string rooms = "room-1") {
    return ChannelSettings{"buzz", {{"url", url}, {"rooms", std::move(rooms)}}, {{"key", std::string(kBotHex)}}};
  }
  // Goes through the registered probes, as opposed to calling the Buzz check directly, and blocks
  // the test thread until the coroutine finishes on the runtime.
  std::string check(ChannelSettings s) {
    auto done = asio::co_spawn(runtime.executor(), check_channel_settings(state.probes, std::move(s)), asio::use_future);
    return outcome(done.get());
  }
  // Calls the Buzz check directly because only that way can a test pass its own time limits.
  std::string check_within(ChannelSettings s, BuzzLimits limits) {
    auto done = asio::co_spawn(runtime.executor(), check_buzz_settings(std::move(s), limits), asio::use_future);
    return outcome(done.get());
  }

  AsyncRuntime runtime{1, 1};
  // Holds the runtime's address, so it must be declared after it.
  ChannelsState state{&runtime};
};

TEST_F(BuzzCheck, TheLoginAnswersTheChallengeWithASignedEventAndTheRelaysVerdictIsTheResult) {
  const std::string bot = pubkey_of(kBotHex);
  // Longer than the limit on quoted relay text, so the expected 160 characters prove the cut.
  const std::string long_notice(500, 'n');
  // An empty expected text means success. The first row refuses another event's id before
  // accepting the login, so verdicts must be matched by id. An OK without a true flag counts as a
  // refusal, with "not allowed" standing in for the absent reason.
  const struct {
    std::string name;
    std::vector<std::string> verdict;
    std::string expected;
  } cases[] = {
      {"accepted", {R"(["OK","other-id",false,"x"])", R"(["OK","{id}",true,""])"}, ""},
      {"refused with a reason", {R"(["OK","{id}",false,"restricted: not a member"])"},
       "The Buzz relay refused this bot key (restricted: not a member). Ask the workspace owner to add public key " + bot +
           " as a member."},
      {"refused without one", {R"(["OK","{id}"])"},
       "The Buzz relay refused this bot key (not allowed). Ask the workspace owner to add public key " + bot + " as a member."},
      {"a notice", {R"(["NOTICE",")" + long_notice + R"("])"}, "Buzz authentication failed: " + std::string(160, 'n')},
      {"a closed subscription", {R"(["CLOSED"])"}, "Buzz authentication failed: CLOSED"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RelayScript script;
    script.verdict = tc.verdict;
    BuzzRelay relay(script);
    // The address is given with a trailing slash, while the relay tag expected below has none, so
    // the login must carry the normalized address.
    EXPECT_EQ(check(settings(relay.peer.url("/"))), tc.expected);
    ASSERT_TRUE(relay.peer.wait_for_frames(1));
    const auto logins = relay.logins();
    ASSERT_EQ(logins.size(), 1u);
    const OrderedJson& login = logins[0];
    EXPECT_TRUE(relay_accepts(login));
    EXPECT_EQ(login["kind"], 22242);
    EXPECT_EQ(login["pubkey"], bot);
    EXPECT_EQ(login["content"], "");
    EXPECT_EQ(login["tags"], OrderedJson::parse(R"([["relay",")" + relay.peer.url("") + R"("],["challenge","challenge-1"]])"));
  }
}

TEST_F(BuzzCheck, AnOwnerAttestationGoesIntoTheLoginAndASilentRelayStopsAnswering) {
  BuzzRelay relay({});
  ChannelSettings s = settings(relay.peer.url(""));
  s.config["auth_tag"] = R"(["auth","owner","kind=9","sig"])";
  EXPECT_EQ(check(s), "");
  ASSERT_EQ(relay.logins().size(), 1u);
  // The attestation is added after the relay and challenge tags.
  EXPECT_EQ(relay.logins()[0]["tags"].back(), OrderedJson::parse(R"(["auth","owner","kind=9","sig"])"));

  RelayScript mute;
  mute.on_connect = {R"(["NOTICE","no challenge today"])"};
  BuzzRelay silent(mute);
  // The short limit keeps the wait to 300 ms. A notice alone does not count as a challenge, so the
  // login step runs out of time.
  EXPECT_EQ(check_within(settings(silent.peer.url("")), BuzzLimits{.login = 300ms}), "The Buzz relay stopped answering.");
  // Nothing listens on the free port, so the connection itself fails and gives a different message
  // from silence.
  EXPECT_EQ(check(settings("ws://127.0.0.1:" + std::to_string(test::free_loopback_port()))), "Could not reach this Buzz relay.");
  EXPECT_EQ(check(ChannelSettings{"buzz", {{"url", "wss://relay.example"}}, {}}), "Enter the Bot private key.");
}

TEST_F(BuzzCheck, WithoutRoomIdsTheRoomsComeFromMemberListsTheRelaySigned) {
  const std::string bot = pubkey_of(kBotHex);
  const nostr::SecretKey relay_key = key_of(kRelayHex);
  // Builds one room's list with the bot as its single member: the room id is in the d tag and the
  // role is the fourth item of the p tag.
  const auto member_list = [&](const nostr::SecretKey& signer, std::string room, std::string role) {
    OrderedJson tags = OrderedJson::array({OrderedJson::array({"d", room}), OrderedJson::array({"p", bot, "", role})});
    return *buzz_sign_event(signer, 39002, tags, "", 1700000000);
  };
  RelayScript script;
  // Three lists are usable once spaces and case are evened out. room-c has the wrong signer, and
  // room-d names the bot as admin, not as bot.
  script.member_lists = {member_list(relay_key, " Room-B ", "bot"), member_list(relay_key, "room-a", " BOT "),
                         member_list(relay_key, "room-b", "bot"), member_list(key_of(kOtherHex), "room-c", "bot"),
                         member_list(relay_key, "room-d", "admin")};
  test::GatewayOptions info;
  // Serves the relay's information only to a request with the right Accept header. Its "self"
  // field is the key whose signatures on member lists count.
  info.http = [&](const test::RawRequest& request) -> std::optional<std::string> {
    if (request.header("Accept") != "application/nostr+json") return std::nullopt;
    return OrderedJson{{"name", "Buzz"}, {"self", to_lower(pubkey_of(kRelayHex))}}.dump();
  };
  BuzzRelay relay(script, info);
  EXPECT_EQ(check(settings(relay.peer.url(""), "")), "");
  // One query for the bot's member lists, closed once the stored events were sent.
  const auto frames = relay.peer.received();
  // The three frames are the login, the query and its close.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], OrderedJson::array({"REQ", "rooms",
                                           {{"kinds", {39002}}, {"authors", {pubkey_of(kRelayHex)}}, {"#p", {bot}}, {"limit", 1000}}})
                           .dump());
  EXPECT_EQ(frames[2], R"(["CLOSE","rooms"])");
  auto events = std::vector<OrderedJson>(script.member_lists);
  // The relay key is passed in capitals to show that its case does not matter. Order and repeats
  // are kept, so room-b appears twice.
  auto rooms = buzz_member_rooms(events, upper_hex(pubkey_of(kRelayHex)), bot);
  EXPECT_EQ(rooms, (std::vector<std::string>{"room-b", "room-a", "room-b"}));

  // No member list naming the bot: the person is told what the room owner runs.
  RelayScript none;
  // Both lists name the bot but neither is usable, one for its signer and one for its role, so the
  // outcome is the same as having no lists.
  none.member_lists = {member_list(key_of(kOtherHex), "room-c", "bot"), member_list(relay_key, "room-d", "admin")};
  BuzzRelay lonely(none, info);
  EXPECT_EQ(check(settings(lonely.peer.url(""), "")),
            "This bot has no room yet. A room owner runs: buzz channels add-member --channel <ROOM> --pubkey " + bot + " --role bot");
  EXPECT_TRUE(lonely.peer.wait_for_client_closes(1));

  // A relay whose information names no key of its own: no query, and the socket is closed.
  test::GatewayOptions keyless;
  keyless.http = [](const test::RawRequest&) -> std::optional<std::string> { return R"({"name":"Buzz"})"; };
  BuzzRelay anonymous({}, keyless);
  EXPECT_EQ(check(settings(anonymous.peer.url(""), "")),
            "This relay does not publish its key, so rooms cannot be discovered. Enter the Room IDs instead.");
  EXPECT_TRUE(anonymous.peer.wait_for_client_closes(1));
  // The login is the single frame, so no REQ was sent.
  EXPECT_EQ(anonymous.peer.received().size(), 1u);
  ASSERT_EQ(anonymous.peer.http_requests().size(), 1u);
  EXPECT_EQ(anonymous.peer.http_requests()[0].header("Accept"), "application/nostr+json");
}

}  // namespace
}  // namespace qv::channels
