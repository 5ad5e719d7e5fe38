// Yuanbao's binary frames: protobuf fields read with their limits, heads written without zero
// and empty fields and read back, requests and acknowledgements with the shared sequence
// number, auth-bind and its answer, reply confirmations, and the close texts.
#include <gtest/gtest.h>

#include "app/channels/yuanbao/protocol.h"

namespace qv::channels {
using namespace yuanbao;
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(YuanbaoProtocol, FieldsAreReadByWireTypeAndBrokenBytesFail) {
  struct Case {
    std::string name, input;
    bool ok;
    std::size_t fields;
  };
  const std::vector<Case> cases{
      {"varint and bytes", bytes({0x08, 0x96, 0x01, 0x12, 0x02, 'h', 'i'}), true, 2},
      {"fixed64 and fixed32 skipped", bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x15, 1, 2, 3, 4, 0x18, 0x01}), true, 1},
      {"group start", bytes({0x0b, 0x00}), false, 0},
      {"group end", bytes({0x0c}), false, 0},
      {"length past the end", bytes({0x12, 0x05, 'a'}), false, 0},
      {"fixed32 cut", bytes({0x15, 1, 2}), false, 0},
      {"varint cut", bytes({0x08, 0x80}), false, 0},
      {"eleven-byte varint", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false, 0},
      {"empty", "", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = pb_read_fields(c.input);
    ASSERT_EQ(read.ok(), c.ok);
    if (read) {
      EXPECT_EQ(read->size(), c.fields);
    }
  }
  auto read = pb_read_fields(bytes({0x08, 0x96, 0x01, 0x12, 0x02, 'h', 'i', 0x12, 0x01, 'x'}));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(pb_find_varint(*read, 1), 150u);
  EXPECT_EQ(pb_find_bytes(*read, 2), "hi") << "the first occurrence wins";
  EXPECT_EQ(pb_find_bytes(*read, 1), "") << "a varint is never found as bytes";
  EXPECT_EQ(pb_string_field(*pb_read_fields(bytes({0x0a, 0x03, 'a', static_cast<char>(0xff), 'b'})), 1), "a\xef\xbf\xbd" "b");
}

TEST(YuanbaoProtocol, AHeadLeavesOutZeroAndEmptyFieldsAndReadsBack) {
  const std::string empty_head = yuanbao_encode_frame(YuanbaoHead{});
  EXPECT_EQ(empty_head, bytes({0x0a, 0x00})) << "the head is written even when empty";
  const std::string full = yuanbao_encode_frame(
      YuanbaoHead{.command_type = 2, .command = "push", .sequence = 300, .message_id = "m1", .module = "mod", .need_ack = 1, .status = 7},
      "body");
  auto frame = yuanbao_read_frame(full);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->command_type, 2u);
  EXPECT_EQ(frame->command, "push");
  EXPECT_EQ(frame->sequence, 300u);
  EXPECT_EQ(frame->message_id, "m1");
  EXPECT_EQ(frame->module, "mod");
  EXPECT_TRUE(frame->need_ack);
  EXPECT_EQ(frame->status, 7u);
  EXPECT_EQ(frame->body, "body");
  auto bare = yuanbao_read_frame(yuanbao_encode_frame(YuanbaoHead{.command = "ping"}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->command_type, 0u);
  EXPECT_EQ(bare->module, "");
  EXPECT_EQ(bare->sequence, std::nullopt);
  EXPECT_EQ(yuanbao_encode_frame(YuanbaoHead{.command = "ping"}), bytes({0x0a, 0x06, 0x12, 0x04, 'p', 'i', 'n', 'g'}))
      << "no fields 1 and 5 for type 0 and an empty module";
  EXPECT_FALSE(yuanbao_read_frame(bytes({0x0b})));
  EXPECT_FALSE(yuanbao_read_frame(bytes({0x0a, 0x01, 0x0b}))) << "a head that cannot be read";
}

