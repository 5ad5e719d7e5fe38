// A Feishu app through the real quonvelli binary, in a private network where Feishu's Open
// API and its long-connection host answer under their own names: saved from Settings (the
// save takes a tenant token and finds the bot), the event connection asked for and opened, a
// message event sent as Feishu frames it (protocol buffers) acknowledged, and the reply posted
// as an answer to that message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "app/core/json.h"
#include "tests/channels/fixed_host_e2e.h"
#include "tests/support/channel_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Feishu's frame, written and read here by hand: varints and length-delimited fields.
void varint(std::string& out, std::uint64_t v) {
  // Seven bits at a time, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. A zero still writes one byte.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// The key packs the field number above three bits of wire type, here 2 for length-delimited: field
// 5 gives 5 x 8 + 2 = 42.
void field(std::string& out, int number, std::string_view bytes) {
  varint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  varint(out, bytes.size());
  out += bytes;
}
std::string frame(std::uint64_t service, int method, const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view payload) {
  std::string out;
  const std::uint64_t numbers[] = {1, 7, service, static_cast<std::uint64_t>(method)};  // seq, log, service, method
  // Fields 1 to 4 are varints with wire type 0, so their keys are 8, 16, 24 and 32.
  for (std::uint64_t i = 0; i < 4; ++i) {
    varint(out, (i + 1) << 3);
    varint(out, numbers[i]);
  }
  for (const auto& [key, value] : headers) {
    // A header is a small message of its own, with its key in field 1 and its value in field 2,
    // and field 5 is repeated once per header.
    std::string header;
    field(header, 1, key);
    field(header, 2, value);
    field(out, 5, header);
  }
  field(out, 8, payload);
  return out;
}

struct ReadFrame {
  std::uint64_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
};
// Enough of a reader for what the client sends: none when the bytes are not a frame.
std::optional<std::vector<std::pair<int, std::string>>> scan(std::string_view bytes) {
  // Fields stay in the order they arrive, repeats included. Numbers are kept as decimal text so
  // that one list can hold both kinds.
  std::vector<std::pair<int, std::string>> fields;
  std::size_t at = 0;
  // Fails if the bytes run out, or if ten bytes pass, before one without the top bit. It moves the
  // shared position forward as it reads.
  auto read_varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  };
  while (at < bytes.size()) {
    std::uint64_t key, value;
    if (!read_varint(key)) return std::nullopt;
    if ((key & 7) == 0) {
      if (!read_varint(value)) return std::nullopt;
      fields.emplace_back(static_cast<int>(key >> 3), std::to_string(value));
    } else if ((key & 7) == 2) {
      if (!read_varint(value) || at + value > bytes.size()) return std::nullopt;
      fields.emplace_back(static_cast<int>(key >> 3), std::string(bytes.substr(at, value)));
      at += value;
    } else {
      // Only wire types 0 and 2 are understood. Another type has a length this reader does not
      // know, so it could not find the next field.
      return std::nullopt;
    }
  }
  return fields;
}
std::optional<ReadFrame> read_frame(std::string_view bytes) {
  auto fields = scan(bytes);
  if (!fields) return std::nullopt;
  ReadFrame f;
  for (const auto& [number, value] : *fields) {
    if (number == 4) f.method = std::stoull(value);
    if (number == 8) f.payload = value;
    // A header counts only with exactly two fields, taken as key and then value. One that does not
    // fit is left out, and the header count in the test would show it.
    if (number == 5)
      if (auto header = scan(value); header && header->size() == 2)
        f.headers.emplace_back((*header)[0].second, (*header)[1].second);
  }
  return f;
}

class FeishuEndToEnd : public test::FixedHostEndToEnd {};

