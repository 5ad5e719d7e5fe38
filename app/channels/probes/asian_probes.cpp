/*
 * Tests each platform's settings by walking the first steps of its adapter: read the fields, then
 * sign in or fetch a token, and for some platforms ask for the bot or gateway too. Field checks
 * come before network calls, and a later step runs only after the earlier ones succeeded. The
 * platforms with cached access tokens share one cache, passed by reference. The last function
 * wraps the checks into single-argument probes, binding the cache or the runtime where a check
 * needs it.
 */
#include "app/channels/probes/asian_probes.h"

#include <fmt/format.h>

#include "app/channels/common/wxcrypt.h"
#include "app/channels/dingtalk/dingtalk.h"
#include "app/channels/feishu/feishu.h"
#include "app/channels/line/line.h"
#include "app/channels/qqbot/qqbot.h"
#include "app/channels/settings_check.h"
#include "app/channels/wechat/wechat.h"
#include "app/channels/wecom/wecom.h"
#include "app/channels/wecom_callback/wecom_callback.h"
#include "app/channels/weixin/weixin.h"
#include "app/channels/yuanbao/yuanbao.h"
#include "app/channels/zalo/zalo.h"
#include "app/channels/zalo_personal/zca.h"

namespace qv::channels {

using namespace std::chrono_literals;

Task<Result<void>> check_wechat_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options) {
  auto wechat = wechat::wechat_settings(settings);
  if (!wechat) co_return std::move(wechat).error();
  // Only its presence is tested; the `token` further down is the access token fetched from WeChat.
  if (auto token = required_secret(settings, "token"); !token) co_return std::move(token).error();
  // The AES key is optional, but one that is given must decode, or the check ends before any
  // request.
  if (auto aes_key = secret_text(settings, "aes_key"))
    if (auto key = decode_encoding_aes_key(*aes_key); !key) co_return std::move(key).error();
  LimitedClient client = wechat::wechat_client(std::move(options));
  auto token = co_await wechat::wechat_token(std::move(client), std::move(*wechat), tokens);
  if (!token) co_return std::move(token).error();
  co_return ok();
}

// Makes no request: only the base URL is worked out from the settings, and a bad one is the single
// way to fail.
Task<Result<void>> check_weixin_settings(ChannelSettings settings) {
  auto base = weixin::weixin_base_url(settings);
  if (!base) co_return std::move(base).error();
  co_return ok();
}

// An empty `url` stands for WeCom's own socket address; `answer_limit` is handed on to the connect
// step.
Task<Result<void>> check_wecom_settings(ChannelSettings settings, std::string url, std::chrono::milliseconds answer_limit) {
  auto wecom = wecom::wecom_settings(settings);
  if (!wecom) co_return std::move(wecom).error();
  // Named before the await: g++ 12 destroys a temporary beside a co_await twice.
  if (url.empty()) url = wecom::kWecomSocketUrl;
  auto socket = co_await wecom::wecom_connect(std::move(*wecom), std::move(url), answer_limit);
  if (!socket) co_return std::move(socket).error();
  // Connected only to test, so the socket is closed again here. The outcome of the close does not
  // affect the result.
  co_await (*socket)->close();
  co_return ok();
}

Task<Result<void>> check_wecom_callback_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options) {
  auto app = wecom_callback::wecom_callback_settings(settings);
  if (!app) co_return std::move(app).error();
  // Built only to prove that the encryption settings are usable; the token request below does not
  // use it.
  if (auto crypto = wecom_callback::wxcrypt_settings(settings); !crypto) co_return std::move(crypto).error();
  LimitedClient client = wecom_callback::wecom_client(std::move(options));
  auto token = co_await wecom_callback::wecom_callback_token(std::move(client), std::move(*app), tokens);
  if (!token) co_return std::move(token).error();
  co_return ok();
}

