#include "app/channels/probes/agent_probes.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "app/channels/buzz/buzz.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/net/http_call.h"
#include "app/channels/raft/raft.h"
#include "app/channels/settings_check.h"
#include "app/core/json.h"
#include "app/core/utf8.h"
#include "app/http/http.h"

namespace qv::channels {

namespace {

using namespace std::chrono_literals;

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}


}  // namespace

Result<std::string> relay_url(std::string_view url) {
  std::string address = without_trailing_slashes(trim(url));
  for (auto [from, to] : {std::pair{"http://", "ws://"}, std::pair{"https://", "wss://"}})
    if (address.starts_with(from)) address = to + address.substr(std::string_view(from).size());
  if ((!address.starts_with("ws://") && !address.starts_with("wss://")) ||
      address.size() == (address.starts_with("wss://") ? 6u : 5u))
    return fail("Enter the Connector URL starting with wss:// or https://.");
  if (!address.ends_with("/relay")) address += "/relay";
  return address;
}

std::string relay_http_url(std::string_view socket_url) {
  if (socket_url.starts_with("wss://")) return "https://" + std::string(socket_url.substr(6));
  if (socket_url.starts_with("ws://")) return "http://" + std::string(socket_url.substr(5));
  return std::string(socket_url);
}

Task<Result<void>> check_relay_settings(ChannelSettings settings) {
  auto url = config_text(settings, "url");
  if (!url) co_return fail("Enter the Connector URL.");
  auto socket = relay_url(*url);
  if (!socket) co_return std::move(socket).error();
  if (!secret_text(settings, "secret") && !secret_text(settings, "identity"))
    co_return fail("Enter the Gateway secret, or an Identity token to provision one.");
  http::HttpRequest request{.method = "GET", .url = relay_http_url(*socket)};
  request.total_timeout = 20s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail("Could not reach this relay connector.");
  co_return ok();
}

Result<std::string> clickclack_server_url(std::string_view text) {
  std::string url = without_trailing_slashes(trim(text));
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("Enter the Server URL starting with https://.");
  const std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
  if (rest.empty() || rest.front() == '/' || rest.find_first_of("?# ") != std::string_view::npos)
    return fail("Enter the Server URL as https://host.");
  return url;
}

namespace {

constexpr std::string_view kClaimPath = "/api/bot-setup-codes/claim";

// The host of an address, for the local-server rule: after "://" up to '/', after the last
// '@', inside brackets or before ':', in lower case.
std::string clickclack_host(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto end = rest.find(']');
    rest = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return to_lower(rest);
}

// A "127." name is local only as an IPv4 literal: 127.evil.example is someone else's server.
bool loopback_ipv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
}

bool local_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.ends_with(".localhost") || loopback_ipv4(host);
}

}  // namespace

