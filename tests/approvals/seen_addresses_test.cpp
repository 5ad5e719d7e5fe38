// The web addresses a run met: how they are found in a text, and how long and for which
// runs they are remembered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/approvals/seen_addresses.h"

namespace qv::approvals {
namespace {

using Addresses = std::vector<std::string>;

TEST(SeenAddresses, AddressesAreFoundInTextAndWrittenInTheirNormalForm) {
  struct Case {
    std::string text;
    Addresses found;
  };
  const std::vector<Case> cases = {
      {"See the page (https://en.wikipedia.org/wiki/Foo_(bar)).", {"https://en.wikipedia.org/wiki/Foo_(bar)"}},
      {"HTTPS://EXAMPLE.COM/x and Https://example.com/y", {}},
      {"first https://a.example/x, then http://b.example:80/y?z=1!", {"https://a.example/x", "http://b.example/y?z=1"}},
      {"<https://a.example> and \"https://q.example/a\"b", {"https://a.example/", "https://q.example/a"}},
      {"https://Example.COM:443/Path#top", {"https://example.com/Path#top"}},
      {"https://a.example/x]; done: https://a.example/y?:", {"https://a.example/x", "https://a.example/y"}},
      {"https://a.example/caf\xc3\xa9\xc2\xa0next", {"https://a.example/caf%C3%A9"}},
      {"https://a.example/a|b https://a.example/c\\d", {"https://a.example/a", "https://a.example/c"}},
      {"ftp://x.example http:/x httpx https:// https://", {}},
      {"wss://socket.example/a ws://socket.example/b", {}},
      {"nohttps://c.example/d", {"https://c.example/d"}},
      {"no address at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(web_addresses_in_text(c.text), c.found) << c.text;

  struct Normal {
    std::string text;
    std::optional<std::string> normal;
  };
  const std::vector<Normal> normals = {
      {"wss://Socket.example:443", "wss://socket.example/"},
      {"ws://socket.example:8080/a", "ws://socket.example:8080/a"},
      {"https://a.example/%7euser/./x/../y", "https://a.example/~user/y"},
      {"mailto:someone@example.com", std::nullopt},
      {"https:///no-host", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& n : normals) EXPECT_EQ(normalized_web_address(n.text), n.normal) << n.text;
}

TEST(SeenAddresses, ARunsAddressesAreSeenByItAndItsAncestorsForSixHours) {
  // run-0 was started by run-1, run-1 by run-2 ... up to run-9.
  std::vector<std::string> chain;
  for (int i = 0; i < 10; ++i) chain.push_back(fmt::format("run-{}", i));
  auto lineage_of = [&chain](int i) { return std::vector<std::string>(chain.begin() + i, chain.end()); };

  SeenAddresses seen;
  const std::uint64_t t0 = 1'000'000;
  seen.record(lineage_of(0), "a subagent read https://docs.example/page.", t0);
  struct Case {
    int run;
    std::string address;
    std::uint64_t at;
    bool seen;
  };
  const std::vector<Case> cases = {
      {0, "https://docs.example/page", t0, true},
      {0, "https://DOCS.example:443/page", t0, true},
      {0, "https://docs.example/other", t0, false},
      {0, "http://docs.example/page", t0, false},
      {0, "not an address", t0, false},
      {7, "https://docs.example/page", t0, true},   // the eighth key of the lineage
      {8, "https://docs.example/page", t0, false},  // beyond the 8 keys
      {0, "https://docs.example/page", t0 + kSeenAddressLifetimeMs - 1, true},
      {0, "https://docs.example/page", t0 + kSeenAddressLifetimeMs, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(seen.seen(lineage_of(c.run), c.address, c.at), c.seen) << c.run << " " << c.address << " " << c.at;

  // A text without an address keeps the old time: the set is still gone after six hours.
  seen.record(lineage_of(0), "nothing here", t0 + 3'600'000);
  EXPECT_FALSE(seen.seen(lineage_of(0), "https://docs.example/page", t0 + kSeenAddressLifetimeMs));
  // A new address after expiry starts a fresh set, and the expired runs are swept.
  seen.record({"other"}, "https://new.example/", t0 + kSeenAddressLifetimeMs);
  EXPECT_EQ(seen.runs(), 1u);
  seen.record(lineage_of(0), "https://new.example/", t0 + kSeenAddressLifetimeMs);
  EXPECT_FALSE(seen.seen(lineage_of(0), "https://docs.example/page", t0 + kSeenAddressLifetimeMs));
  EXPECT_TRUE(seen.seen(lineage_of(0), "https://new.example/", t0 + kSeenAddressLifetimeMs));
}

TEST(SeenAddresses, TheCapsKeepTheNewestRunsAndTheFirstAddresses) {
  SeenAddresses seen;
  std::string many;
  for (std::size_t i = 0; i < kSeenAddressesPerRun + 5; ++i) many += fmt::format("https://a.example/{} ", i);
  seen.record({"busy"}, many, 10);
  EXPECT_TRUE(seen.seen({"busy"}, fmt::format("https://a.example/{}", kSeenAddressesPerRun - 1), 10));
  EXPECT_FALSE(seen.seen({"busy"}, fmt::format("https://a.example/{}", kSeenAddressesPerRun), 10));
  seen.record({"busy"}, "https://late.example/", 11);
  EXPECT_FALSE(seen.seen({"busy"}, "https://late.example/", 11)) << "a full set takes nothing more";

  for (std::size_t i = 0; i < kSeenRuns + 3; ++i)
    seen.record({fmt::format("run-{}", i)}, "https://b.example/", 100 + i);
  EXPECT_EQ(seen.runs(), kSeenRuns);
  EXPECT_FALSE(seen.seen({"busy"}, "https://a.example/0", 1000)) << "the oldest run went first";
  EXPECT_FALSE(seen.seen({"run-2"}, "https://b.example/", 1000));
  EXPECT_TRUE(seen.seen({"run-3"}, "https://b.example/", 1000));
  EXPECT_TRUE(seen.seen({fmt::format("run-{}", kSeenRuns + 2)}, "https://b.example/", 1000));
}

}  // namespace
}  // namespace qv::approvals