Task<Result<void>> check_feishu_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options) {
  auto feishu = feishu::feishu_settings(settings);
  if (!feishu) co_return std::move(feishu).error();
  const LimitedClient client = feishu::feishu_client(15s, std::move(options));
  // `*feishu` must stay intact in this call, because the bot request below still needs it and is
  // the one that may move it away.
  if (auto token = co_await feishu::feishu_token(client, *feishu, tokens); !token) co_return std::move(token).error();
  auto bot = co_await feishu::feishu_bot_info(client, std::move(*feishu), tokens);
  // The token step has passed, so a failure here concerns the bot and not the credentials, and the
  // message is wrapped to say so. Swapping the two requests would blur that difference.
  if (!bot) co_return fail(fmt::format("Feishu accepted the app, but its bot is not available: {}", bot.error().message));
  co_return ok();
}

Task<Result<void>> check_dingtalk_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options) {
  auto dingtalk = dingtalk::dingtalk_settings(settings);
  if (!dingtalk) co_return std::move(dingtalk).error();
  const LimitedClient client = dingtalk::dingtalk_client(15s, std::move(options));
  if (auto token = co_await dingtalk::dingtalk_token(client, *dingtalk, tokens); !token) co_return std::move(token).error();
  // Works from the app data and takes no token cache, unlike the second steps of Feishu and QQ.
  auto stream = co_await dingtalk::dingtalk_open_stream(client, std::move(*dingtalk));
  if (!stream) {
    // Credentials refused at this step are still the credentials' fault, said in their words.
    if (stream.error().message.starts_with(dingtalk::kDingtalkRejected)) co_return std::move(stream).error();
    co_return fail(fmt::format("DingTalk accepted the app, but Stream mode is not available: {}", stream.error().message));
  }
  co_return ok();
}

Task<Result<void>> check_qqbot_settings(ChannelSettings settings, AccessTokenCache& tokens,
                                         http::HttpClientOptions options) {
  auto qq = qqbot::qqbot_settings(settings);
  if (!qq) co_return std::move(qq).error();
  const LimitedClient client = qqbot::qq_client(15s, std::move(options));
  if (auto token = co_await qqbot::qqbot_token(client, *qq, tokens); !token) co_return std::move(token).error();
  // Asks for the gateway address but does not connect to it; the address itself is dropped.
  auto gateway = co_await qqbot::qqbot_gateway_url(client, std::move(*qq), tokens);
  if (!gateway) co_return fail(fmt::format("QQ accepted the app, but its gateway is not available: {}", gateway.error().message));
  co_return ok();
}

Task<Result<void>> check_yuanbao_settings(ChannelSettings settings, http::HttpClientOptions options,
                                          std::chrono::milliseconds busy_wait) {
  // Read first, so when both fields are missing the person is told about the App ID.
  auto app_id = config_text(settings, "appId");
  if (!app_id) co_return fail("Enter the App ID.");
  auto secret = required_secret(settings, "appSecret");
  if (!secret) co_return std::move(secret).error();
  auto signed_in = co_await yuanbao::yuanbao_sign_in(std::move(*app_id), std::move(*secret), std::move(options), busy_wait);
  if (!signed_in) co_return std::move(signed_in).error();
  co_return ok();
}

Task<Result<void>> check_line_settings(ChannelSettings settings, http::HttpClientOptions options) {
  // Only has to be present: the bot request below is given the access token alone, so its success
  // says nothing about this secret.
  if (auto channel_secret = required_secret(settings, "channel_secret"); !channel_secret)
    co_return std::move(channel_secret).error();
  LimitedClient client = line::line_client(15s, std::move(options));
  auto access_token = required_secret(settings, "access_token");
  if (!access_token) co_return std::move(access_token).error();
  auto bot = co_await line::line_bot_info(std::move(client), std::move(*access_token));
  if (!bot) co_return std::move(bot).error();
  co_return ok();
}

Task<Result<void>> check_zalo_settings(ChannelSettings settings, http::HttpClientOptions options) {
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  // The shape is tested while the token is still in place, so a malformed one is refused without a
  // request; `*token` is moved away only in the final call.
  if (auto shaped = zalo::zalo_bot_token(*token); !shaped) co_return shaped;
  LimitedClient client = zalo::zalo_client(15s, std::move(options));
  auto me = co_await zalo::zalo_get_me(std::move(client), std::move(*token));
  if (!me) co_return std::move(me).error();
  co_return ok();
}

