/*
 * Tests connection settings before they are relied on, and enters each test under its provider's
 * key. The checks run from cheap to costly: missing or malformed fields are refused first, and
 * only then does a check contact the other side. A failure carries the sentence to show, and plain
 * success means the settings passed. The coroutines take their settings by value, because they are
 * suspended during network calls and must not depend on the caller's copy.
 */
#include "app/channels/web/open_probes.h"

#include <fmt/format.h>

#include "app/async/all_of.h"
#include "app/channels/a2a/a2a.h"
#include "app/channels/net/http_call.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/ntfy/ntfy.h"
#include "app/channels/runner/websocket.h"
#include "app/channels/settings_check.h"
#include "app/channels/tlon/tlon.h"
#include "app/channels/synology/nas_client.h"
#include "app/core/base64.h"
#include "app/core/json.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/http/url.h"

namespace qv::channels::web {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPublicNtfy = "https://ntfy.sh";

}  // namespace

Result<void> check_a2a_settings(const ChannelSettings& settings) {
  auto token = required_secret(settings, "token");
  if (!token) return std::move(token).error();
  if (auto r = check_min_chars(*token, "Use an Access token of at least 16 characters."); !r) return r;
  // Per-agent tokens are optional, so a missing field is skipped. A field that is filled in but
  // yields no pair is refused rather than treated as missing.
  if (auto peers = secret_text(settings, "peer_tokens")) {
    const auto pairs = a2a::parse_a2a_peer_tokens(*peers);
    if (pairs.empty()) return fail("Write Per-agent tokens as name=token pairs separated by commas.");
    for (const auto& [name, value] : pairs)
      if (auto r = check_min_chars(value, "Use per-agent tokens of at least 16 characters."); !r) return r;
  }
  return check_public_url(settings);
}

// The topic is required and the server is not. A server of "host/" loses its slash and gains the
// https scheme, while one that already has a scheme keeps it.
Result<NtfySettings> ntfy_settings(const ChannelSettings& settings) {
  auto topic = config_text(settings, "topic");
  if (!topic) return fail("Enter the ntfy topic.");
  // The slashes go first: a server of only slashes is no server, so the public one serves.
  std::string server = without_trailing_slashes(config_text(settings, "server").value_or(""));
  if (server.empty()) server = kPublicNtfy;
  else if (server.find("://") == std::string::npos) server = "https://" + server;
  return NtfySettings{std::move(server), std::move(*topic)};
}

Task<Result<void>> check_ntfy_settings(ChannelSettings settings) {
  auto ntfy = ntfy_settings(settings);
  if (!ntfy) co_return std::move(ntfy).error();
  if (!ntfy->server.starts_with("http://") && !ntfy->server.starts_with("https://"))
    co_return fail("Could not reach the ntfy server.");
  // `poll=1` makes ntfy return its stored messages and close; without it the subscription would
  // stay open until the timeout. `since=10s` keeps the answer small.
  http::HttpRequest request{.method = "GET",
                            .url = fmt::format("{}/{}/json?poll=1&since=10s", ntfy->server, http::percent_encode(ntfy->topic))};
  if (auto auth = ntfy::ntfy_auth_header(settings)) request.headers.push_back(std::move(*auth));
  request.connect_timeout = 15s;
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach the ntfy server.", answer));
  // These statuses are told apart because each points to a different setting: the access token or
  // the topic.
  if (answer->status == 401 || answer->status == 403) co_return fail("ntfy rejected this access token.");
  if (answer->status == 404) co_return fail("ntfy topic not found on this server.");
  co_return ok();
}

Task<Result<void>> check_tlon_settings(ChannelSettings settings) { return tlon::check_tlon_login(std::move(settings)); }

// A missing URL becomes empty text and fails the same test as a malformed one. The result is the
// trimmed text, so callers need not trim again.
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
  // A URL with another method passes on its shape alone, without a call to the NAS.
  if (incoming->find(kChatbot) == std::string::npos) co_return ok();
  std::string users = *incoming;
  constexpr std::string_view kUserList = "method=user_list";
  // Each occurrence is replaced, not just the first. The search resumes after the inserted 16
  // characters: a match at 40 goes on from 56, so new text is not scanned again.
  for (std::size_t at = users.find(kChatbot); at != std::string::npos; at = users.find(kChatbot, at + kUserList.size()))
    users.replace(at, kChatbot.size(), kUserList);
  synology::NasRequest request{.method = "GET", .url = std::move(users), .self_signed = config_flag(settings, "self_signed", false)};
  auto called = co_await synology::nas_call(std::move(request));
  auto& answer = called.answer;
  if (!answer)
    co_return fail(http::unreachable(
        "Could not reach the Synology NAS. Check the incoming URL, and the certificate toggle for a self-signed NAS."));
  const Json body = parse_json_or_discarded(answer->body);
  if (body.is_discarded()) co_return fail("The NAS did not answer like Synology Chat.");
  // The verdict comes from the body, not the HTTP status. `contains` must come first because
  // `body` is const and indexing a missing key is undefined; only a JSON true passes, not 1 or
  // "true".
  if (body.is_object() && body.contains("success") && body["success"] == true) co_return ok();
  co_return fail("Synology Chat rejected the bot's incoming URL.");
}

