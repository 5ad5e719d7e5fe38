// The account request path for "cursor": a request without a model is refused, one without a
// stored sign-in asks for it, and one with both runs on Cursor's service with the sign-in's
// token, in this process against the Connect fake.
#include <gtest/gtest.h>

#include "app/platform/credentials.h"
#include "app/providers/accounts/accounts.h"
#include "tests/cursor/run_fixture.h"

namespace qv::cursor {
namespace {

// Joins the account layer to the fixture's fake service, so a request passes through the real
// account checks before it reaches the fake.
class CursorAccountRoute : public test::CursorRunWorld {
 protected:
  // Each call makes its own credential store, so a grant saved for one case can't sign in the
  // next.
  std::shared_ptr<providers::accounts::Accounts> accounts(bool signed_in) {
    auto a = std::make_shared<providers::accounts::Accounts>();
    a->credentials = settings::Credentials(platform::make_memory_credential_store());
    a->config.cursor_api = fake_.base();
    a->cursor_http = service_.http;
    a->runtime = service_.runtime;
    a->time = service_.time;
    if (signed_in) {
      providers::accounts::Grant g;
      g.access = "route-token";
      g.expires_at = providers::accounts::kNeverExpires;
      // EXPECT, because the ASSERT macros return without a value and can't be used in a function
      // that returns one.
      EXPECT_TRUE(providers::accounts::save_account_grant(a->credentials, "cursor", g));
    }
    return a;
  }
};

TEST_F(CursorAccountRoute, RefusalsAndATurnOnTheSignIn) {
  script_ = [](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    // Only the message that starts the run, member 1, is answered; a reply to later messages would
    // send the text and the end again.
    if (test::client_member(a.message).first != 1) return;
    s.send(test::text_update("Hello from Cursor."));
    s.end();
  };
  const OrderedJson messages = {{{"role", "user"}, {"content", "hi"}}};
  struct Case {
    const char* name;
    bool signed_in;
    OrderedJson body;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"no model", true, {{"messages", messages}}, "Choose a model for this provider."},
      {"blank model", true, {{"model", " "}, {"messages", messages}}, "Choose a model for this provider."},
      {"not signed in", false, {{"model", "gpt-5"}, {"messages", messages}}, "Sign in to cursor in Settings first."},
      {"a turn", true, {{"model", "gpt-5"}, {"messages", messages}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = run(providers::accounts::send_account_provider_request(accounts(c.signed_in), "cursor", c.body));
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["choices"][0]["message"]["content"], "Hello from Cursor.");
  }
  auto appends = fake_.appends();
  ASSERT_FALSE(appends.empty());
  // Together the two checks tie the first message to the accepted case: a request without a
  // sign-in would lack this token, and one with a missing or blank model would fail the name check
  // below.
  EXPECT_EQ(appends[0].authorization, "Bearer route-token");
  // The run names the requested model.
  const std::string start(*pb_bytes_field(appends[0].message, 1));
  // The model's name is field 1 of the message in field 3 of the run's start.
  EXPECT_EQ(pb_string_field(*pb_bytes_field(start, 3), 1), "gpt-5");
}

}  // namespace
}  // namespace qv::cursor
