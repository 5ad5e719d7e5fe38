// Connect-RPC pieces: error texts from Connect error bodies, the status texts, the envelope
// reader, and a unary call over HTTPS to a loopback service with a test authority.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/core/base64.h"
#include "app/core/json.h"
#include "app/cursor/connect.h"
#include "app/cursor/protobuf.h"
#include "tests/support/served_hosts.h"

namespace qv::cursor {
namespace {

std::string details_value(std::uint64_t code, std::string title, std::string detail) {
  std::string details, outer;
  pb_write_bytes(details, 1, title);
  pb_write_bytes(details, 2, detail);
  pb_write_varint_field(outer, 1, code);
  pb_write_bytes(outer, 2, details);
  return base64_encode(outer);
}

TEST(CursorConnect, ErrorTextsFromConnectBodies) {
  const std::string full = details_value(8, "Rate limited", "Try again later");
  const std::string empty = details_value(7, "", "");
  std::string unpadded = details_value(8, "ab", "c");
  while (unpadded.ends_with('=')) unpadded.pop_back();
  ASSERT_NE(unpadded, details_value(8, "ab", "c"));
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> text;
  };
  const auto detail = [](std::string type, std::string value) {
    return OrderedJson{{"type", std::move(type)}, {"value", std::move(value)}};
  };
  const std::vector<Case> cases = {
      {"not JSON", "<html>", std::nullopt},
      {"details under error", OrderedJson{{"error", {{"details", {detail("aiserver.v1.ErrorDetails", full)}}}}}.dump(),
       "Cursor: Rate limited: Try again later"},
      {"details at the top, full type name",
       OrderedJson{{"details", {detail("type.googleapis.com/aiserver.v1.ErrorDetails", full)}}}.dump(),
       "Cursor: Rate limited: Try again later"},
      {"texts empty: the code", OrderedJson{{"details", {detail("aiserver.v1.ErrorDetails", empty)}}}.dump(),
       "Cursor error 7."},
      {"a short type is skipped",
       OrderedJson{{"details", {detail("ErrorDetails", full)}}, {"message", "plain"}}.dump(), "Cursor: plain"},
      {"unpadded Base64 is skipped",
       OrderedJson{{"details", {detail("aiserver.v1.ErrorDetails", unpadded)}}, {"message", "plain"}}.dump(),
       "Cursor: plain"},
      {"the first passing detail decides",
       OrderedJson{{"details",
                    {detail("aiserver.v1.ErrorDetails", "!!"), detail("aiserver.v1.ErrorDetails", empty),
                     detail("aiserver.v1.ErrorDetails", full)}}}
           .dump(),
       "Cursor error 7."},
      {"message only", R"({"error":{"code":"internal","message":"boom"}})", "Cursor: boom"},
      {"nothing usable", R"({"error":{}})", std::nullopt},
      {"error that is not an object", R"({"error":"x","message":"top"})", "Cursor: top"},
      {"an array", "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cursor_error_text(c.body), c.text);
  }
}

TEST(CursorConnect, StatusTextsShowTheReasonOrUnknown) {
  EXPECT_EQ(cursor_status_text(401), "401 Unauthorized");
  EXPECT_EQ(cursor_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(cursor_status_text(299), "299 <unknown status code>");
  EXPECT_EQ(cursor_status_text(599), "599 <unknown status code>");
}

TEST(CursorConnect, StrictBase64NeedsItsPadding) {
  EXPECT_EQ(strict_base64_decode("aGk="), "hi");
  EXPECT_FALSE(strict_base64_decode("aGk"));
  EXPECT_FALSE(strict_base64_decode("aG=k"));
  EXPECT_FALSE(strict_base64_decode("aGk-"));
  EXPECT_EQ(strict_base64_decode(""), "");
}

TEST(CursorConnect, RandomUuidsAreVersionFour) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = random_uuid();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-');
  }
}

TEST(CursorConnect, StreamReaderTakesWholeEnvelopesAcrossPieces) {
  const std::string body = connect_envelope("first") + connect_envelope("") + connect_envelope("third") +
                           connect_envelope("{}", 0x02) + connect_envelope("after the end");
  EXPECT_EQ(connect_envelope("ab"), std::string("\0\0\0\0\x02" "ab", 7));
  ConnectStreamReader reader;
  std::vector<ConnectStreamReader::Item> items;
  for (char c : body)
    for (auto& item : reader.feed(std::string_view(&c, 1))) items.push_back(std::move(item));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].message, "first");
  EXPECT_EQ(items[1].message, "");
  EXPECT_EQ(items[2].message, "third");
  EXPECT_EQ(items[3].kind, ConnectStreamReader::Item::Kind::end);
  EXPECT_FALSE(items[3].error);
  EXPECT_TRUE(reader.done());
}

