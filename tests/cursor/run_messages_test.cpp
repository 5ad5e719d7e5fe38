// The messages of an agent run: what the client writes, as protoc reads it, and how the
// stream's messages are told apart.
#include <gtest/gtest.h>

#include "app/core/random.h"
#include "app/cursor/protobuf.h"
#include "app/cursor/run_messages.h"
#include "tests/cursor/wire_tools.h"

namespace qv::cursor {
namespace {

std::string field(std::uint32_t n, std::string_view bytes) {
  std::string out;
  pb_write_bytes(out, n, bytes);
  return out;
}
std::string varint(std::uint32_t n, std::uint64_t v) {
  std::string out;
  pb_write_varint_field(out, n, v);
  return out;
}

TEST(CursorRunMessages, ClientMessagesAsProtocReadsThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string raw;
  };
  // The expected texts also fix what is left out. The call id "c1" appears in neither tool result,
  // and an empty exec id drops field 15 altogether. A result of only white space is replaced by
  // "(empty result)". A prompt's answer goes into the field numbered after its kind, so kind 5
  // answering request 2 gives 6 { 1: 2, 5 { ... } }.
  const std::vector<Case> cases = {
      {"heartbeat", heartbeat_message(), "7: \"\"\n"},
      {"append", encode_append_request(encode_run_request_id("rid"), 0, heartbeat_message()),
       "2 {\n  1: \"rid\"\n}\n3: 0\n4 {\n  7: \"\"\n}\n"},
      {"tool result with exec id", encode_cursor_tool_result({"ex-1", "c1", 3}, "done"),
       "2 {\n  1: 3\n  15: \"ex-1\"\n  11 {\n    1 {\n      1 {\n        1 {\n          1: \"done\"\n        }\n      }\n    }\n  }\n}\n"},
      {"blank result, no exec id", encode_cursor_tool_result({"", "c1", 4}, " \n"),
       "2 {\n  1: 4\n  11 {\n    1 {\n      1 {\n        1 {\n          1: \"(empty result)\"\n        }\n      }\n    }\n  }\n}\n"},
      {"blob reply for an unknown blob", wrap_blob_reply(5, ""), "3 {\n  1: 5\n  2: \"\"\n}\n"},
      {"blob stored", wrap_blob_stored(6), "3 {\n  1: 6\n  3: \"\"\n}\n"},
      {"exec unsupported", encode_exec_unsupported(7),
       "5 {\n  2 {\n    1: 7\n    2: \"This tool is not available here; use the MCP tools instead.\"\n    4: "
       "\"exec_variant_unsupported\"\n  }\n}\n"},
      {"exec close", encode_exec_close(7), "5 {\n  1 {\n    1: 7\n  }\n}\n"},
      {"prompt approved", wrap_prompt_answer(2, 5, *prompt_answer_for(5)), "6 {\n  1: 2\n  5 {\n    1: \"\"\n  }\n}\n"},
      {"mode switch refused", wrap_prompt_answer(1, 4, *prompt_answer_for(4)),
       "6 {\n  1: 1\n  4 {\n    2 {\n      1: \"Mode switches are not implemented by this client\"\n    }\n  }\n}\n"},
      {"tool listing refused", encode_tool_listing_result({"x"}, false), "1: \"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::protoc_decode_raw(c.bytes), c.raw);
  }
  // The tag is 7 * 8 + 2 = 0x3a, and the second byte is the zero length.
  EXPECT_EQ(to_hex(heartbeat_message()), "3a00");
}

TEST(CursorRunMessages, FixedAnswersOfPromptKinds) {
  // These kinds share one answer, an empty field 1. `field(1, "")` is two bytes long, so it
  // differs from an empty string and from no answer.
  for (std::uint32_t kind : {2u, 5u, 6u, 9u}) EXPECT_EQ(prompt_answer_for(kind), field(1, "")) << kind;
  // A refusal carries its reason at a depth that depends on the kind: below field 3 for questions,
  // below field 2 for plan files.
  EXPECT_EQ(prompt_answer_for(3), field(1, field(3, field(1, "Interactive questions are not implemented by this client"))));
  EXPECT_EQ(prompt_answer_for(7), field(1, field(2, field(1, "Plan files are not implemented by this client"))));
  // No fixed answer exists for these kinds, so callers must check the optional before using it.
  for (std::uint32_t kind : {0u, 8u, 10u}) EXPECT_FALSE(prompt_answer_for(kind)) << kind;
}

TEST(CursorRunMessages, ContextAndToolListingCarryRulesAndSpecs) {
  // The schema is handed over already encoded as a Value. `{"type":"object"}` becomes a map in
  // field 5 with a single entry, which appears unchanged inside field 3 of the spec.
  std::string schema;
  json_to_pb_value(OrderedJson{{"type", "object"}}, schema);
  const std::string spec = encode_tool_spec("read", "", schema);
  // The tool's name is written twice, in fields 1 and 5, and an empty description is still written
  // as field 2.
  EXPECT_EQ(test::protoc_decode_raw(spec),
            "1: \"read\"\n2: \"\"\n3 {\n  5 {\n    1 {\n      1: \"type\"\n      2 {\n        3: \"object\"\n      }\n    }\n  }\n}\n"
            "4: \"pi-agent\"\n5: \"read\"\n");
  const std::string context = encode_context_result({"Be brief.", "Be kind."}, {spec});
  // The rules and specs lie two levels of field 1 deep. The copy into a string gives the views
  // taken below an owner that lasts to the end of the test.
  const std::string inner(*pb_bytes_field(*pb_bytes_field(context, 1), 1));
  auto rules = pb_bytes_fields(inner, 2);
  ASSERT_EQ(rules.size(), 2u);
  // Rule paths are numbered by position from zero, so the second rule is 1.mdc.
  EXPECT_EQ(pb_string_field(rules[1], 1), "/quonvelli/system-prompt/1.mdc");
  EXPECT_EQ(pb_string_field(rules[1], 2), "Be kind.");
  EXPECT_EQ(pb_bytes_field(rules[1], 3), field(1, ""));
  EXPECT_EQ(pb_varint_field(rules[1], 4), 2u);
  // A spec is embedded byte for byte, so one encoding serves both the context and the tool
  // listing.
  EXPECT_EQ(pb_bytes_fields(inner, 7), std::vector<std::string_view>{spec});
  const std::string listing = encode_tool_listing_result({spec, spec}, true);
  const std::string server(*pb_bytes_field(*pb_bytes_field(listing, 1), 1));
  EXPECT_EQ(pb_string_field(server, 1), "pi-agent");
  EXPECT_EQ(pb_string_field(server, 2), "pi-agent");
  EXPECT_EQ(pb_bytes_fields(server, 5).size(), 2u);
  EXPECT_EQ(pb_string_field(server, 7), "connected");
}

// The member is chosen by the first length-delimited field alone; varints before it are skipped,
// and later fields do not matter.
TEST(CursorRunMessages, ServerMessagesByTheirFirstLengthDelimitedField) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t variant;
  };
  // `variant` is the position of the alternative in the decoded type, with 0 for messages that are
  // not acted on. Adding an alternative anywhere but at the end shifts these numbers. In the
  // "ignored member" case field 3 comes first, so the valid text update after it must not be
  // picked up.
  const std::vector<Case> cases = {
      {"a varint first, then a run update", varint(9, 1) + field(1, field(1, field(1, "hi"))), 1},
      {"usage", field(1, field(14, varint(1, 10) + varint(2, 3))), 2},
      {"expected calls", field(1, field(27, varint(1, 2))), 3},
      {"an update of another kind", field(1, field(5, "x")), 0},
      {"exec", field(2, varint(1, 4)), 4},
      {"blob", field(4, varint(1, 1) + field(2, field(1, "id"))), 5},
      {"prompt", field(7, varint(1, 1) + field(3, "")), 6},
      {"ignored member", field(3, "x") + field(1, field(1, field(1, "late"))), 0},
      {"nothing length-delimited", varint(1, 1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_server_message(c.bytes).index(), c.variant);
  }
  auto text = std::get<RunText>(decode_server_message(cases[0].bytes));
  EXPECT_EQ(text.text, "hi");
  auto usage = std::get<RunUsage>(decode_server_message(cases[1].bytes));
  EXPECT_EQ(usage.input, 10u);
  EXPECT_EQ(usage.output, 3u);
}

TEST(CursorRunMessages, ExecAndBlobRequestsNameTheirKind) {
  // Fields 15 and 19 are length-delimited but do not name a kind. With nothing else present the
  // kind stays 0, and the exec id is still read.
  auto only_ids = std::get<ExecRequest>(decode_server_message(field(2, varint(1, 4) + field(15, "e") + field(19, "x"))));
  EXPECT_EQ(only_ids.kind, 0u);
  EXPECT_EQ(only_ids.exec_id, "e");
  // Field 19 comes first here and is passed over, so the kind is 11 from the later field. The
  // number is found although it does not lead the message.
  auto call = std::get<ExecRequest>(decode_server_message(field(2, field(19, "x") + varint(1, 8) + field(11, "m"))));
  EXPECT_EQ(call.kind, 11u);
  EXPECT_EQ(call.number, 8u);
  EXPECT_EQ(call.member, "m");
  EXPECT_EQ(call.exec_id, "");

  auto put = std::get<BlobRequest>(decode_server_message(field(4, varint(1, 2) + field(3, field(1, "k") + field(2, "v")))));
  EXPECT_EQ(put.op, BlobRequest::Op::put);
  EXPECT_EQ(put.id, "k");
  EXPECT_EQ(put.data, "v");
  // The first length-delimited field decides the operation. Field 5 is not a known one, so the
  // result is `other`, even though a well-formed field 2 follows.
  auto other = std::get<BlobRequest>(decode_server_message(field(4, varint(1, 2) + field(5, "x") + field(2, field(1, "k")))));
  EXPECT_EQ(other.op, BlobRequest::Op::other);
}

TEST(CursorRunMessages, ToolCallsBecomeChatToolCalls) {
  std::string two, text;
  // Numbers travel as doubles, yet the arguments must read 2 and not 2.0.
  json_to_pb_value(2.0, two);
  json_to_pb_value("a b", text);
  // The keys are deliberately not in alphabetical order: the expected arguments keep z, a, n as
  // they arrived. The entry for "n" has no value and becomes null.
  const std::string entry_z = field(1, "z") + field(2, two);
  const std::string entry_a = field(1, "a") + field(2, text);
  const std::string entry_none = field(1, "n");
  auto full = read_cursor_tool_call(field(1, "fallback") + field(2, entry_z) + field(2, entry_a) + field(2, entry_none) +
                                    field(3, "call/1 x") + field(5, "read_file"));
  // `arguments` is a string that holds JSON, not an object, hence the escaped quotes. The name in
  // field 5 wins over the one in field 1, and the id "call/1 x" is sanitised to "call_1_x".
  EXPECT_EQ(full.call.dump(),
            R"({"id":"call_1_x","type":"function","function":{"name":"read_file","arguments":"{\"z\":2,\"a\":\"a b\",\"n\":null}"}})");
  // Without field 5 the name falls back to field 1. A missing id becomes "call", and missing
  // arguments become an empty object rather than an empty string, so they still parse as JSON.
  auto bare = read_cursor_tool_call(field(1, "fallback"));
  EXPECT_EQ(bare.call_id, "call");
  EXPECT_EQ(bare.call["function"]["name"], "fallback");
  EXPECT_EQ(bare.call["function"]["arguments"], "{}");
}

TEST(CursorRunMessages, CallIdsAreSanitised) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Letters, digits, underscore and hyphen stay, while a space or slash becomes an underscore. The
  // é takes two bytes in UTF-8 but yields a single underscore. The result is never empty in these
  // cases and is cut at 64 characters, so 70 letters lose their last six.
  const std::vector<Case> cases = {
      {"call_abc-1", "call_abc-1"},
      {"a b/c", "a_b_c"},
      {"é1", "_1"},
      {"", "call"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_call_id(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::cursor