TEST_F(FeishuEndToEnd, ASavedAppAcknowledgesAMessageEventAndRepliesToIt) {
  const std::vector<std::string> hosts = {"open.feishu.cn", "msg-frontier.feishu.cn"};
  // One peer answers for both hosts, the API calls and the socket, so its certificate has to carry
  // both names.
  const auto cert = ca.issue(hosts);
  // Holds the event back until the app is saved and its owner known. The gate and the call log are
  // declared before the socket because its handlers refer to them, so they outlive it.
  test::Gate gate;
  test::CallLog calls;
  test::GatewayOptions options;
  options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
  // The token request is handled first, as it cannot carry a token yet. Its body is compared as
  // parsed JSON, so the order of the keys does not matter. Refusals come with status 200 and a
  // code other than 0.
  options.http_reply = [&](const test::RawRequest& r) -> std::pair<int, std::string> {
    calls.add(r);
    if (r.target == "/open-apis/auth/v3/tenant_access_token/internal")
      return {200, parse_json_or_discarded(r.body) == Json{{"app_id", "cli_a1b2"}, {"app_secret", "feishu-secret"}}
                       ? R"({"code":0,"msg":"ok","tenant_access_token":"t-feishu","expire":7200})"
                       : R"({"code":10014,"msg":"app secret invalid"})"};
    // The endpoint request is exempt from the token check because it proves itself with the app's
    // id and secret in its body.
    if (r.header("authorization") != "Bearer t-feishu" && r.target != "/callback/ws/endpoint?locale=en")
      return {200, R"({"code":99991663,"msg":"invalid access token"})"};
    if (r.target == "/open-apis/bot/v3/info") return {200, R"({"code":0,"msg":"ok","bot":{"open_id":"ou_bot","app_name":"Quon"}})"};
    if (r.target == "/callback/ws/endpoint?locale=en")
      return {200, R"({"code":0,"msg":"ok","data":{"URL":"wss://msg-frontier.feishu.cn/ws/v2?fpid=1&service_id=42","ClientConfig":{"PingInterval":120}}})"};
    return {200, R"({"code":0,"msg":"success","data":{"message_id":"om_2"}})"};
  };
  options.on_open = [&]() -> std::vector<std::string> {
    gate.wait();
    // Built after the gate opens, so both times are close to the moment of sending and do not
    // include the wait.
    const Json event = {{"schema", "2.0"},
                        {"header", {{"event_id", "ev-1"}, {"event_type", "im.message.receive_v1"}, {"create_time", std::to_string(test::unix_ms_now())}}},
                        {"event",
                         {{"sender", {{"sender_type", "user"}, {"sender_id", {{"open_id", "ou_ana"}}}}},
                          {"message",
                           {{"message_id", "om_1"},
                            {"chat_id", "oc_1"},
                            {"chat_type", "p2p"},
                            {"message_type", "text"},
                            {"create_time", std::to_string(test::unix_ms_now())},
                            {"content", Json{{"text", " Hello  Quon "}}.dump()}}}}}};
    // Service 42 matches the service_id in the address handed out above, and a sum of 1 with seq 0
    // marks a message in a single part.
    return {std::string(test::GatewayPeer::kBinary) +
            frame(42, 1, {{"type", "event"}, {"message_id", "mid-1"}, {"sum", "1"}, {"seq", "0"}}, event.dump())};
  };
  test::GatewayPeer socket({}, nullptr, options);
  start_at(hosts, socket.port());

  const Json draft = {{"provider", "feishu"},
                      {"name", "Feishu bot"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config", {{"appId", "cli_a1b2"}}},
                      {"secrets", {{"appSecret", "feishu-secret"}}}};
  // The owner is the sender named in the event. The gate opens only after this has succeeded, so
  // the message cannot arrive ahead of the owner.
  ASSERT_FALSE(save_for_owner(draft, "ou_ana").empty());
  gate.open();

  // Reads the log afresh at each call, since the reply arrives at some later time.
  const auto replies = [&] { return calls.to("/open-apis/im/v1/messages/om_1/reply"); };
  ASSERT_TRUE(test::eventually([&] { return !replies().empty(); }, 60s)) << net->log();
  EXPECT_EQ(replies()[0].header("host"), "open.feishu.cn");
  EXPECT_EQ(replies()[0].header("authorization"), "Bearer t-feishu");
  EXPECT_EQ(replies()[0].body, R"({"msg_type":"text","content":"{\"text\":\"Hello from Quon.\"}"})");
  // The endpoint is asked for in English, in its query.
  const auto endpoint = calls.to("/callback/ws/endpoint?locale=en");
  ASSERT_FALSE(endpoint.empty());
  EXPECT_EQ(endpoint[0].body, R"({"AppID":"cli_a1b2","AppSecret":"feishu-secret"})");
  EXPECT_FALSE(endpoint[0].header("locale"));
  // The data frame is acknowledged with its own headers, the time it took, and code 200.
  // It may reach the socket after the reply does.
  std::optional<ReadFrame> ack;
  // Frames with another method, such as pings, are skipped while waiting.
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& f : socket.received())
          if (auto read = read_frame(f); read && read->method == 1) ack = read;
        return ack.has_value();
      },
      30s));
  // The four headers that were sent, in their order, plus biz_rt at the end. This is why
  // message_id is looked for at index 1 and biz_rt at index 4.
  ASSERT_EQ(ack->headers.size(), 5u);
  EXPECT_EQ(ack->headers[1], (std::pair<std::string, std::string>{"message_id", "mid-1"}));
  EXPECT_EQ(ack->headers[4].first, "biz_rt");
  EXPECT_EQ(ack->payload, R"({"code":200})");
  const auto prompts = model_prompts();
  // The event said " Hello  Quon " with extra blanks, so finding the single-spaced text shows that
  // it was tidied before it reached the model.
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(), [](const std::string& p) { return p.find("Hello Quon") != std::string::npos; }));
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace qv