Result<std::optional<ClickClackSetup>> clickclack_claim_setup_code(const ChannelSettings& settings) {
  auto secret = secret_text(settings, "setup_code");
  if (!secret) return std::optional<ClickClackSetup>();
  const std::string text = trim(*secret);
  ClickClackSetup setup;
  std::string code;
  if (const auto hash = text.find('#'); hash != std::string::npos) {
    code = text.substr(hash + 1);
    const std::string link = without_trailing_slashes(text.substr(0, hash));
    if (link.ends_with(kClaimPath)) {
      auto url = clickclack_server_url(std::string_view(link).substr(0, link.size() - kClaimPath.size()));
      if (!url) return std::move(url).error();
      setup.url = std::move(*url);
      setup.claim_url = link;
    } else {
      auto url = clickclack_server_url(link);
      if (!url) return std::move(url).error();
      setup.url = std::move(*url);
      setup.claim_url = setup.url + std::string(kClaimPath);
    }
  } else {
    code = text;
    auto configured = config_text(settings, "url");
    if (!configured) return fail("Enter the Server URL for this setup code.");
    auto url = clickclack_server_url(*configured);
    if (!url) return std::move(url).error();
    setup.url = std::move(*url);
    setup.claim_url = setup.url + std::string(kClaimPath);
  }
  constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (char c : code) {
    if (c == ' ' || c == '-') continue;
    setup.code.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (setup.code.size() != 12 || setup.code.find_first_not_of(kCrockford) != std::string::npos)
    return fail("ClickClack rejected this setup code. Paste the code as XXXX-XXXX-XXXX or the whole setup link.");
  if (setup.url.starts_with("http://") && !local_host(clickclack_host(setup.url)))
    return fail("ClickClack setup codes need https:// unless the server runs on this computer.");
  return std::optional<ClickClackSetup>(std::move(setup));
}

Result<std::string> clickclack_base_url(const ChannelSettings& settings) {
  if (auto url = config_text(settings, "url")) return clickclack_server_url(*url);
  auto setup = clickclack_claim_setup_code(settings);
  if (!setup) return std::move(setup).error();
  if (!*setup) return fail("Enter the Server URL.");
  return (*setup)->url;
}

namespace {

// One API call with the bot token: the parsed answer, or the sentence for the person.
Task<Result<Json>> clickclack_request(std::string base, std::string path, std::string token) {
  http::HttpRequest request{.method = "GET", .url = base + path};
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail("Could not reach this ClickClack server.");
  if (answer->status == 401 || (answer->status == 403 && path == "/api/me"))
    co_return fail("ClickClack rejected this bot token. Create a new token in ClickClack.");
  const Json body = Json::parse(answer->body, nullptr, false);
  if (answer->status >= 200 && answer->status <= 299) {
    if (body.is_discarded()) co_return fail("ClickClack sent an unreadable answer.");
    co_return body;
  }
  std::string detail;
  if (body.is_object() && body.contains("error")) {
    const Json& error = body["error"];
    if (error.is_string()) detail = error.get<std::string>();
    else if (error.is_object() && error.contains("message") && error["message"].is_string())
      detail = error["message"].get<std::string>();
  }
  co_return fail(trim(fmt::format("ClickClack answered {} {}", answer->status, cut_chars(detail, 160))));
}

bool same_text_ignoring_case(const Json& value, std::string_view text) {
  return value.is_string() && to_lower(value.get<std::string>()) == to_lower(text);
}

Task<Result<void>> clickclack_token_check(ChannelSettings settings, std::string token) {
  auto base = clickclack_base_url(settings);
  if (!base) co_return std::move(base).error();
  auto me = co_await clickclack_request(*base, "/api/me", token);
  if (!me) co_return std::move(me).error();
  const Json& user = me->is_object() && me->contains("user") ? (*me)["user"] : *me;
  if (!user.is_object() || !user.contains("id") || !user["id"].is_string() || user["id"].get<std::string>().empty())
    co_return fail("ClickClack did not identify this bot.");
  const auto workspace = config_text(settings, "workspace");
  if (workspace && workspace->starts_with("wsp_")) co_return ok();
  auto listed = co_await clickclack_request(*base, "/api/workspaces", token);
  if (!listed) co_return std::move(listed).error();
  const Json spaces = listed->is_object() && listed->contains("workspaces") && (*listed)["workspaces"].is_array()
                          ? (*listed)["workspaces"]
                          : Json::array();
  if (workspace) {
    for (const auto& w : spaces) {
      if (!w.is_object()) continue;
      bool matched = false;
      for (const char* key : {"slug", "name", "id"})
        if (w.contains(key) && same_text_ignoring_case(w[key], *workspace)) matched = true;
      if (!matched) continue;
      if (w.contains("id") && w["id"].is_string()) co_return ok();
      break;
    }
    co_return fail(fmt::format("This bot is not in a workspace called {}.", *workspace));
  }
  if (spaces.empty()) co_return fail("This bot is not in any workspace yet.");
  if (spaces.size() > 1) co_return fail("This bot is in several workspaces. Enter the Workspace.");
  if (!spaces[0].is_object() || !spaces[0].contains("id") || !spaces[0]["id"].is_string())
    co_return fail("ClickClack sent a workspace without an id.");
  co_return ok();
}

}  // namespace

Task<Result<void>> check_clickclack_settings(ChannelSettings settings) {
  if (auto token = secret_text(settings, "token")) co_return co_await clickclack_token_check(settings, *token);
  auto setup = clickclack_claim_setup_code(settings);
  if (!setup) co_return std::move(setup).error();
  if (!*setup) co_return fail("Enter the Bot token or a Setup code.");
  // Only whether the server answers: the code stays unclaimed for the connection's own start.
  http::HttpRequest request{.method = "GET", .url = (*setup)->claim_url};
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail("Could not reach this ClickClack server.");
  co_return ok();
}

Task<Result<void>> check_photon_settings(ChannelSettings settings) {
  auto sidecar = photon_sidecar_url(settings);
  if (!sidecar) co_return std::move(sidecar).error();
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  http::HttpRequest request{.method = "GET", .url = *sidecar + "/healthz"};
  request.headers = {{"X-Dozize-Sidecar-Token", *token}};
  request.connect_timeout = 10s;
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(fmt::format("Could not reach the Photon sidecar at {}. Is it running?", *sidecar));
  const Json body = Json::parse(answer->body, nullptr, false);
  const auto error_class = json_trimmed_text(body, "error_class");
  if (error_class == "auth_or_config")
    co_return fail("Photon refused the request. Check the project id and secret the sidecar runs with.");
  if (error_class == "target_not_allowed")
    co_return fail("Photon's shared lines cannot start a conversation with someone who never texted the line.");
  const bool refused = body.is_object() && body.contains("ok") && body["ok"] == false;
  if (answer->status < 200 || answer->status > 299 || refused) {
    std::string why = json_trimmed_text(body, "error").value_or(trim(answer->body));
    if (why.empty()) why = "no details";
    co_return fail(fmt::format("The Photon sidecar answered HTTP {}: {}", answer->status, cut_chars(why, 200)));
  }
  co_return ok();
}

Result<void> add_agent_probes(ChannelsState& state) {
  if (auto r = state.probes.add("relay", &check_relay_settings); !r) return r;
  if (auto r = state.probes.add("clickclack", &check_clickclack_settings); !r) return r;
  if (auto r = state.probes.add("photon", &check_photon_settings); !r) return r;
  SettingsProbe buzz = [](ChannelSettings settings) { return check_buzz_settings(std::move(settings)); };
  if (auto r = state.probes.add("buzz", std::move(buzz)); !r) return r;
  SettingsProbe raft = [runtime = state.runtime()](ChannelSettings settings) {
    return check_raft_settings(runtime, std::move(settings));
  };
  return state.probes.add("raft", std::move(raft));
}

}  // namespace qv::channels
