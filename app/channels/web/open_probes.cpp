#include "app/channels/web/open_probes.h"

#include <fmt/format.h>


#include "app/async/all_of.h"
#include "app/channels/net/http_call.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/runner/websocket.h"
#include "app/channels/settings_check.h"
#include "app/channels/tlon/tlon.h"
#include "app/core/base64.h"
#include "app/core/json.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPublicNtfy = "https://ntfy.sh";

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    std::string piece = trim(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

// "Bearer" for an access token, "Basic" for "user:password"; none without a token.
std::optional<http::HttpHeader> ntfy_auth_header(const ChannelSettings& settings) {
  auto token = secret_text(settings, "token");
  if (!token) return std::nullopt;
  const std::string value = trim(*token);
  if (value.find(':') != std::string::npos) return http::HttpHeader{"authorization", "Basic " + base64_encode(value)};
  return http::HttpHeader{"authorization", "Bearer " + value};
}

// An entity id is "domain.object", each part of lower-case letters, digits and '_'.
bool entity_id(std::string_view id) {
  const std::size_t dot = id.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == dot) continue;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Result<void> homeassistant_entities(const ChannelSettings& settings) {
  const auto entities = comma_list(config_text(settings, "entities").value_or(""));
  for (const auto& e : entities)
    if (!entity_id(e)) return fail(fmt::format("{} is not a Home Assistant entity. Entities look like sensor.washer.", e));
  if (entities.empty() && !config_flag(settings, "watch_all", false))
    return fail("Enter the Entities to watch, or turn on Watch all.");
  return ok();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_a2a_peer_tokens(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& piece : comma_list(text)) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(std::string_view(piece).substr(0, eq));
    std::string token = trim(std::string_view(piece).substr(eq + 1));
    if (name.empty() || token.empty()) continue;
    out.emplace_back(std::move(name), std::move(token));
  }
  return out;
}

Result<void> check_a2a_settings(const ChannelSettings& settings) {
  auto token = required_secret(settings, "token");
  if (!token) return std::move(token).error();
  if (auto r = check_min_chars(*token, "Use an Access token of at least 16 characters."); !r) return r;
  if (auto peers = secret_text(settings, "peer_tokens")) {
    const auto pairs = parse_a2a_peer_tokens(*peers);
    if (pairs.empty()) return fail("Write Per-agent tokens as name=token pairs separated by commas.");
    for (const auto& [name, value] : pairs)
      if (auto r = check_min_chars(value, "Use per-agent tokens of at least 16 characters."); !r) return r;
  }
  return check_public_url(settings);
}

Result<std::string> homeassistant_settings(const ChannelSettings& settings) {
  auto url = config_text(settings, "url");
  if (!url) return fail("Enter the Home Assistant URL.");
  if (!url->starts_with("http://") && !url->starts_with("https://"))
    return fail("Enter the Home Assistant URL starting with http:// or https://.");
  return without_trailing_slashes(*url);
}

Task<Result<void>> check_home_assistant_settings(ChannelSettings settings) {
  if (auto r = homeassistant_entities(settings); !r) co_return r;
  auto base = homeassistant_settings(settings);
  if (!base) co_return std::move(base).error();
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  http::HttpRequest request{.method = "GET", .url = *base + "/api/"};
  request.headers = {{"authorization", "Bearer " + *token}};
  request.total_timeout = 10s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail("Could not reach Home Assistant. Check the URL and that the server is running.");
  if (answer->status == 200) {
    const Json body = Json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) co_return fail("Home Assistant returned an unexpected response; check the base URL.");
    if (body.is_object() && body.contains("message") && body["message"] == "API running.") co_return ok();
    co_return fail("This URL answered, but not like the Home Assistant API. Check the base URL.");
  }
  if (answer->status == 401) co_return fail("Home Assistant rejected this access token.");
  co_return fail(fmt::format("Home Assistant {} while checking this URL.", answer->status));
}

Result<NtfySettings> ntfy_settings(const ChannelSettings& settings) {
  auto topic = config_text(settings, "topic");
  if (!topic) return fail("Enter the ntfy topic.");
  std::string server = config_text(settings, "server").value_or(std::string(kPublicNtfy));
  if (server.find("://") == std::string::npos) server = "https://" + server;
  return NtfySettings{without_trailing_slashes(std::move(server)), std::move(*topic)};
}

Task<Result<void>> check_ntfy_settings(ChannelSettings settings) {
  auto ntfy = ntfy_settings(settings);
  if (!ntfy) co_return std::move(ntfy).error();
  if (!ntfy->server.starts_with("http://") && !ntfy->server.starts_with("https://"))
    co_return fail("Could not reach the ntfy server.");
  http::HttpRequest request{.method = "GET",
                            .url = fmt::format("{}/{}/json?poll=1&since=10s", ntfy->server, http::percent_encode(ntfy->topic))};
  if (auto auth = ntfy_auth_header(settings)) request.headers.push_back(std::move(*auth));
  request.connect_timeout = 15s;
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail("Could not reach the ntfy server.");
  if (answer->status == 401 || answer->status == 403) co_return fail("ntfy rejected this access token.");
  if (answer->status == 404) co_return fail("ntfy topic not found on this server.");
  co_return ok();
}

