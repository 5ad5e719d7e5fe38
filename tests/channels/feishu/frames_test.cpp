// The binary frames of Feishu's event connection byte for byte: encoding, lenient and strict
// decoding, the ping and acknowledgement frames, and the reassembly of split payloads.
#include <gtest/gtest.h>

#include "app/channels/feishu/frames.h"
#include "app/core/hex.h"

namespace qv::channels {
using namespace feishu;
namespace {

using namespace std::chrono_literals;

// Pins the frame bytes of Feishu's event connection and the joining of events that arrive in
// parts. Frames are encoded and decoded against literal hex, feishu_ack_frame turns a data frame
// into its answer, and feishu_frame_headers collects parts in a FeishuParts that the caller owns
// and passes to each call. The time is an argument as well, so expiry is tested without waiting.
// bytes() dereferences the result of from_hex unchecked, so its hex has to be well formed.
std::string bytes(std::string_view hex) { return *from_hex(hex); }

TEST(FeishuFrames, ThePingForServiceSevenIsTheseBytes) {
  EXPECT_EQ(feishu_encode_frame(feishu_ping_frame(7)),
            bytes("08001000180720002a0c0a0474797065120470696e67"));
  EXPECT_EQ(feishu_encode_frame(FeishuFrame{}), bytes("0800100018002000")) << "the four varints even when 0";
}

TEST(FeishuFrames, FramesRoundTripAndOddFieldsDecodeByTheRules) {
  FeishuFrame frame;
  // A varint byte carries seven bits, so 300 and 1 << 40 both need several; the second also would
  // not fit in 32 bits.
  frame.seq_id = 300;
  frame.log_id = 1ull << 40;
  frame.service = 7;
  frame.method = 1;
  frame.headers = {{"type", "event"}, {"empty", ""}};
  frame.payload_type = "json";
  frame.payload = std::string("{\"a\":1}\xff", 8);  // payload bytes are kept as they are
  frame.log_id_new = "L1";
  EXPECT_EQ(feishu_decode_frame(feishu_encode_frame(frame)), frame);

  struct Case {
    std::string name, hex;
    std::optional<std::uint64_t> service;  // none: undecodable
    std::size_t headers = 0;
    std::string first_value;
  };
  // Some oddities cost one field and others the whole frame. A field of an unexpected type is
  // skipped, and bad text in a header value or payload type loses just that text; a group, a
  // truncated value or a header without a usable key makes the frame undecodable. In 18071809 the
  // service is written twice, 7 and then 9, and 9 stays.
  const std::vector<Case> cases{
      {"service as bytes is ignored", "1a0107", 0},
      {"a later varint replaces an earlier one", "18071809", 9},
      {"fixed64 and fixed32 are skipped", "51000000000000000015000000001807", 7},
      {"a group is unreadable", "1b1807", std::nullopt},
      {"a varint past the end", "18ff", std::nullopt},
      {"a length past the end", "4205616263", std::nullopt},
      {"a header without a key", "2a03120161", std::nullopt},
      {"a header key that is not UTF-8", "2a030a01ff", std::nullopt},
      {"a header value that is not UTF-8 is empty", "2a060a01611201ff", 0, 1, ""},
      {"the last key and value of a header count", "2a0c0a01781201790a016b120176", 0, 1, "v"},
      {"a payload type that is not UTF-8 is absent", "3a01ff", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = feishu_decode_frame(bytes(c.hex));
    ASSERT_EQ(decoded.has_value(), c.service.has_value());
    if (!decoded) continue;
    // The assertion above matched the two optionals, so c.service holds a value whenever the frame
    // decoded.
    EXPECT_EQ(decoded->service, *c.service);
    ASSERT_EQ(decoded->headers.size(), c.headers);
    if (c.headers) {
      EXPECT_EQ(decoded->headers[0].second, c.first_value);
    }
    EXPECT_FALSE(decoded->payload_type) << "only the last case sets it, and it is not UTF-8";
  }
}

TEST(FeishuFrames, AnAcknowledgementKeepsTheFrameAndSetsBizRtAndTheCode) {
  FeishuFrame data;
  data.seq_id = 5;
  data.service = 7;
  data.method = 1;
  data.headers = {{"type", "event"}, {"message_id", "m1"}, {"trace", "t"}};
  data.payload = R"({"schema":"2.0"})";
  const FeishuFrame ack = feishu_ack_frame(data, 42);
  EXPECT_EQ(ack.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"type", "event"}, {"message_id", "m1"}, {"trace", "t"}, {"biz_rt", "42"}}));
  EXPECT_EQ(ack.payload, R"({"code":200})");
  EXPECT_EQ(ack.payload->size(), 12u);
  EXPECT_EQ(ack.method, 1u);
  EXPECT_EQ(ack.seq_id, 5u);
  // With biz_rt put first, replacing it in place can be told from removing it and appending a new
  // one.
  data.headers.insert(data.headers.begin(), {"biz_rt", "1"});
  EXPECT_EQ(feishu_ack_frame(data, 9).headers.front(), (std::pair<std::string, std::string>{"biz_rt", "9"}));
  EXPECT_EQ(feishu_ack_frame(data, 9).headers.size(), 4u) << "replaced, not appended";
}