// Same steps as the plain Zalo check, but with ClawBot's own token shape and a general request
// that is given the method name.
Task<Result<void>> check_zalo_clawbot_settings(ChannelSettings settings, http::HttpClientOptions options) {
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  if (auto shaped = zalo::zalo_clawbot_token(*token); !shaped) co_return shaped;
  OrderedJson none = OrderedJson::object();
  std::string method = "getMe";
  auto me = co_await zalo::zalo_clawbot_request(std::move(*token), std::move(method), std::move(none), 15s, std::move(options));
  if (!me) co_return std::move(me).error();
  co_return ok();
}

// Asks the zca tool with the arguments `auth status` rather than sending a web request itself.
Task<Result<void>> check_zalo_personal_settings(AsyncRuntime* runtime, ChannelSettings settings,
                                                std::chrono::milliseconds limit) {
  std::vector<std::string> args{"auth", "status"};
  auto status = co_await zalo_personal::run_zca(runtime, std::move(settings), std::move(args), limit);
  if (!status) co_return std::move(status).error();
  // Two different failures: the error above means the run gave no status, while `succeeded` being
  // false means zca ran and did not confirm a login.
  if (!status->succeeded) co_return fail("Not logged in to Zalo. Run zca auth login in a terminal.");
  co_return ok();
}

// Adds twelve probes: five with the token cache, three with HTTP options only, and four written
// out one by one. It returns at the first refusal, leaving the earlier ones registered.
Result<void> add_asian_probes(ChannelsState& state) {
  using TokenCheck = Task<Result<void>> (*)(ChannelSettings, AccessTokenCache&, http::HttpClientOptions);
  // These five share one signature, so a table of names and function pointers can feed a single
  // loop. A function pointer carries no default arguments, which is why `{}` is passed for the
  // options below.
  for (auto [provider, check] : {std::pair<const char*, TokenCheck>{"wechat", &check_wechat_settings},
                                 std::pair<const char*, TokenCheck>{"wecom-callback", &check_wecom_callback_settings},
                                 std::pair<const char*, TokenCheck>{"feishu", &check_feishu_settings},
                                 std::pair<const char*, TokenCheck>{"dingtalk", &check_dingtalk_settings},
                                 std::pair<const char*, TokenCheck>{"qqbot", &check_qqbot_settings}}) {
    // The lambda copies the function pointer, which the loop variable would not keep alive, but
    // holds only the address of the cache: `state` must stay in place for as long as the probe can
    // run.
    SettingsProbe probe = [check = check, tokens = &state.tokens](ChannelSettings settings) {
      return check(std::move(settings), *tokens, {});
    };
    if (auto r = state.probes.add(provider, std::move(probe)); !r) return r;
  }
  using Check = Task<Result<void>> (*)(ChannelSettings, http::HttpClientOptions);
  for (auto [provider, check] : {std::pair<const char*, Check>{"line", &check_line_settings},
                                 std::pair<const char*, Check>{"zalo", &check_zalo_settings},
                                 std::pair<const char*, Check>{"zalo-clawbot", &check_zalo_clawbot_settings}}) {
    SettingsProbe probe = [check = check](ChannelSettings settings) { return check(std::move(settings), {}); };
    if (auto r = state.probes.add(provider, std::move(probe)); !r) return r;
  }
  SettingsProbe weixin = [](ChannelSettings settings) { return check_weixin_settings(std::move(settings)); };
  if (auto r = state.probes.add("weixin", std::move(weixin)); !r) return r;
  // Called by name, so the header's defaults apply: an empty `url`, meaning the real WeCom
  // address, and a 20 second `answer_limit`.
  SettingsProbe wecom = [](ChannelSettings settings) { return check_wecom_settings(std::move(settings)); };
  if (auto r = state.probes.add("wecom", std::move(wecom)); !r) return r;
  SettingsProbe yuanbao = [](ChannelSettings settings) { return check_yuanbao_settings(std::move(settings)); };
  if (auto r = state.probes.add("yuanbao", std::move(yuanbao)); !r) return r;
  SettingsProbe zalo_personal = [runtime = state.runtime()](ChannelSettings settings) {
    return check_zalo_personal_settings(runtime, std::move(settings));
  };
  return state.probes.add("zalo-personal", std::move(zalo_personal));
}

}  // namespace qv::channels
