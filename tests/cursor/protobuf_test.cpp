// The hand-written protobuf wire against the outside checkers: protoc reads what the writers
// write, python3-protobuf's Value agrees with the JSON conversion both ways, and the readers
// keep every field before a cut.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/hex.h"
#include "app/core/random.h"
#include "app/cursor/protobuf.h"
#include "tests/cursor/wire_tools.h"

namespace qv::cursor {
namespace {

std::string hex(std::string_view bytes) { return to_hex(bytes); }
// `value()` throws on malformed hex, so a mistyped table entry can't pass as empty input.
std::string unhex(std::string_view text) { return from_hex(text).value(); }

TEST(CursorProtobuf, WritersAsProtocReadsThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string raw;  // protoc --decode_raw
  };
  // A nested message is built on its own first, since its length has to be written before its
  // bytes. Here it is 08 05 12 00, so as field 4 it becomes 22 04 08 05 12 00.
  std::string nested;
  pb_write_varint_field(nested, 1, 5);
  pb_write_bytes(nested, 2, "");
  const auto build = [](auto fn) {
    std::string out;
    fn(out);
    return out;
  };
  // protoc has no schema here, so it can only print what the wire shows: the double 2.5 appears as
  // its raw 64 bits, and the nested bytes appear as a group because they parse as fields. The
  // largest field number is 2^29 - 1.
  const std::vector<Case> cases = {
      {"varint zero", build([](auto& o) { pb_write_varint_field(o, 1, 0); }), "1: 0\n"},
      {"one-byte limit", build([](auto& o) { pb_write_varint_field(o, 1, 127); }), "1: 127\n"},
      {"two-byte start", build([](auto& o) { pb_write_varint_field(o, 1, 128); }), "1: 128\n"},
      {"largest varint", build([](auto& o) { pb_write_varint_field(o, 1, UINT64_MAX); }),
       "1: 18446744073709551615\n"},
      {"largest field number", build([](auto& o) { pb_write_varint_field(o, 536870911, 1); }), "536870911: 1\n"},
      {"empty text still written", build([](auto& o) { pb_write_bytes(o, 2, ""); }), "2: \"\"\n"},
      {"text", build([](auto& o) { pb_write_bytes(o, 3, "hello"); }), "3: \"hello\"\n"},
      {"double", build([](auto& o) { pb_write_double(o, 2, 2.5); }), "2: 0x4004000000000000\n"},
      {"nested with an empty member", build([&](auto& o) { pb_write_bytes(o, 4, nested); }),
       "4 {\n  1: 5\n  2: \"\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::protoc_decode_raw(c.bytes), c.raw) << hex(c.bytes);
  }
  // The byte forms at the varint limits.
  EXPECT_EQ(hex(build([](auto& o) { pb_write_varint(o, 127); })), "7f");
  // A varint carries seven bits a byte, lowest first, with the top bit set while more follow. 128
  // has seven zero bits and then a 1, which gives 80 01. The 64 bits of UINT64_MAX need nine full
  // bytes and one last bit, hence the closing 01.
  EXPECT_EQ(hex(build([](auto& o) { pb_write_varint(o, 128); })), "8001");
  EXPECT_EQ(hex(build([](auto& o) { pb_write_varint(o, UINT64_MAX); })), "ffffffffffffffffff01");
  // The tag is 2 * 8 + 2 = 0x12, followed by a length of zero. Empty text therefore stays distinct
  // from a field that was not written.
  EXPECT_EQ(hex(build([](auto& o) { pb_write_bytes(o, 2, ""); })), "1200");
}

TEST(CursorProtobuf, ParsingStopsAtTheFirstBadFieldKeepingTheEarlierOnes) {
  struct Want {
    std::uint32_t number;
    ProtoKind kind;
    std::uint64_t value;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::string hex;
    std::vector<Want> fields;
  };
  // In the first case 96 01 reads as 22 + 1 * 128 = 150, and the tag 2d is 5 * 8 + 5, field 5 as
  // fixed32. The bad cases put a good field 08 01 first and then break: 12 05 promises five bytes
  // and has three, 1b opens a group, and 0f carries wire type 7. The field 08 02 after the group
  // start must not come back, since parsing does not resume past a bad field.
  const std::vector<Case> cases = {
      {"every wire type", "0896011209616263646566676869" "19" "0100000000000000" "2d01020304",
       {{1, ProtoKind::varint, 150, ""}, {2, ProtoKind::bytes, 0, "abcdefghi"}, {3, ProtoKind::fixed64, 1, ""},
        {5, ProtoKind::fixed32, 0, ""}}},
      {"cut inside a text", "0801" "1205616263", {{1, ProtoKind::varint, 1, ""}}},
      {"cut inside a varint", "0801" "1096", {{1, ProtoKind::varint, 1, ""}}},
      {"cut inside a fixed64", "0801" "19010203", {{1, ProtoKind::varint, 1, ""}}},
      {"varint longer than ten bytes", "0801" "10ffffffffffffffffffff01", {{1, ProtoKind::varint, 1, ""}}},
      {"group start", "0801" "1b" "0802", {{1, ProtoKind::varint, 1, ""}}},
      {"wire type 7", "0801" "0f", {{1, ProtoKind::varint, 1, ""}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = unhex(c.hex);
    const auto fields = pb_parse_fields(bytes);
    // An assertion rather than an expectation: the loop below indexes both lists by the same `i`.
    ASSERT_EQ(fields.size(), c.fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].number, c.fields[i].number);
      EXPECT_EQ(fields[i].kind, c.fields[i].kind);
      // A fixed32 field is checked by number, kind and empty bytes only, so the 0 in the table
      // says nothing about how 01020304 is read.
      if (c.fields[i].kind != ProtoKind::fixed32) {
        EXPECT_EQ(fields[i].value, c.fields[i].value);
      }
      EXPECT_EQ(std::string(fields[i].bytes), c.fields[i].bytes);
    }
  }
}

TEST(CursorProtobuf, FieldReadersPickByNumberAndKind) {
  std::string m;
  pb_write_varint_field(m, 1, 9);
  // Field 1 is written both as a varint and as text, so a reader that matched the number without
  // the kind would mix them up. `pb_varint_field` must find 9, and `pb_first_bytes_field` must
  // pass over the varint and return the text.
  pb_write_bytes(m, 1, "not a varint");
  pb_write_bytes(m, 2, "first");
  pb_write_bytes(m, 2, "second");
  pb_write_bytes(m, 3, std::string("ok\xff", 3));
  EXPECT_EQ(pb_varint_field(m, 1), 9u);
  // An absent varint reads as 0 and an absent string as "", the same as a field holding those
  // values. `pb_bytes_field` returns an empty optional instead, so it is the one to use where
  // absence matters.
  EXPECT_EQ(pb_varint_field(m, 7), 0u);
  EXPECT_EQ(pb_string_field(m, 2), "first");
  // A lone ff byte is not valid UTF-8. The string reader replaces it with U+FFFD, which is EF BF
  // BD.
  EXPECT_EQ(pb_string_field(m, 3), "ok\xEF\xBF\xBD");
  EXPECT_EQ(pb_string_field(m, 8), "");
  EXPECT_FALSE(pb_bytes_field(m, 8).has_value());
  EXPECT_EQ(pb_bytes_fields(m, 2), (std::vector<std::string_view>{"first", "second"}));
  auto first = pb_first_bytes_field(m);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1u);
  EXPECT_EQ(first->second, "not a varint");
  std::string only_varints;
  pb_write_varint_field(only_varints, 4, 1);
  EXPECT_FALSE(pb_first_bytes_field(only_varints));
}

// Prints the Value of the hex argument as JSON, through python3-protobuf's own reader.
constexpr const char* kReadValue = R"py(
import sys, json
from google.protobuf import struct_pb2, json_format
v = struct_pb2.Value()
v.ParseFromString(bytes.fromhex(sys.argv[1]))
print(json.dumps(json_format.MessageToDict(v)))
)py";
// Prints python3-protobuf's encoding of the JSON argument (given as hex) as hex.
constexpr const char* kWriteValue = R"py(
import sys
from google.protobuf import struct_pb2, json_format
v = json_format.Parse(bytes.fromhex(sys.argv[1]).decode(), struct_pb2.Value())
print(v.SerializeToString().hex())
)py";