// Builds one part of an event: sum is the number of parts, seq the slot counted from 0, and id
// ties the parts together. The numbers are strings so that tests can pass forms such as "-1" and
// "+2".
FeishuFrame part(std::string sum, std::string seq, std::string id, std::string payload) {
  FeishuFrame f;
  f.method = 1;
  f.headers = {{"type", "event"}, {"sum", std::move(sum)}, {"seq", std::move(seq)}, {"message_id", std::move(id)}};
  f.payload = std::move(payload);
  return f;
}

TEST(FeishuFrames, SplitPayloadsAreJoinedAsBytesInSlotOrder) {
  const auto t0 = std::chrono::steady_clock::now();
  FeishuParts parts;
  // "é" (C3 A9) is cut between the second and third part.
  EXPECT_EQ(feishu_frame_headers(parts, part("3", "2", "m", "\xa9!\"}"), t0), std::nullopt);
  EXPECT_EQ(feishu_frame_headers(parts, part("3", "0", "m", "{\"text\":\""), t0), std::nullopt);
  // Slot 1 arrives last and completes the record. UTF-8 can be judged only on the joined bytes,
  // since this part alone ends in the middle of a character.
  EXPECT_EQ(feishu_frame_headers(parts, part("3", "1", "m", "caf\xc3"), t0 + 1s), "{\"text\":\"caf\xc3\xa9!\"}");
  EXPECT_TRUE(parts.empty());

  // An absent text means that nothing is ready, whether the part was refused or is waiting for
  // others; an empty text means a complete payload that was not UTF-8.
  struct Case {
    std::string name;
    FeishuFrame frame;
    std::optional<std::string> text;
  };
  FeishuFrame single = part("1", "0", "s", "whole");
  FeishuFrame no_sum;
  no_sum.payload = "plain";
  FeishuFrame bad_text;
  bad_text.payload = std::string("\xc3", 1);
  const std::vector<Case> cases{
      {"sum 1", single, "whole"},
      {"no sum", no_sum, "plain"},
      {"a single part that is not UTF-8", bad_text, ""},
      {"sum 65", part("65", "0", "x", "a"), std::nullopt},
      {"seq not below sum", part("3", "3", "y", "a"), std::nullopt},
      {"seq unreadable", part("3", "-1", "z", "a"), std::nullopt},
      {"sum with a sign", part("+2", "0", "w", "a"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeishuParts fresh;
    EXPECT_EQ(feishu_frame_headers(fresh, c.frame, t0), c.text);
  }
  FeishuParts waiting;
  // "+2" is read as 2, so this part opens a record of two and waits, which the last call of this
  // block proves by completing it.
  EXPECT_EQ(feishu_frame_headers(waiting, part("+2", "0", "w", "a"), t0), std::nullopt);
  EXPECT_EQ(feishu_frame_headers(waiting, part("3", "1", "w", "b"), t0), std::nullopt) << "another sum leaves the record";
  EXPECT_EQ(feishu_frame_headers(waiting, part("2", "1", "w", "b"), t0), "ab");

  FeishuParts late;
  EXPECT_EQ(feishu_frame_headers(late, part("2", "0", "l", "old"), t0), std::nullopt);
  EXPECT_EQ(feishu_frame_headers(late, part("2", "1", "l", "new"), t0 + 11s), std::nullopt)
      << "a part 11 s later starts a new record";
  // The record opened at 11 s is one second old and holds "new" in slot 1, so slot 0 completes it;
  // "old" is gone.
  EXPECT_EQ(feishu_frame_headers(late, part("2", "0", "l", "again "), t0 + 12s), "again new");
}

}  // namespace
}  // namespace qv::channels
