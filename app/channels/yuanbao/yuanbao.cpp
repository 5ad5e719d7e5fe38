/*
 * Exchanges a bot's App ID and App Secret for a connection token with a signed JSON POST. Each try
 * draws a new nonce and time stamp, hashes them with the credentials and reads the `code` in the
 * reply: 0 yields the token, 10099 waits and goes round again, and another value ends the call
 * with a readable error. The two address functions read the environment at each call, so nothing
 * is kept between calls.
 */
#include "app/channels/yuanbao/yuanbao.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <ctime>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/channels/common/platform_client.h"
#include "app/channels/yuanbao/protocol.h"
#include "app/core/json.h"
#include "app/core/random.h"
#include "app/core/utf8.h"

namespace qv::channels::yuanbao {

namespace {

using namespace std::chrono_literals;


// SHA-256 gives 32 bytes, so the result is 64 hex characters; `mac_len` carries the real length
// because the buffer is sized for the longest digest.
std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &mac_len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

// The wall-clock time at UTC+8 with its fixed offset text; empty when no date can be formed.
std::string china_time_stamp() {
  // Moving the clock 28800 s (8 h) ahead and formatting it as UTC gives UTC+8 whatever the host's
  // time zone: Unix time 0 becomes 1970-01-01T08:00:00+08:00.
  const std::time_t shifted = std::time(nullptr) + 28800;
  std::tm parts{};
  if (::gmtime_r(&shifted, &parts) == nullptr) return {};
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+08:00", &parts);
  return std::string(text, n);
}

// An unset and an empty variable both give `otherwise`. Trailing slashes go because the sign-in
// appends a path that begins with one.
std::string from_env(const char* name, std::string_view otherwise) {
  const char* v = std::getenv(name);
  std::string out = v != nullptr && *v != '\0' ? std::string(v) : std::string(otherwise);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

std::string yuanbao_api_base() { return from_env("QUONVELLI_YUANBAO_URL", kYuanbaoApiBase); }
std::string yuanbao_socket_url() { return from_env("QUONVELLI_YUANBAO_WS_URL", kYuanbaoSocketUrl); }

Task<Result<YuanbaoSignIn>> yuanbao_sign_in(std::string app_id, std::string app_secret, http::HttpClientOptions options,
                                            std::chrono::milliseconds busy_wait) {
  const LimitedClient client{15s, std::move(options)};
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Drawn inside the loop so that a retry is signed afresh; the body must carry the very nonce
    // and stamp that went into the signature.
    const std::string nonce = random_hex(16);
    const std::string stamp = china_time_stamp();
    OrderedJson body{{"app_key", app_id},
                     {"nonce", nonce},
                     {"timestamp", stamp},
                     {"signature", hmac_hex(app_secret, fmt::format("{}{}{}{}", nonce, stamp, app_id, app_secret))}};
    http::HttpRequest request{.method = "POST", .url = yuanbao_api_base() + "/api/v5/robotLogic/sign-token"};
    request.headers = {{"Content-Type", "application/json"},
                       {"X-AppVersion", "0.1.1"},
                       {"X-Bot-Version", "0.1.1"},
                       {"X-OperationSystem", "windows"},
                       {"X-Instance-Id", "17"}};
    request.body = body.dump();
    auto answer = co_await limited_call(client, std::move(request));
    if (!answer) co_return fail(http::unreachable("Could not reach Yuanbao.", answer));
    if (answer->status == 401 || answer->status == 403) co_return fail(fmt::format("{} App ID or App Secret.", kYuanbaoRejected));
    if (answer->status < 200 || answer->status > 299)
      co_return fail(fmt::format("Yuanbao answered the sign-in with HTTP {}.", answer->status));
    const Json parsed = parse_json_or_discarded(answer->body);
    if (parsed.is_discarded()) co_return fail("Yuanbao returned invalid JSON.");
    // A code that cannot be read becomes -1 and so ends as a rejection, not as a sign-in.
    const std::int64_t code = json_i64(json_member(parsed, "code")).value_or(-1);
    if (code == 10099) {
      // No wait follows the fourth try: with a 1 s `busy_wait` the call sleeps about 3 s in all
      // before it reports busy.
      if (attempt < 3) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, busy_wait);
        co_await timer.async_wait(asio::use_awaitable);
      }
      continue;
    }
    if (code == 0) {
      const Json& data = json_member(parsed, "data");
      // A missing or non-string field reads as empty; only the token is required, so `bot_id` and
      // `source` may come back empty.
      const auto field = [&](std::string_view key) {
        const Json& value = json_member(data, key);
        return value.is_string() ? trim(value.get_ref<const std::string&>()) : std::string();
      };
      YuanbaoSignIn signed_in{field("token"), field("bot_id"), field("source")};
      if (signed_in.token.empty()) co_return fail("Yuanbao did not return a connection token.");
      co_return signed_in;
    }
    const Json& msg = json_member(parsed, "msg");
    const std::string message = msg.is_string() ? cut_chars(trim(msg.get_ref<const std::string&>()), 120) : std::string();
    // With code 7 the bracket reads "code 7" when no message came, and "code 7: text" otherwise.
    const std::string inner = message.empty() ? fmt::format("code {}", code) : fmt::format("code {}: {}", code, message);
    co_return fail(fmt::format("{} App ID or App Secret ({}).", kYuanbaoRejected, inner));
  }
  co_return fail("Yuanbao is busy and did not sign the connection; retrying later.");
}

}  // namespace qv::channels::yuanbao