namespace {

// The reason of a SimpleX command error: its first non-blank message, else its type.
std::string simplex_error_text(const Json& answer) {
  // Tried from the most nested place outwards. A missing, non-string or blank message moves on to
  // the next: a blank `/chatError/message` beside a top-level message "bad" gives "bad".
  for (const char* pointer : {"/chatError/errorType/message", "/chatError/message", "/error/message", "/message"}) {
    const Json::json_pointer at(pointer);
    if (!answer.contains(at)) continue;
    const Json& value = answer.at(at);
    if (value.is_string() && !trim(value.get<std::string>()).empty()) return trim(value.get<std::string>());
  }
  if (answer.contains("type") && answer["type"].is_string()) return answer["type"].get<std::string>();
  return "error";
}

constexpr std::string_view kSimplexSilent =
    "The SimpleX CLI did not answer within 10 seconds. Check that simplex-chat is running with -p 5225.";

// Reads until the answer to our command; every other message is the CLI's own traffic.
Task<Result<void>> await_simplex_answer(ChannelSocket& socket, std::chrono::milliseconds limit) {
  // One deadline for the whole wait, not one per read; otherwise a CLI busy with its own events
  // could keep the loop going without end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto message = co_await socket.read(deadline);
    if (!message) {
      // `last_end` describes the read that just failed, so it is asked before anything else
      // touches the socket.
      switch (socket.last_end()) {
        case ChannelSocket::ReadEnd::closed:
          co_return fail("The SimpleX CLI closed the WebSocket before answering.");
        case ChannelSocket::ReadEnd::timed_out:
          co_return fail(std::string(kSimplexSilent));
        default:
          co_return fail("SimpleX WebSocket failed: " + message.error().message);
      }
    }
    if (!message->text) continue;
    const Json parsed = parse_json_or_discarded(message->data);
    // The id must equal the `corrId` that `check_simplex_settings` sends; if the two differ, the
    // real answer is skipped and the check times out.
    if (!parsed.is_object() || !parsed.contains("corrId") || parsed["corrId"] != "verify-1") continue;
    // The answer is accepted either wrapped in `resp` or as the message itself.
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
  // A socket that takes the connection and never answers the upgrade is a CLI that does not
  // answer: the save must not wait for it.
  const auto opening_ends = std::chrono::steady_clock::now() + answer_limit;
  // The limit applies to opening and again to the answer, so with 10 seconds the two waits can
  // take about 20 together.
  auto socket = co_await ChannelSocket::connect(*url, answer_limit);
  if (!socket) {
    // The clock tells a timeout from a quick failure: a connect that used up its limit is reported
    // as a silent CLI, while one refused at once keeps its own error.
    if (std::chrono::steady_clock::now() >= opening_ends) co_return fail(std::string(kSimplexSilent));
    co_return std::move(socket).error();
  }
  OrderedJson command = OrderedJson::object();
  command["corrId"] = "verify-1";
  command["cmd"] = "/contacts";
  // From here on failures are kept in `outcome` instead of returned, so the socket is closed on
  // each path.
  Result<void> outcome = co_await (*socket)->send_text(command.dump());
  if (outcome) outcome = co_await await_simplex_answer(**socket, answer_limit);
  else outcome = fail("SimpleX WebSocket failed: " + outcome.error().message);
  co_await (*socket)->close();
  co_return outcome;
}

Task<Result<void>> check_nostr_settings(ChannelSettings settings, std::chrono::milliseconds relay_limit) {
  auto secret = required_secret(settings, "private_key");
  if (!secret) co_return std::move(secret).error();
  // The key is only checked for form; nothing is signed or sent with it.
  if (auto keys = nostr::nostr_private_key(*secret); !keys) co_return std::move(keys).error();
  auto relays = nostr::nostr_relays(settings);
  if (!relays) co_return std::move(relays).error();
  // Every relay at once: the check waits for the slowest, never for each in turn.
  auto reach = [relay_limit](std::string relay) -> Task<bool> {
    auto socket = co_await ChannelSocket::connect(std::move(relay), relay_limit);
    if (!socket) co_return false;
    co_await (*socket)->close();
    co_return true;
  };
  // `relay_limit` lives in the `reach` object, not in the tasks it makes, so `reach` must outlive
  // them. It does, because all of them are awaited below before this function returns.
  std::vector<Task<bool>> tries;
  for (std::string& relay : *relays) tries.push_back(reach(std::move(relay)));
  const auto reached_each = co_await all_of(std::move(tries));
  // One relay that opened is enough. A task that ended without a value counts as not reached.
  for (const auto& reached : reached_each)
    if (reached.value_or(false)) co_return ok();
  co_return fail(http::unreachable("Could not reach any of these Nostr relays."));
}

// Stops at the first probe that cannot be added and returns that error; the ones added before it
// stay.
Result<void> add_open_probes(ChannelsState& state) {
  if (auto r = state.probes.add("tlon", &check_tlon_settings); !r) return r;
  // The A2A check is an ordinary function, so a small coroutine gives it the shape of a probe.
  SettingsProbe a2a = [](ChannelSettings settings) -> Task<Result<void>> { co_return check_a2a_settings(settings); };
  if (auto r = state.probes.add("a2a", std::move(a2a)); !r) return r;
  if (auto r = state.probes.add("ntfy", &check_ntfy_settings); !r) return r;
  if (auto r = state.probes.add("synology-chat", &check_synology_chat_settings); !r) return r;
  // The lambda fills in the time limit: default arguments are not part of a function's type, so
  // the function's address would still ask for two parameters. Nostr below needs the same.
  SettingsProbe simplex = [](ChannelSettings settings) { return check_simplex_settings(std::move(settings)); };
  if (auto r = state.probes.add("simplex", std::move(simplex)); !r) return r;
  SettingsProbe nostr = [](ChannelSettings settings) { return check_nostr_settings(std::move(settings)); };
  return state.probes.add("nostr", std::move(nostr));
}

}  // namespace qv::channels::web
