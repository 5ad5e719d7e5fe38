// Which inbound messages are flagged as not proving their sender, adapter by adapter: the flag
// decides whether a paired owner is answered as the owner or as a guest at most.
#include <gtest/gtest.h>

#include <functional>

#include "app/channels/irc/irc.h"
#include "app/channels/ntfy/ntfy.h"
#include "app/channels/twilio/sms.h"

namespace qv::channels {
namespace {

// A line that fails to parse is recorded with EXPECT, since gtest's ASSERT macros cannot be used
// in a function that returns a value. The helper then hands back an empty message, so the table's
// own comparisons still run and fail under the row's name.
InboundMessage irc(std::string_view line, bool account_tags) {
  auto parsed = irc::irc_parse_privmsg(line);
  EXPECT_TRUE(parsed.has_value()) << line;
  auto inbound = parsed ? irc::irc_inbound_message("bot", *parsed, account_tags) : std::nullopt;
  EXPECT_TRUE(inbound.has_value()) << line;
  return inbound.value_or(InboundMessage{});
}

// With nullopt the "token" key is never added, while a blank token is stored as given. The two
// rows therefore cover a missing secret and a present but empty one, and both must leave the owner
// unproven.
InboundMessage ntfy_with_token(std::optional<std::string> token) {
  ChannelSettings settings{.provider = "ntfy"};
  if (token) settings.secrets["token"] = *token;
  return ntfy::ntfy_inbound_message(settings, "alerts", "hello");
}

TEST(OwnerProof, EachAdapterFlagsOnlyTheSendersItCannotProve) {
  // Each row builds its message through a std::function, so adapters with different inputs share
  // one table. The build runs inside the loop, after SCOPED_TRACE, so a parse failure in a helper
  // also carries the row's name.
  const struct {
    const char* name;
    std::function<InboundMessage()> build;
    std::string sender;
    bool unproven;
  } cases[] = {
      {"IRC account tag", [] { return irc("@account=Alice :Ana!ana@host.test PRIVMSG bot :hi", true); },
       "account:alice", false},
      {"IRC nick, user and host", [] { return irc(":Ana!ana@host.test PRIVMSG bot :hi", true); },
       "ana!ana@host.test", false},
      {"IRC account without the capability", [] { return irc("@account=Alice :Ana!ana@host.test PRIVMSG bot :hi", false); },
       "ana!ana@host.test", false},
      {"IRC bare nick", [] { return irc(":Ana PRIVMSG bot :hi", true); }, "ana", true},
      {"IRC bare nick with an account tag off", [] { return irc("@account=Alice :Ana PRIVMSG bot :hi", false); }, "ana",
       true},
      {"ntfy without a token", [] { return ntfy_with_token(std::nullopt); }, "alerts", true},
      {"ntfy with a blank token", [] { return ntfy_with_token("   "); }, "alerts", true},
      {"ntfy with an access token", [] { return ntfy_with_token("tk_abc"); }, "alerts", false},
      {"ntfy with a user name and password", [] { return ntfy_with_token("ana:pw"); }, "alerts", false},
      {"SMS", [] { return twilio::sms_inbound_message({.sid = "SM1", .from = "+15550001111", .body = "hi"}); },
       "+15550001111", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InboundMessage inbound = c.build();
    EXPECT_EQ(inbound.sender_id, c.sender);
    EXPECT_EQ(inbound.owner_claim_unproven, c.unproven);
  }
}

}  // namespace
}  // namespace qv::channels
