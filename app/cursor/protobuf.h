#pragma once
// Protobuf wire without generated code: messages are written field by field into a byte
// buffer and read by splitting them into fields and picking fields by number.
//
//   std::string msg;
//   pb_write_bytes(msg, 1, "hello");        // field 1, length-delimited
//   pb_write_varint_field(msg, 2, 7);       // field 2, varint
//   pb_string_field(msg, 1) == "hello";     // readers parse afresh each time and never fail
//
// The readers keep every field before a truncation, a bad length, a varint past ten bytes or
// a group wire type. Texts are decoded as UTF-8 with invalid sequences replaced by U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.h"

namespace qv::cursor {

enum class ProtoKind { varint, fixed64, bytes, fixed32 };

struct ProtoField {
  std::uint32_t number = 0;
  ProtoKind kind = ProtoKind::varint;
  std::uint64_t value = 0;  // the varint, or a fixed64's 8 bytes little-endian
  std::string_view bytes;   // kind bytes: a view into the parsed message
};

void pb_write_varint(std::string& out, std::uint64_t value);
// Tag number*8+2, the length and the bytes; an empty value still writes tag and zero length.
void pb_write_bytes(std::string& out, std::uint32_t number, std::string_view bytes);
void pb_write_varint_field(std::string& out, std::uint32_t number, std::uint64_t value);
void pb_write_double(std::string& out, std::uint32_t number, double value);

std::vector<ProtoField> pb_parse_fields(std::string_view message);
// The number and content of the first length-delimited field of any number: which member of
// a one-of the message carries.
std::optional<std::pair<std::uint32_t, std::string_view>> pb_first_bytes_field(std::string_view message);
std::uint64_t pb_varint_field(std::string_view message, std::uint32_t number);
std::string pb_string_field(std::string_view message, std::uint32_t number);
std::optional<std::string_view> pb_bytes_field(std::string_view message, std::uint32_t number);
std::vector<std::string_view> pb_bytes_fields(std::string_view message, std::uint32_t number);

// The well-known Value (with Struct and ListValue) to JSON and back.
OrderedJson pb_value_to_json(std::string_view message);
void json_to_pb_value(const OrderedJson& value, std::string& out);

// One line for the application log, at most 400 characters.
std::string pb_describe(std::string_view message);

}  // namespace qv::cursor
