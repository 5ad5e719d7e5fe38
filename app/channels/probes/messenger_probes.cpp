#include "app/channels/probes/messenger_probes.h"

#include <fmt/format.h>

#include "app/channels/bluebubbles/bluebubbles.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/email/imap.h"
#include "app/channels/imessage/imsg.h"
#include "app/channels/irc/irc.h"
#include "app/channels/mattermost/mattermost.h"
#include "app/channels/net/http_call.h"
#include "app/channels/settings_check.h"
#include "app/channels/whatsapp/waha.h"
#include "app/core/json.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kCheckLimit{15};

bool is_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }


}  // namespace

Result<std::string> mattermost_settings(const ChannelSettings& settings) {
  auto url = config_text(settings, "url");
  if (!url) return fail("Enter the Server URL.");
  // The address as people copy it from their browser or the API docs: a trailing "/api/v4"
  // is the path every call adds itself, so it goes.
  std::string base = mattermost::mattermost_api_base(*url);
  if (!is_web_address(base) || base.size() == base.find("://") + 3)
    return fail("Enter the Server URL starting with http:// or https://, without /api/v4.");
  return base;
}

Task<Result<void>> check_mattermost_settings(ChannelSettings settings) {
  auto server = mattermost_settings(settings);
  if (!server) co_return std::move(server).error();
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  auto bot = co_await mattermost::mattermost_me(std::move(*server), std::move(*token), kCheckLimit);
  if (!bot) co_return std::move(bot).error();
  co_return ok();
}

Result<std::string> matrix_homeserver(const ChannelSettings& settings) {
  auto url = config_text(settings, "homeserver");
  if (!url) return fail("Enter the Homeserver.");
  if (!is_web_address(*url))
    return fail("Enter the Matrix homeserver URL including https://, for example https://matrix.org.");
  return without_trailing_slashes(*url);
}

Task<Result<void>> check_matrix_settings(ChannelSettings settings) {
  auto homeserver = matrix_homeserver(settings);
  if (!homeserver) co_return std::move(homeserver).error();
  auto token = required_secret(settings, "access_token");
  if (!token) co_return std::move(token).error();
  http::HttpRequest request{.method = "GET", .url = *homeserver + "/_matrix/client/v3/account/whoami"};
  request.headers = {{"Authorization", "Bearer " + *token}};
  request.total_timeout = 45s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(http::unreachable(fmt::format("Could not reach {}.", *homeserver), answer));
  const Json body = parse_json_or_discarded(answer->body);
  const std::string code = to_lower(json_trimmed_text(body, "errcode").value_or(""));
  if (answer->status == 401 || answer->status == 403 || code == "m_unknown_token" || code == "m_missing_token" ||
      code == "m_forbidden")
    co_return fail("Matrix rejected this access token.");
  if (!http_success(answer->status) || !code.empty())
    co_return fail(fmt::format("Matrix {}: {}", json_trimmed_text(body, "errcode").value_or(fmt::format("HTTP {}", answer->status)),
                               json_trimmed_text(body, "error").value_or("request failed")));
  if (!json_trimmed_text(body, "user_id")) co_return fail("Matrix did not say which account this access token belongs to.");
  co_return ok();
}

Result<std::string> signal_daemon_url(const ChannelSettings& settings) {
  auto url = config_text(settings, "url");
  if (!url) return fail("Enter the signal-cli daemon HTTP address.");
  std::string address = without_trailing_slashes(std::move(*url));
  // Only the lower-case schemes count: anything else is taken for a host and gets http in front.
  return is_web_address(address) ? address : "http://" + address;
}

Task<Result<void>> check_signal_settings(ChannelSettings settings) {
  auto daemon = signal_daemon_url(settings);
  if (!daemon) co_return std::move(daemon).error();
  http::HttpRequest request{.method = "GET", .url = *daemon + "/api/v1/check"};
  request.connect_timeout = 10s;
  request.total_timeout = 10s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(http::unreachable(
      fmt::format("Could not reach the signal-cli daemon at {}. Is it running?", http::without_user_info(*daemon)), answer));
  if (!http_success(answer->status))
    co_return fail(fmt::format(
        "signal-cli answered {} at {}/api/v1/check. Confirm the daemon is running with --http and linked to the phone "
        "number.",
        http_status_line(answer->status), http::without_user_info(*daemon)));
  co_return ok();
}