TEST(CursorConnect, EndOfStreamOutcomes) {
  struct Case {
    std::string payload;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {R"({"error":{}})", "Cursor ended the run with an error."},
      {R"({"error":{"message":"quota"}})", "Cursor: quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ConnectStreamReader reader;
    auto items = reader.feed(connect_envelope(c.payload, 0x02));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, ConnectStreamReader::Item::Kind::end);
    EXPECT_EQ(items[0].error, c.error);
  }
}

TEST(CursorConnect, AnEnvelopePastSixtyFourMebibytesFailsTheStream) {
  ConnectStreamReader reader;
  std::string head("\0", 1);
  const std::uint32_t length = kMaxEnvelopeBytes + 1;
  for (int shift : {24, 16, 8, 0}) head += static_cast<char>((length >> shift) & 0xFF);
  auto items = reader.feed(connect_envelope("ok") + head + "partial");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].message, "ok");
  EXPECT_EQ(items[1].kind, ConnectStreamReader::Item::Kind::failure);
  EXPECT_EQ(items[1].error, "Cursor sent a message of 67108865 bytes; more than 67108864 bytes are refused.");
  EXPECT_TRUE(reader.feed("more").empty());
  // Exactly the limit is still waited for.
  ConnectStreamReader at_limit;
  std::string limit_head("\0", 1);
  for (int shift : {24, 16, 8, 0}) limit_head += static_cast<char>((kMaxEnvelopeBytes >> shift) & 0xFF);
  EXPECT_TRUE(at_limit.feed(limit_head).empty());
  EXPECT_FALSE(at_limit.done());
}

class CursorUnaryCall : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(rt_.io(), std::move(task), asio::use_future).get();
  }
  CursorService service_for(const test::ServedHosts& hosts) {
    CursorService s;
    s.base = "https://api2.cursor.sh";
    s.http = std::make_shared<http::HttpClient>(rt_.executor(), hosts.options);
    return s;
  }
  test::TestCa ca_;
  AsyncRuntime rt_{2, 1};
};

TEST_F(CursorUnaryCall, PostsThePlainMessageWithTheCursorHeaders) {
  auto hosts = test::serve_hosts(ca_, {"api2.cursor.sh"}, [](const test::RawRequest& r) {
    if (r.target == "/agent.v1.AgentService/GetUsableModels")
      return test::RawReply::text(200, std::string("\x0a\x02\x0a\x00", 4), {{"content-type", "application/proto"}});
    return test::RawReply::text(404, "{}");
  });
  auto service = service_for(hosts);
  auto answer = run(cursor_unary_call(service, kGetUsableModelsPath, "tok-1", std::string("\x10\x01", 2),
                                      "Cursor answered {}."));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, std::string("\x0a\x02\x0a\x00", 4));
  auto requests = hosts.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, std::string("\x10\x01", 2));
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : r.headers)
    if (name == "content-type" || name == "authorization" || name.starts_with("x-") || name.starts_with("connect"))
      ours.emplace_back(name, value);
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                      {"content-type", "application/proto"},
                      {"authorization", "Bearer tok-1"},
                      {"x-cursor-client-type", "cli"},
                      {"x-cursor-client-version", "cli-2026.09.02-c22c1a3"},
                      {"x-ghost-mode", "true"},
                      {"connect-protocol-version", "1"},
                  }));
}

TEST_F(CursorUnaryCall, FailuresGiveTheErrorTextOrTheTemplateAndNeverTheToken) {
  const std::string token = "secret-access-token-123";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no details, no message", 401, "{}", "Cursor answered 401 Unauthorized."},
      {"not JSON", 502, "bad gateway", "Cursor answered 502 Bad Gateway."},
      {"unknown status", 499, "", "Cursor answered 499 <unknown status code>."},
      {"message", 500, R"({"error":{"message":"overloaded"}})", "Cursor: overloaded"},
      {"message echoing the token", 403, R"({"message":"token secret-access-token-123 is not allowed"})",
       "Cursor: token [redacted] is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hosts = test::serve_hosts(ca_, {"api2.cursor.sh"},
                                   [&](const test::RawRequest&) { return test::RawReply::text(c.status, c.body); });
    auto service = service_for(hosts);
    auto answer = run(cursor_unary_call(service, kAvailableModelsPath, token, "", "Cursor answered {}."));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.want);
    EXPECT_EQ(answer.error().message.find(token), std::string::npos);
  }
}

TEST_F(CursorUnaryCall, ATransportFailureGivesTheClientsText) {
  CursorService service;
  service.base = "https://127.0.0.1:1";
  http::HttpClientOptions direct;
  direct.proxy = platform::SystemProxy{};
  service.http = std::make_shared<http::HttpClient>(rt_.executor(), direct);
  auto answer = run(cursor_unary_call(service, kAvailableModelsPath, "t", "", "Cursor answered {}."));
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().message.empty());
  EXPECT_EQ(answer.error().message.find("Cursor answered"), std::string::npos);
}

}  // namespace
}  // namespace qv::cursor