Result<NextcloudTalkSettings> nextcloud_talk_settings(const ChannelSettings& settings) {
  auto url = config_text(settings, "url");
  if (!url) return fail("Enter the Server URL.");
  if (!url->starts_with("http://") && !url->starts_with("https://"))
    return fail("Enter the Server URL starting with https://.");
  std::string base = without_trailing_slashes(*url);
  if (base.ends_with("/index.php")) base = without_trailing_slashes(base.substr(0, base.size() - 10));
  auto username = config_text(settings, "username");
  if (!username) return fail("Enter the Bot username.");
  auto password = required_secret(settings, "app_password");
  if (!password) return std::move(password).error();
  return NextcloudTalkSettings{std::move(base), std::move(*username), std::move(*password)};
}

Task<Result<void>> check_nextcloud_talk_settings(ChannelSettings settings) {
  auto talk = nextcloud_talk_settings(settings);
  if (!talk) co_return std::move(talk).error();
  auto get = [&](std::string path) {
    http::HttpRequest request{.method = "GET", .url = talk->base + path};
    request.headers = {{"authorization", "Basic " + base64_encode(talk->username + ":" + talk->password)},
                       {"OCS-APIRequest", "true"},
                       {"Accept", "application/json"}};
    request.total_timeout = 15s;
    return http_call(std::move(request));
  };
  // The sign-in check: the bot user's own id.
  auto whoami = co_await get("/ocs/v2.php/cloud/user?format=json");
  if (!whoami) co_return fail("Could not reach the Nextcloud server. Check the Server URL.");
  if (whoami->status < 200 || whoami->status > 299)
    co_return fail(fmt::format("Nextcloud answered the sign-in check with HTTP {}. Check the Server URL.", whoami->status));
  const Json user = Json::parse(whoami->body, nullptr, false);
  const Json* id = user.is_object() ? &user : nullptr;
  for (const char* key : {"ocs", "data", "id"})
    id = id != nullptr && id->is_object() && id->contains(key) ? &(*id)[key] : nullptr;
  if (id == nullptr || !id->is_string()) co_return fail("This address did not answer like Nextcloud. Check the Server URL.");
  // The bot's conversations, which Talk lists only with the app enabled.
  auto rooms = co_await get("/ocs/v2.php/apps/spreed/api/v4/room");
  if (!rooms) co_return fail("Could not reach the Nextcloud server. Check the Server URL.");
  if (rooms->status < 200 || rooms->status > 299)
    co_return fail(fmt::format("Nextcloud Talk answered the conversation list with HTTP {}.", rooms->status));
  co_return ok();
}

Task<Result<void>> check_tlon_settings(ChannelSettings settings) { return check_tlon_login(std::move(settings)); }

Result<std::string> synology_incoming_url(const ChannelSettings& settings) {
  auto url = secret_text(settings, "incoming_url");
  const std::string text = url ? trim(*url) : std::string();
  if ((!text.starts_with("https://") && !text.starts_with("http://")) ||
      text.find("SYNO.Chat.External") == std::string::npos || text.find("token=") == std::string::npos)
    return fail(
        "Paste the bot's incoming URL from Synology Chat. It starts with http(s):// and contains SYNO.Chat.External and "
        "token=.");
  return text;
}

Task<Result<void>> check_synology_chat_settings(ChannelSettings settings) {
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  auto incoming = synology_incoming_url(settings);
  if (!incoming) co_return std::move(incoming).error();
  if (auto r = check_public_url(settings); !r) co_return r;
  // Only the bot's own incoming method can be turned into the user list, which answers
  // without posting anything.
  constexpr std::string_view kChatbot = "method=chatbot";
  if (incoming->find(kChatbot) == std::string::npos) co_return ok();
  std::string users = *incoming;
  constexpr std::string_view kUserList = "method=user_list";
  for (std::size_t at = users.find(kChatbot); at != std::string::npos; at = users.find(kChatbot, at + kUserList.size()))
    users.replace(at, kChatbot.size(), kUserList);
  http::HttpRequest request{.method = "GET", .url = std::move(users)};
  request.total_timeout = 20s;
  auto answer = co_await http_call(std::move(request));
  if (!answer)
    co_return fail(
        "Could not reach the Synology NAS. Check the incoming URL, and the certificate toggle for a self-signed NAS.");
  const Json body = Json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) co_return fail("The NAS did not answer like Synology Chat.");
  if (body.is_object() && body.contains("success") && body["success"] == true) co_return ok();
  co_return fail("Synology Chat rejected the bot's incoming URL.");
}

