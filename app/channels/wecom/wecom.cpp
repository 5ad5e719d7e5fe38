/*
 * Reads a WeCom AI bot's settings, builds and parses the JSON frames of its WebSocket, and signs
 * the bot in. wecom_connect ties the helpers together: it opens the socket, sends a subscribe
 * frame made by wecom_frame, then reads until an answer carries the same request id and
 * wecom_error finds no refusal in it. No state is shared between calls, and the caller gets the
 * socket only after the subscription was accepted.
 */
#include "app/channels/wecom/wecom.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/channels/common/platform_client.h"
#include "app/core/random.h"
#include "app/http/http.h"

namespace qv::channels::wecom {

Result<WecomSettings> wecom_settings(const ChannelSettings& settings) {
  auto bot_id = config_text(settings, "botId");
  if (!bot_id) return fail("Enter the Bot ID.");
  if (!std::all_of(bot_id->begin(), bot_id->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      }))
    return fail("Enter only the Bot ID.");
  auto secret = required_secret(settings, "secret");
  if (!secret) return std::move(secret).error();
  return WecomSettings{std::move(*bot_id), std::move(*secret)};
}

std::string request_id(std::string_view prefix) { return fmt::format("{}_{}", prefix, random_hex(8)); }

std::string wecom_frame(std::string_view cmd, std::string_view req_id, const OrderedJson& body) {
  OrderedJson frame{{"cmd", cmd}, {"headers", {{"req_id", req_id}}}, {"body", body}};
  return frame.dump();
}

std::optional<Json> wecom_parse_frame(std::string_view text) {
  // The text is parsed unchanged first, because DEL and C1 characters are legal inside JSON
  // strings and a valid frame should keep them. Only a frame that fails, for example over a raw
  // line break inside a string, is cleaned and parsed once more.
  Json frame = parse_json_or_discarded(text);
  if (frame.is_discarded()) {
    std::string cleaned(text);
    // C0 controls and DEL are single bytes; C1 controls are U+0080..U+009F, "\xC2\x80".."\xC2\x9F".
    for (std::size_t i = 0; i < cleaned.size(); ++i) {
      const auto c = static_cast<unsigned char>(cleaned[i]);
      if (c <= 0x1F || c == 0x7F) {
        cleaned[i] = ' ';
      } else if (c == 0xC2 && i + 1 < cleaned.size() && static_cast<unsigned char>(cleaned[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(cleaned[i + 1]) <= 0x9F) {
        // Two bytes shrink to one space, so "a\xC2\x85b" becomes "a b" and the loop goes on at
        // "b".
        cleaned.replace(i, 2, " ");
      }
    }
    frame = parse_json_or_discarded(cleaned);
  }
  if (!frame.is_object()) return std::nullopt;
  return frame;
}

std::optional<std::string> wecom_req_id(const Json& frame) {
  return json_text(json_member(frame, "headers"), "req_id");
}

std::optional<std::pair<std::int64_t, std::string>> wecom_error(const Json& answer) {
  const auto code = json_i64(json_member(answer, "errcode"));
  // An answer without an integer errcode counts as accepted, just like errcode 0.
  if (!code || *code == 0) return std::nullopt;
  return std::pair{*code, answer_message(answer, "errmsg")};
}

Task<Result<std::unique_ptr<ChannelSocket>>> wecom_connect(WecomSettings wecom, std::string url,
                                                           std::chrono::milliseconds answer_limit) {
  auto opened = co_await ChannelSocket::connect(std::move(url), kWecomSubscribeLimit);
  if (!opened) co_return fail(http::unreachable("Could not open the WeCom long connection."));
  std::unique_ptr<ChannelSocket> socket = std::move(*opened);
  const std::string req_id = request_id("aibot_subscribe");
  OrderedJson body{{"bot_id", wecom.bot_id}, {"secret", wecom.secret}, {"device_id", random_hex(16)}};
  std::string subscribe = wecom_frame("aibot_subscribe", req_id, body);
  if (auto sent = co_await socket->send_text(std::move(subscribe)); !sent)
    co_return fail("WeCom long connection dropped.");
  // One deadline covers the whole wait. Frames that are not text, do not parse or carry another
  // request id are skipped without extending it.
  const auto deadline = std::chrono::steady_clock::now() + answer_limit;
  std::optional<Json> answer;
  while (!answer) {
    auto message = co_await socket->read(deadline);
    if (!message) {
      if (socket->last_end() == ChannelSocket::ReadEnd::timed_out) co_return fail("WeCom did not answer the subscription.");
      co_return fail("WeCom closed the long connection during sign-in.");
    }
    if (!message->text) continue;
    auto frame = wecom_parse_frame(message->data);
    if (frame && wecom_req_id(*frame) == req_id) answer = std::move(frame);
  }
  if (auto refused = wecom_error(*answer)) {
    const auto& [code, text] = *refused;
    // These codes get a text that does not blame the Bot ID or Secret; every other non-zero code
    // does.
    if (code == 45009 || code == 45033 || code == -1)
      co_return fail(fmt::format("WeCom could not subscribe right now ({}, code {}).", text, code));
    co_return fail(fmt::format("{} ({}, code {})", "WeCom rejected this Bot ID or Secret.", text, code));
  }
  co_return std::move(socket);
}

}  // namespace qv::channels::wecom