// Each text goes two ways: our encoding is read by Python, and Python's encoding is read by us.
// Checking our writer only against our reader would miss a mistake that both share.
TEST(CursorProtobuf, ValuesAgreeWithPythonProtobufBothWays) {
  const std::vector<const char*> texts = {
      "null",
      "true",
      "false",
      "3",
      "-2",
      "2.5",
      "\"text with ünïcode\"",
      "[]",
      "{}",
      R"({"type":"object","properties":{"path":{"type":"string"},"n":[1,2.5,null,false]},"required":["path"]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Json want = Json::parse(text);
    std::string ours;
    json_to_pb_value(OrderedJson::parse(text), ours);
    // Passed as hex because the bytes may hold zeros, which a command-line argument can't carry.
    const std::string theirs_read = test::python_protobuf(kReadValue, hex(ours));
    // With `false` as the last argument a parse failure gives a discarded value instead of an
    // exception, so the assertion below can show what Python really printed.
    const Json read = Json::parse(theirs_read, nullptr, false);
    ASSERT_FALSE(read.is_discarded()) << theirs_read;
    EXPECT_EQ(read, want);
    const std::string theirs = test::python_protobuf(kWriteValue, hex(text));
    // Python's `print` ends its output with a newline, which is not hex and has to be cut off
    // before decoding.
    auto bytes = from_hex(theirs.substr(0, theirs.find('\n')));
    ASSERT_TRUE(bytes) << theirs;
    // Dumping and parsing again turns the result into the same type as `want`, whose comparison
    // ignores key order.
    EXPECT_EQ(Json::parse(pb_value_to_json(*bytes).dump()), want);
  }
}

