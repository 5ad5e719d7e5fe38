// The local-server rule of ClickClack setup codes: a code travels over plain http only to
// a server on this computer, and a name that merely begins with "127." is not one.
#include <gtest/gtest.h>

#include "app/channels/clickclack/clickclack.h"

namespace qv::channels {
using namespace clickclack;
namespace {

TEST(ClickClackSetup, SetupCodesTravelOverPlainHttpOnlyToThisComputer) {
  const std::string refused = "ClickClack setup codes need https:// unless the server runs on this computer.";
  const struct {
    std::string server;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"http://127.0.0.1:8080", ""},
      {"http://127.1.2.3", ""},
      {"http://localhost:3000", ""},
      {"http://me@localhost", ""},
      {"http://[::1]:8080", ""},
      {"http://chat.localhost", ""},
      {"https://chat.example.com", ""},
      {"http://127.evil.example", refused},
      {"http://127.0.0.1.evil.example", refused},
      {"http://127.0.0.1@evil.example", refused},
      {"http://192.168.1.20:8080", refused},
  };
  for (const auto& tc : cases) {
    ChannelSettings settings{"clickclack", {}, {{"setup_code", tc.server + "#abcd-efgh-jkmn"}}};
    auto setup = clickclack_claim_setup_code(settings);
    EXPECT_EQ(setup ? std::string() : setup.error().message, tc.expected) << tc.server;
    if (setup && *setup) {
      EXPECT_EQ((*setup)->code, "ABCDEFGHJKMN") << tc.server;
    }
  }
}

}  // namespace
}  // namespace qv::channels