namespace {

// The reason of a SimpleX command error: its first non-blank message, else its type.
std::string simplex_error_text(const Json& answer) {
  for (const char* pointer : {"/chatError/errorType/message", "/chatError/message", "/error/message", "/message"}) {
    const Json::json_pointer at(pointer);
    if (!answer.contains(at)) continue;
    const Json& value = answer.at(at);
    if (value.is_string() && !trim(value.get<std::string>()).empty()) return trim(value.get<std::string>());
  }
  if (answer.contains("type") && answer["type"].is_string()) return answer["type"].get<std::string>();
  return "error";
}

// Reads until the answer to our command; every other message is the CLI's own traffic.
Task<Result<void>> await_simplex_answer(ChannelSocket& socket, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto message = co_await socket.read(deadline);
    if (!message) {
      switch (socket.last_end()) {
        case ChannelSocket::ReadEnd::closed:
          co_return fail("The SimpleX CLI closed the WebSocket before answering.");
        case ChannelSocket::ReadEnd::timed_out:
          co_return fail("The SimpleX CLI did not answer within 10 seconds. Check that simplex-chat is running with -p 5225.");
        default:
          co_return fail("SimpleX WebSocket failed: " + message.error().message);
      }
    }
    if (!message->text) continue;
    const Json parsed = Json::parse(message->data, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("corrId") || parsed["corrId"] != "verify-1") continue;
    const Json& answer = parsed.contains("resp") ? parsed["resp"] : parsed;
    if (answer.is_object() && answer.contains("type") && answer["type"] == "chatCmdError")
      co_return fail("SimpleX rejected the command: " + simplex_error_text(answer));
    co_return ok();
  }
}

}  // namespace

Task<Result<void>> check_simplex_settings(ChannelSettings settings, std::chrono::milliseconds answer_limit) {
  auto url = config_text(settings, "ws_url");
  if (!url) co_return fail("Enter the SimpleX WebSocket URL.");
  auto socket = co_await ChannelSocket::connect(*url);
  if (!socket) co_return std::move(socket).error();
  OrderedJson command = OrderedJson::object();
  command["corrId"] = "verify-1";
  command["cmd"] = "/contacts";
  Result<void> outcome = co_await (*socket)->send_text(command.dump());
  if (outcome) outcome = co_await await_simplex_answer(**socket, answer_limit);
  else outcome = fail("SimpleX WebSocket failed: " + outcome.error().message);
  co_await (*socket)->close();
  co_return outcome;
}

Task<Result<void>> check_nostr_settings(ChannelSettings settings, std::chrono::milliseconds relay_limit) {
  auto secret = required_secret(settings, "private_key");
  if (!secret) co_return std::move(secret).error();
  if (auto keys = nostr_private_key(*secret); !keys) co_return std::move(keys).error();
  auto relays = nostr_relays(settings);
  if (!relays) co_return std::move(relays).error();
  // Every relay at once: the check waits for the slowest, never for each in turn.
  auto reach = [relay_limit](std::string relay) -> Task<bool> {
    auto socket = co_await ChannelSocket::connect(std::move(relay), relay_limit);
    if (!socket) co_return false;
    co_await (*socket)->close();
    co_return true;
  };
  std::vector<Task<bool>> tries;
  for (std::string& relay : *relays) tries.push_back(reach(std::move(relay)));
  const auto reached_each = co_await all_of(std::move(tries));
  for (const auto& reached : reached_each)
    if (reached.value_or(false)) co_return ok();
  co_return fail("Could not reach any of these Nostr relays.");
}

Result<void> add_open_probes(ChannelsState& state) {
  if (auto r = state.probes.add("tlon", &check_tlon_settings); !r) return r;
  if (auto r = state.probes.add("nextcloud-talk", &check_nextcloud_talk_settings); !r) return r;
  SettingsProbe a2a = [](ChannelSettings settings) -> Task<Result<void>> { co_return check_a2a_settings(settings); };
  if (auto r = state.probes.add("a2a", std::move(a2a)); !r) return r;
  if (auto r = state.probes.add("home-assistant", &check_home_assistant_settings); !r) return r;
  if (auto r = state.probes.add("ntfy", &check_ntfy_settings); !r) return r;
  if (auto r = state.probes.add("synology-chat", &check_synology_chat_settings); !r) return r;
  SettingsProbe simplex = [](ChannelSettings settings) { return check_simplex_settings(std::move(settings)); };
  if (auto r = state.probes.add("simplex", std::move(simplex)); !r) return r;
  SettingsProbe nostr = [](ChannelSettings settings) { return check_nostr_settings(std::move(settings)); };
  return state.probes.add("nostr", std::move(nostr));
}

}  // namespace qv::channels