Result<std::string> whatsapp_base_url(const ChannelSettings& settings) {
  constexpr std::string_view kSample = "Enter the WAHA address, like http://127.0.0.1:3000.";
  auto url = config_text(settings, "url");
  if (!url) return fail("Enter the WAHA address.");
  std::string_view scheme = "http";
  std::string_view rest = *url;
  if (const auto mark = rest.find("://"); mark != std::string_view::npos) {
    scheme = rest.substr(0, mark);
    rest.remove_prefix(mark + 3);
    if (scheme != "http" && scheme != "https") return fail(std::string(kSample));
  }
  if (rest.find_first_not_of('/') == std::string_view::npos) return fail(std::string(kSample));
  // A path stays: a WAHA behind a reverse proxy answers under it.
  return fmt::format("{}://{}", scheme, without_trailing_slashes(std::string(rest)));
}

std::string whatsapp_session_name(const ChannelSettings& settings) {
  return config_text(settings, "session").value_or("default");
}

Task<Result<void>> check_whatsapp_settings(ChannelSettings settings) {
  auto base = whatsapp_base_url(settings);
  if (!base) co_return std::move(base).error();
  whatsapp::WahaTarget target{*base, whatsapp_session_name(settings), secret_text(settings, "api_key"), kCheckLimit};
  // A session WAHA does not know yet passes too: the runner creates it.
  auto record = co_await whatsapp::waha_session(std::move(target));
  if (!record) co_return std::move(record).error();
  co_return ok();
}

std::string bluebubbles_url(std::string_view server, std::string_view path, std::string_view password) {
  std::string url = without_trailing_slashes(std::string(server)) + "/api/v1/" + std::string(path);
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + "password=" + http::percent_encode(password);
}

Task<Result<void>> check_bluebubbles_settings(ChannelSettings settings) {
  auto server = config_text(settings, "server");
  if (!server) co_return fail("Enter the BlueBubbles Server address.");
  auto password = required_secret(settings, "password");
  if (!password) co_return std::move(password).error();
  http::HttpRequest request{.method = "GET", .url = bluebubbles_url(*server, "ping", *password)};
  request.total_timeout = kCheckLimit;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(http::unreachable(fmt::format("Could not reach the BlueBubbles server at {}.", http::without_user_info(*server)), answer));
  if (http_success(answer->status)) co_return ok();
  // The same sentence the runner and the sender give for the answer.
  co_return fail(bluebubbles::bluebubbles_refusal(answer->status, answer->body));
}

Task<Result<void>> check_irc_settings(ChannelSettings settings) {
  auto server = config_text(settings, "server");
  if (!server) co_return fail("Enter the Server.");
  auto wanted = config_text(settings, "nickname");
  if (!wanted) co_return fail("Enter the Nickname.");
  auto nickname = irc::check_irc_nickname(*wanted);
  if (!nickname) co_return std::move(nickname).error();
  auto port = irc::irc_port(settings);
  if (!port) co_return std::move(port).error();
  const bool tls = config_flag(settings, "tls", true);
  irc::IrcOptions options{.server = *server, .port = *port, .tls = tls, .nickname = *nickname,
                     .password = secret_text(settings, "password")};
  auto session = co_await irc::irc_connect(std::move(options));
  if (!session) co_return std::move(session).error();
  std::string quit_line = "QUIT :bye";
  auto quit = co_await irc::irc_quit(**session, std::move(quit_line));
  co_return quit;
}

Task<Result<void>> check_email_settings(ChannelSettings settings, std::chrono::milliseconds limit) {
  auto mail = email::email_settings(settings);
  if (!mail) co_return std::move(mail).error();
  // One limit for the whole sign-in; SMTP is not tried.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto imap = co_await email::imap_connect(mail->imap_host, mail->imap_port, deadline);
  if (!imap) co_return std::move(imap).error();
  auto login = co_await email::imap_login(**imap, mail->address, mail->password, deadline);
  if (!login) co_return login;
  std::string logout = "LOGOUT";
  auto ignored = co_await (*imap)->command(std::move(logout), 65536, deadline);
  (void)ignored;
  co_return ok();
}

Result<void> add_messenger_probes(ChannelsState& state) {
  for (auto [provider, probe] : {std::pair{"mattermost", &check_mattermost_settings}, std::pair{"matrix", &check_matrix_settings},
                                 std::pair{"signal", &check_signal_settings}, std::pair{"whatsapp", &check_whatsapp_settings},
                                 std::pair{"bluebubbles", &check_bluebubbles_settings},
                                 std::pair{"irc", &check_irc_settings}})
    if (auto r = state.probes.add(provider, probe); !r) return r;
  SettingsProbe email = [](ChannelSettings settings) { return check_email_settings(std::move(settings)); };
  if (auto r = state.probes.add("email", std::move(email)); !r) return r;
  SettingsProbe imessage = [](ChannelSettings settings) { return imessage::check_imessage_settings(std::move(settings)); };
  return state.probes.add("imessage", std::move(imessage));
}

}  // namespace qv::channels