TEST(CursorProtobuf, ValueNumbersAndOddMessages) {
  // Field 2 of a Value is its number, and it is a double on the wire even for whole numbers.
  const auto number = [](double d) {
    std::string m;
    pb_write_double(m, 2, d);
    return pb_value_to_json(m);
  };
  // Whole doubles come back as JSON integers: 3.0 as an unsigned 3 and -2.0 as a signed -2. 1e16
  // is whole too but stays a float, so there is a size limit to this. NaN and infinity have no
  // JSON form and become null.
  EXPECT_TRUE(number(3.0).is_number_unsigned());
  EXPECT_EQ(number(3.0), 3);
  EXPECT_TRUE(number(-2.0).is_number_integer());
  EXPECT_EQ(number(-2.0).get<std::int64_t>(), -2);
  EXPECT_TRUE(number(1e16).is_number_float());
  EXPECT_TRUE(number(std::nan("")).is_null());
  EXPECT_TRUE(number(std::numeric_limits<double>::infinity()).is_null());

  std::string unknown;
  // Field 9 is no member of a Value, and field 2 has the right number but the wrong wire type.
  // Neither counts, so nothing is left and the result is null.
  pb_write_varint_field(unknown, 9, 1);
  pb_write_bytes(unknown, 2, "a double must be fixed64");
  EXPECT_TRUE(pb_value_to_json(unknown).is_null());
  // The first field that matches decides; the others are skipped.
  std::string two;
  pb_write_varint_field(two, 9, 1);
  pb_write_bytes(two, 3, "first");
  pb_write_varint_field(two, 4, 1);
  EXPECT_EQ(pb_value_to_json(two), "first");

  // A repeated key keeps its first position with the later value; an entry without a value
  // is null.
  std::string object, entry;
  // Appends one map entry to `object`: the key is field 1, and the value, if given, is a Value in
  // field 2 with its text in field 3. The finished map then goes into field 5 of the outer Value.
  const auto add = [&](std::string key, std::optional<std::string> text) {
    std::string e;
    pb_write_bytes(e, 1, key);
    if (text) {
      std::string v;
      pb_write_bytes(v, 3, *text);
      pb_write_bytes(e, 2, v);
    }
    pb_write_bytes(object, 1, e);
  };
  add("a", "1");
  add("b", std::nullopt);
  add("a", "2");
  pb_write_bytes(entry, 5, object);
  EXPECT_EQ(pb_value_to_json(entry).dump(), R"({"a":"2","b":null})");
}

TEST(CursorProtobuf, DescriptionsForTheLog) {
  std::string inner;
  pb_write_varint_field(inner, 1, 7);
  pb_write_bytes(inner, 2, "two\nlines");
  std::string m;
  pb_write_bytes(m, 10, inner);
  // The letter x is 0x78, which is also the tag of field 15 as a varint, so these 100 bytes would
  // parse as fifty fields of 15=120. The expected text shows that readable text is preferred over
  // a nested message.
  pb_write_bytes(m, 3, std::string(100, 'x'));
  pb_write_double(m, 4, 1.0);
  pb_write_bytes(m, 5, std::string("\x01\x02", 2));
  // Line breaks turn into spaces, so the description stays on one line, and text is cut at 60
  // characters. A fixed64 shows only its number. The bytes 01 02 are neither readable text nor a
  // complete field, which leaves empty braces.
  EXPECT_EQ(pb_describe(m), "10{1=7 2=\"two lines\"} 3=\"" + std::string(60, 'x') + "\" 4 5{}");
  std::string many;
  for (int i = 0; i < 200; ++i) pb_write_varint_field(many, 1, 100);
  // Two hundred times "1=100" with spaces between would be 200 * 5 + 199 = 1199 characters; the
  // whole description is cut at 400.
  EXPECT_EQ(pb_describe(many).size(), 400u);
}

}  // namespace
}  // namespace qv::cursor