TEST(YuanbaoProtocol, RequestsAndAcknowledgementsTakeTheNextSequenceNumber) {
  auto first = yuanbao_read_frame(yuanbao_new_request("ping", "id-1", "conn_access"));
  auto ack = yuanbao_read_frame(yuanbao_request_record("push_msg", "id-2", "mod"));
  ASSERT_TRUE(first && ack);
  EXPECT_EQ(first->command_type, 0u);
  EXPECT_EQ(ack->command_type, 3u);
  EXPECT_EQ(ack->command, "push_msg");
  EXPECT_EQ(ack->message_id, "id-2");
  EXPECT_EQ(ack->body, "");
  const std::uint64_t a = first->sequence.value_or(0), b = ack->sequence.value_or(0);
  EXPECT_EQ(b, a + 1);
}

TEST(YuanbaoProtocol, AuthBindCarriesTheTokenAndItsAnswerOpensTheSession) {
  auto frame = yuanbao_read_frame(yuanbao_auth_bind("bot-1", "tok", "", "mid"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->command, "auth-bind");
  EXPECT_EQ(frame->module, "conn_access");
  EXPECT_EQ(frame->message_id, "mid");
  auto body = pb_read_fields(frame->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(pb_find_bytes(*body, 1), "ybBot");
  auto auth = pb_read_fields(pb_find_bytes(*body, 2));
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(pb_find_bytes(*auth, 1), "bot-1");
  EXPECT_EQ(pb_find_bytes(*auth, 2), "tok");
  EXPECT_EQ(auth->size(), 2u) << "an empty source is left out";
  auto device = pb_read_fields(pb_find_bytes(*body, 3));
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(pb_find_bytes(*device, 10), "17");
  EXPECT_EQ(pb_find_bytes(*device, 24), "0.1.1");

  struct Case {
    std::string name, body, result;
  };
  const std::vector<Case> cases{
      {"opened", bytes({0x08, 0x00, 0x1a, 0x02, 'c', '1'}), "c1"},
      {"no session", bytes({0x08, 0x00}), "Yuanbao did not open a bot session."},
      {"refused", bytes({0x08, 0x2a, 0x12, 0x04, ' ', 'n', 'o', ' '}), "Yuanbao refused the bot connection (code 42: no)."},
      {"refused without text", bytes({0x08, 0x2a}), "Yuanbao refused the bot connection (code 42)."},
      {"unreadable", bytes({0x0b}), "Yuanbao sent a sign-in answer Quonvelli could not read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = yuanbao_read_auth_reply(c.body);
    EXPECT_EQ(read ? *read : read.error().message, c.result);
  }
}

TEST(YuanbaoProtocol, ReplyConfirmationsAndCloseTexts) {
  const auto text = [](Result<void> r) { return r ? std::string() : r.error().message; };
  EXPECT_EQ(text(yuanbao_read_send_reply(0, "")), "");
  EXPECT_EQ(text(yuanbao_read_send_reply(0, bytes({0x08, 0x00}))), "");
  EXPECT_EQ(text(yuanbao_read_send_reply(5, "")), "Yuanbao refused the reply (status 5).");
  EXPECT_EQ(text(yuanbao_read_send_reply(0, bytes({0x08, 0x07, 0x12, 0x03, 'b', 'a', 'd'}))), "Yuanbao refused the reply (code 7: bad).");
  EXPECT_EQ(text(yuanbao_read_send_reply(0, bytes({0x0b}))), "Yuanbao sent a reply confirmation Quonvelli could not read.");
  EXPECT_EQ(yuanbao_close_text(std::nullopt), "Yuanbao closed the bot connection.");
  for (int code : {4012, 4013, 4014, 4018, 4019, 4021})
    EXPECT_EQ(yuanbao_close_text(code),
              "Yuanbao rejected this bot's connection (code " + std::to_string(code) +
                  "). Check the bot in the Yuanbao app, then reconnect.");
  EXPECT_EQ(yuanbao_close_text(4015), "Yuanbao closed the bot connection (4015).");
}

}  // namespace
}  // namespace qv::channels
