// What each platform's answer to a refused reply means for the outbox: it stands (the reply is
// dropped, the chat's next ones go on) or it passes (the reply waits and is tried again).
#include <gtest/gtest.h>

#include <functional>

#include "app/channels/mattermost/mattermost.h"
#include "app/channels/senders.h"
#include "app/channels/wechat/wechat.h"
#include "app/channels/wecom_callback/wecom_callback.h"

namespace qv::channels {
namespace {

// Puts platform answers through the check that decides whether a refused reply is dropped or kept,
// and compares each verdict with the expected one. The three lambdas turn differently shaped
// checks into one callable that returns true when the refusal stands, so a single loop can judge
// every row. Two closing checks pin the wording that goes with a Mattermost refusal.
TEST(SenderAnswers, EachRefusalStandsOrPassesByWhatThePlatformSaid) {
  const auto mattermost = [](int status) { return [status] { return mattermost::mattermost_post_refusal(status).refused_for_good(); }; };
  // The WeChat and WeCom checks answer the opposite question, hence the negation: 45015 does not
  // pass, so it stands and gives true. The code is captured by value because the closure runs in
  // the loop, long after this parameter is gone.
  const auto wechat = [](std::int64_t code) { return [code] { return !wechat::wechat_code_passes(code); }; };
  const auto wecom = [](std::int64_t code) { return [code] { return !wecom_callback::wecom_code_passes(code); }; };
  const struct {
    const char* answer;
    std::function<bool()> stands;
    bool expected;
  } cases[] = {
      {"Mattermost 401: the token", mattermost(401), false},
      {"Mattermost 403: not in the channel", mattermost(403), true},
      {"Mattermost 404", mattermost(404), true},
      {"Mattermost 429", mattermost(429), false},
      {"Mattermost 500", mattermost(500), false},
      {"WeChat busy", wechat(-1), false},
      {"WeChat token expired", wechat(42001), false},
      {"WeChat daily quota", wechat(45009), false},
      {"WeChat calls too frequent", wechat(45011), false},
      {"WeChat concurrent calls", wechat(45033), false},
      {"WeChat IP address", wechat(40164), false},
      {"WeChat 48 hours passed", wechat(45015), true},
      {"WeChat replies per message", wechat(45047), true},
      {"WeChat unknown follower", wechat(40003), true},
      {"WeCom busy", wecom(-1), false},
      {"WeCom daily quota", wecom(45009), false},
      {"WeCom calls too frequent", wecom(45011), false},
      {"WeCom concurrent calls", wecom(45033), false},
      {"WeCom Agent ID", wecom(40056), false},
      {"WeCom invalid user", wecom(40003), true},
      {"WeCom text too long", wecom(44004), true},
  };
  // EXPECT lets later rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.stands(), c.expected) << c.answer;
  EXPECT_EQ(mattermost::mattermost_post_refusal(401).message, "Mattermost rejected this token.");
  EXPECT_EQ(mattermost::mattermost_post_refusal(403).message, "Mattermost refused the reply (HTTP 403).");
}

}  // namespace
}  // namespace qv::channels
