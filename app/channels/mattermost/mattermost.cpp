#include "app/channels/mattermost/mattermost.h"

#include <fmt/format.h>

#include "app/channels/common/connect.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/unseen.h"
#include "app/channels/lifecycle.h"
#include "app/channels/net/http_call.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/channels/reply_turn.h"
#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kRunLimit{30};
constexpr std::string_view kUrlShape = "Enter the Server URL starting with http:// or https://, without /api/v4.";

}  // namespace

std::string mattermost_api_base(std::string_view url) {
  std::string base = trim(url);
  for (;;) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.ends_with("/api/v4")) return base;
    base.resize(base.size() - 7);
  }
}

Task<Result<MattermostBot>> mattermost_me(std::string server, std::string token, std::chrono::milliseconds limit) {
  http::HttpRequest request{.method = "GET", .url = server + "/api/v4/users/me"};
  request.headers = {{"Authorization", "Bearer " + token}};
  request.total_timeout = limit;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail("Could not reach this Mattermost server.");
  if (answer->status == 401 || answer->status == 403) co_return fail(std::string(kMattermostTokenRejected));
  if (!http_success(answer->status))
    co_return fail(
        fmt::format("Mattermost answered /users/me with HTTP {}. Check the Server URL and try again.", answer->status));
  const Json me = Json::parse(answer->body, nullptr, false);
  if (me.is_discarded()) co_return fail("Mattermost returned invalid JSON.");
  auto id = optional_string_member(me, "id");
  if (!id || id->empty()) co_return fail("Mattermost did not return the bot account details.");
  co_return MattermostBot{*id, optional_string_member(me, "username").value_or("bot")};
}

std::optional<InboundMessage> mattermost_parse_event(const Json& event, std::string_view bot_id) {
  if (optional_string_member(event, "event") != "posted") return std::nullopt;
  const Json& data = json_member(event, "data");
  if (!data.is_object() || optional_string_member(data, "channel_type") != "D") return std::nullopt;
  auto post_text = optional_string_member(data, "post");
  if (!post_text) return std::nullopt;
  const Json post = Json::parse(*post_text, nullptr, false);
  if (!post.is_object()) return std::nullopt;
  if (auto type = optional_string_member(post, "type"); type && !type->empty()) return std::nullopt;
  auto user = optional_string_member(post, "user_id");
  if (!user || *user == bot_id) return std::nullopt;
  auto message = optional_string_member(post, "message");
  if (!message || trim(*message).empty()) return std::nullopt;
  auto channel = optional_string_member(post, "channel_id");
  if (!channel) return std::nullopt;
  auto name = optional_string_member(data, "sender_name");
  InboundMessage out;
  out.sender_id = *user;
  out.sender_name = name && !trim(*name).empty() ? *name : *user;
  out.chat_key = *channel;
  out.text = trim(*message);
  return out;
}

Task<Result<void>> mattermost_send(std::string server, std::string token, std::string channel_id, std::string text) {
  for (std::string& piece : text_pieces(text, kMattermostPieceChars)) {
    OrderedJson body = OrderedJson::object();
    body["channel_id"] = channel_id;
    body["message"] = std::move(piece);
    body["props"] = OrderedJson{{"disable_mentions", true}};
    http::HttpRequest request{.method = "POST", .url = server + "/api/v4/posts"};
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = body.dump();
    request.total_timeout = kRunLimit;
    auto answer = co_await http_call(std::move(request));
    if (!answer) co_return fail("Could not reach this Mattermost server.");
    if (!http_success(answer->status))
      co_return fail(fmt::format("Mattermost refused the reply (HTTP {}).", answer->status));
  }
  co_return ok();
}

Task<Result<void>> run_mattermost(TransportPass& pass) {
  ChannelsState& state = pass.state;
  auto server = mattermost_settings(pass.settings);
  if (!server) co_return std::move(server).error();
  auto token = required_secret(pass.settings, "token");
  if (!token) co_return std::move(token).error();
  auto bot = co_await mattermost_me(*server, *token, kRunLimit);
  if (!bot) co_return std::move(bot).error();

  std::string ws_url;
  if (server->starts_with("https://")) ws_url = "wss://" + server->substr(8);
  else if (server->starts_with("http://")) ws_url = "ws://" + server->substr(7);
  else co_return fail(std::string(kUrlShape));
  ws_url += "/api/v4/websocket";
  auto socket = co_await ws_connect(std::move(ws_url), kRunLimit);
  if (!socket) co_return std::move(socket).error();
  OrderedJson challenge = OrderedJson::object();
  challenge["seq"] = 1;
  challenge["action"] = "authentication_challenge";
  challenge["data"] = OrderedJson{{"token", *token}};
  auto sent = co_await ws_send_text(**socket, challenge);
  if (!sent) co_return sent;

  for (;;) {
    auto message = co_await (*socket)->read(std::chrono::steady_clock::time_point::max());
    if (!message) {
      if ((*socket)->last_end() == ChannelSocket::ReadEnd::closed) co_return fail("Mattermost closed the connection.");
      co_return fail(fmt::format("Mattermost WebSocket error: {}", message.error().message));
    }
    if (!message->text) continue;
    const Json frame = Json::parse(message->data, nullptr, false);
    if (!frame.is_object()) continue;
    if (frame.contains("seq_reply") && json_u64(frame["seq_reply"]) == 1u) {
      if (optional_string_member(frame, "status") != "OK") co_return fail(std::string(kMattermostTokenRejected));
      mark_connected(state, pass.connection.id);
      append_app_log(fmt::format("Mattermost connected as @{}", bot->username));
      continue;
    }
    auto inbound = mattermost_parse_event(frame, bot->id);
    if (!inbound) continue;
    auto reply = co_await handle_channel_message(state, pass.connection, std::move(*inbound));
    if (!reply) co_return std::move(reply).error();
    if (!*reply) continue;
    auto posted = co_await mattermost_send(*server, *token, (*reply)->target, (*reply)->text);
    if (!posted) co_return posted;
  }
}

RunnerFrame mattermost_frame() {
  return RunnerFrame{.failure_log = "Mattermost channel unavailable: {}",
                     .stop_when = {{StopTest::Kind::starts_with, kMattermostTokenRejected}}};
}

namespace {

Task<Result<void>> send_reply(ChannelSettings settings, std::string channel, std::string text) {
  auto url = config_text(settings, "url");
  if (!url) co_return fail("Enter the Server URL.");
  auto token = required_secret(settings, "token");
  if (!token) co_return std::move(token).error();
  co_return co_await mattermost_send(mattermost_api_base(*url), *token, std::move(channel), std::move(text));
}

}  // namespace

Result<void> add_mattermost_channel(ChannelsState& state) {
  if (auto r = state.runner_catalogue.add("mattermost", framed_runner(mattermost_frame(), run_mattermost)); !r)
    return r;
  ChannelSender sender;
  sender.send = [](ChannelSettings settings, std::string channel, std::string text) {
    return send_reply(std::move(settings), std::move(channel), std::move(text));
  };
  return state.senders.add("mattermost", std::move(sender));
}

}  // namespace qv::channels
