// Cursor's browser sign-in against a loopback poll endpoint: the login address and its PKCE
// pair, the back-off while the sign-in is pending, the poll and failure limits, and the
// grant made from the answer. Waits only advance the harness's clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/providers/accounts/accounts.h"
#include "app/providers/base64url.h"
#include "tests/providers/accounts/harness.h"

namespace qv::providers::accounts {
namespace {

using test::AccountsHarness;
using test::RawHttpServer;
using test::RawReply;
using test::RawRequest;

std::string jwt_with(const Json& claims) {
  return test::b64url(R"({"alg":"none"})") + "." + test::b64url(claims.dump()) + ".sig";
}

// One scripted answer per poll; past the script, "not finished yet".
struct PollEndpoint {
  std::vector<std::function<RawReply()>> script;
  std::mutex mu;
  std::size_t next = 0;
  RawHttpServer server{[this](const RawRequest&) {
    std::function<RawReply()> answer;
    {
      std::lock_guard lock(mu);
      if (next < script.size()) answer = script[next++];
    }
    return answer ? answer() : RawReply::text(404, "{}");
  }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

std::function<RawReply()> answer(int status, std::string body) {
  return [=] { return RawReply::text(status, body, {{"content-type", "application/json"}}); };
}
std::function<RawReply()> dropped() {
  return [] { return RawReply().drop(); };
}

// Starts the sign-in through the command's body and waits for its one outcome.
struct SignIn {
  AccountsHarness h;
  PollEndpoint poll;
  std::string url;
  Json status;

  explicit SignIn(std::vector<std::function<RawReply()>> script) {
    poll.script = std::move(script);
    h.accounts->config.cursor_api = poll.base();
    h.accounts->config.cursor_login = "https://login.example.test/loginDeepControl";
    auto started = test::run(h.rt, start_sign_in(h.accounts, "cursor"));
    EXPECT_TRUE(started.ok()) << started.error().message;
    if (started) {
      url = started->url;
      EXPECT_EQ(started->code, std::nullopt);
    }
    status = h.settled_status("cursor");
  }
  std::vector<std::int64_t> waits() {
    std::vector<std::int64_t> out;
    for (auto d : h.recorded_waits()) out.push_back(d.count());
    return out;
  }
};

TEST(CursorSignIn, PendingAnswersBackOffTowardsTenSecondsAndEndAfter150Polls) {
  SignIn s({});
  EXPECT_EQ(s.status, Json::parse(R"({"connected":false,"pending":false,"error":"Cursor sign-in timed out. Start it again."})"));
  const auto waits = s.waits();
  ASSERT_EQ(waits.size(), 150u);
  EXPECT_EQ(std::vector<std::int64_t>(waits.begin(), waits.begin() + 5),
            (std::vector<std::int64_t>{1000, 1200, 1440, 1728, 2073}));
  EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end()));
  EXPECT_EQ(waits.back(), 10'000);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 10'000), 150 - 13) << "the delay stops growing at 10 s";
  EXPECT_EQ(s.poll.server.requests().size(), 150u);
}

TEST(CursorSignIn, TheLoginAddressAndEveryPollCarryOnePkcePair) {
  SignIn s({answer(404, "{}"), answer(200, R"({"accessToken":"a"})")});
  const std::string prefix = "https://login.example.test/loginDeepControl?challenge=";
  ASSERT_TRUE(s.url.starts_with(prefix)) << s.url;
  const std::string rest = s.url.substr(prefix.size());
  const auto uuid_at = rest.find("&uuid=");
  ASSERT_NE(uuid_at, std::string::npos);
  const std::string challenge = rest.substr(0, uuid_at);
  const std::string tail = "&mode=login&redirectTarget=cli";
  ASSERT_TRUE(rest.ends_with(tail)) << s.url;
  const std::string uuid = rest.substr(uuid_at + 6, rest.size() - uuid_at - 6 - tail.size());
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(challenge.size(), 43u);

  const auto requests = s.poll.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    const std::string query_prefix = "/auth/poll?uuid=" + uuid + "&verifier=";
    ASSERT_TRUE(r.target.starts_with(query_prefix)) << r.target;
    const std::string verifier = r.target.substr(query_prefix.size());
    EXPECT_EQ(verifier.size(), 128u) << "96 random bytes in base64url";
    EXPECT_EQ(base64url_encode(sha256_bytes(verifier)), challenge) << "the verifier answers the challenge";
  }
  EXPECT_EQ(requests[0].target, requests[1].target);
}

TEST(CursorSignIn, FailuresInARowAndTheAnswerDecideTheOutcome) {
  const std::string jwt = jwt_with({{"exp", 1000}});
  struct Case {
    std::string why;
    std::vector<std::function<RawReply()>> script;
    std::vector<std::int64_t> waits;
    std::optional<std::string> error;  // none: signed in
  };
  const std::vector<Case> cases = {
      {"three failures", {answer(500, "{}"), answer(502, "{}"), answer(401, "{}")}, {1000, 1000, 1000},
       "Cursor sign-in failed. Start it again."},
      {"three dropped connections", {dropped(), dropped(), dropped()}, {1000, 1000, 1000},
       "Cursor sign-in failed. Start it again."},
      {"a pending answer resets the count",
       {answer(500, "{}"), answer(500, "{}"), answer(404, "{}"), answer(500, "{}"), answer(500, "{}"),
        answer(200, R"({"accessToken":"a"})")},
       {1000, 1000, 1000, 1200, 1200, 1200}, std::nullopt},
      {"an answer that is no JSON", {answer(200, "<html>")}, {1000}, "Cursor returned an invalid sign-in answer."},
      {"no access token", {answer(200, R"({"refreshToken":"r"})")}, {1000}, "Cursor did not issue an access token."},
      {"an empty access token", {answer(200, R"({"accessToken":""})")}, {1000}, "Cursor did not issue an access token."},
      {"an access token that is no text", {answer(200, R"({"accessToken":5})")}, {1000},
       "Cursor did not issue an access token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SignIn s(c.script);
    EXPECT_EQ(s.waits(), c.waits);
    EXPECT_EQ(s.status["connected"], !c.error.has_value());
    EXPECT_EQ(s.status["error"], c.error ? Json(*c.error) : Json(nullptr));
  }
}

TEST(CursorSignIn, TheAnswerBecomesTheStoredGrant) {
  const std::string jwt = jwt_with({{"sub", "u"}, {"exp", 1000}});
  struct Case {
    std::string why;
    std::string body;
    std::string refresh;
    std::optional<std::uint64_t> expires;  // none: an hour after the poll
  };
  const std::vector<Case> cases = {
      {"a JWT and a refresh token", Json{{"accessToken", jwt}, {"refreshToken", "r1"}}.dump(), "r1", 700},
      {"no refresh token", Json{{"accessToken", jwt}}.dump(), "", 700},
      {"a refresh token that is no text", Json{{"accessToken", jwt}, {"refreshToken", 3}}.dump(), "", 700},
      {"a token that is no JWT", Json{{"accessToken", "opaque"}}.dump(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SignIn s({answer(200, c.body)});
    ASSERT_EQ(s.status["connected"], true) << s.status.dump();
    auto grant = load_oauth_grant(s.h.accounts->credentials, "cursor");
    ASSERT_TRUE(grant.ok());
    const std::string access = Json::parse(c.body)["accessToken"].get<std::string>();
    // The clock went on by the one-second wait before the poll.
    const Grant expected{access, c.refresh, c.expires.value_or(s.h.clock.load() + 3600)};
    EXPECT_EQ(*grant, expected);
  }
}

}  // namespace
}  // namespace qv::providers::accounts
