/*
 * Reads and writes the binary frames of the bot connection. A frame is two length-delimited
 * fields, the head in 1 and the body in 2; yuanbao_encode_frame builds it and yuanbao_read_frame
 * takes it apart, both on the pb_ helpers. Requests and acknowledgements fill the head and take
 * the next sequence number. The readers of answers turn a status or code into a Result, and for a
 * rejected bot the runner goes by the wording of the close text.
 */
#include "app/channels/yuanbao/protocol.h"

#include <atomic>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::channels::yuanbao {

namespace {

// A varint at `at`, at most 10 bytes, moving `at` past it.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& at) {
  // Seven bits come from each byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. None is
  // returned when the bytes run out or the tenth byte still announces another.
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::string detail_of(const std::vector<PbField>& fields) {
  // Gives the tail of a refusal text: code 7 with the message "bad token" ends as (code 7: bad
  // token).
  const std::string text = cut_chars(trim(pb_string_field(fields, 2)), 120);
  return text.empty() ? std::string() : fmt::format(": {}", text);
}

}  // namespace

Result<std::vector<PbField>> pb_read_fields(std::string_view bytes) {
  std::vector<PbField> fields;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto key = read_varint(bytes, at);
    if (!key) return fail("The protobuf bytes end inside a varint.");
    // The key holds the field number above three bits of wire type: 0x12 is 18, so field 2 with
    // wire type 2.
    const std::uint64_t number = *key >> 3;
    switch (*key & 7) {
      case 0: {
        auto value = read_varint(bytes, at);
        if (!value) return fail("The protobuf bytes end inside a varint.");
        fields.push_back({number, std::nullopt, *value});
        break;
      }
      case 2: {
        auto length = read_varint(bytes, at);
        // `at` is never past the end here, so the subtraction cannot wrap, while adding a huge
        // length to `at` could overflow.
        if (!length || *length > bytes.size() - at) return fail("A protobuf field runs past the end.");
        fields.push_back({number, std::string(bytes.substr(at, *length)), *length});
        at += *length;
        break;
      }
      case 1:
      case 5: {
        // Fixed 8-byte and 4-byte fields are stepped over and not recorded, so a later search does
        // not find them.
        const std::size_t skip = (*key & 7) == 1 ? 8 : 4;
        if (skip > bytes.size() - at) return fail("A protobuf field runs past the end.");
        at += skip;
        break;
      }
      default:
        return fail("The protobuf bytes hold a wire type Quonvelli does not read.");
    }
  }
  return fields;
}

std::string pb_find_bytes(const std::vector<PbField>& fields, std::uint64_t number) {
  for (const auto& f : fields)
    if (f.number == number && f.bytes) return *f.bytes;
  return {};
}

std::string pb_string_field(const std::vector<PbField>& fields, std::uint64_t number) {
  return lossy_utf8(pb_find_bytes(fields, number));
}

// For a byte field `value` is its length, so fields with bytes are passed over; otherwise a length
// could be read as a code or a status.
std::optional<std::uint64_t> pb_find_varint(const std::vector<PbField>& fields, std::uint64_t number) {
  for (const auto& f : fields)
    if (f.number == number && !f.bytes) return f.value;
  return std::nullopt;
}

// The reverse of read_varint: 300 is written as AC 02, and 0 still takes one byte.
void yuanbao_write_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Field 1 with "hi" becomes 0A 02 68 69: the key 1 * 8 + 2, the length, then the bytes.
void pb_write_bytes(std::string& out, std::uint64_t number, std::string_view bytes) {
  yuanbao_write_varint(out, number * 8 + 2);
  yuanbao_write_varint(out, bytes.size());
  out.append(bytes);
}

void pb_write_varint_field(std::string& out, std::uint64_t number, std::uint64_t value) {
  yuanbao_write_varint(out, number * 8);
  yuanbao_write_varint(out, value);
}

std::uint32_t yuanbao_next_sequence() {
  static std::atomic<std::uint32_t> sequence{0};
  return sequence.fetch_add(1);
}

// Zero numbers and empty strings are left out of the head, and yuanbao_read_frame fills in 0 or an
// empty string for most of them; a missing sequence stays none. The counter starts at 0, so the
// first frame carries no sequence.
std::string yuanbao_encode_frame(const YuanbaoHead& head, std::string_view body) {
  std::string encoded;
  const auto varint = [&encoded](std::uint64_t number, std::uint64_t value) {
    if (value != 0) pb_write_varint_field(encoded, number, value);
  };
  const auto text = [&encoded](std::uint64_t number, std::string_view value) {
    if (!value.empty()) pb_write_bytes(encoded, number, value);
  };
  varint(1, head.command_type);
  text(2, head.command);
  varint(3, head.sequence);
  text(4, head.message_id);
  text(5, head.module);
  varint(6, head.need_ack);
  varint(10, head.status);
  std::string frame;
  pb_write_bytes(frame, 1, encoded);
  if (!body.empty()) pb_write_bytes(frame, 2, body);
  return frame;
}

std::string yuanbao_new_request(std::string_view command, std::string_view message_id, std::string_view module,
                                std::string_view body) {
  YuanbaoHead head{.command_type = 0, .command = std::string(command), .sequence = yuanbao_next_sequence(),
                   .message_id = std::string(message_id), .module = std::string(module)};
  return yuanbao_encode_frame(head, body);
}

// Answers a push with the command, id and module it is given, but with a fresh sequence number and
// no body.
std::string yuanbao_request_record(std::string_view command, std::string_view message_id, std::string_view module) {
  YuanbaoHead head{.command_type = 3, .command = std::string(command), .sequence = yuanbao_next_sequence(),
                   .message_id = std::string(message_id), .module = std::string(module)};
  return yuanbao_encode_frame(head);
}

std::optional<YuanbaoFrame> yuanbao_read_frame(std::string_view bytes) {
  auto outer = pb_read_fields(bytes);
  if (!outer) return std::nullopt;
  // A frame without a head reads as a head with no fields: command type 0 and empty strings, not a
  // failure.
  auto head = pb_read_fields(pb_find_bytes(*outer, 1));
  if (!head) return std::nullopt;
  YuanbaoFrame frame;
  frame.command_type = pb_find_varint(*head, 1).value_or(0);
  frame.command = pb_string_field(*head, 2);
  frame.sequence = pb_find_varint(*head, 3);
  frame.message_id = pb_string_field(*head, 4);
  frame.module = pb_string_field(*head, 5);
  frame.need_ack = pb_find_varint(*head, 6).value_or(0) != 0;
  frame.status = pb_find_varint(*head, 10).value_or(0);
  frame.body = pb_find_bytes(*outer, 2);
  return frame;
}

std::string yuanbao_auth_bind(std::string_view bot_id, std::string_view token, std::string_view source,
                              std::string_view message_id) {
  // The auth and device parts are completed first, since each is written with its length ahead of
  // its bytes. The token is written even when empty, the bot id and source are not.
  std::string auth;
  if (!bot_id.empty()) pb_write_bytes(auth, 1, bot_id);
  pb_write_bytes(auth, 2, token);
  if (!source.empty()) pb_write_bytes(auth, 3, source);
  std::string device;
  pb_write_bytes(device, 1, "0.1.1");
  pb_write_bytes(device, 2, "windows");
  pb_write_bytes(device, 10, "17");
  pb_write_bytes(device, 24, "0.1.1");
  std::string body;
  pb_write_bytes(body, 1, "ybBot");
  pb_write_bytes(body, 2, auth);
  pb_write_bytes(body, 3, device);
  return yuanbao_new_request("auth-bind", message_id, "conn_access", body);
}

Result<std::string> yuanbao_read_auth_reply(std::string_view body) {
  auto fields = pb_read_fields(body);
  if (!fields) return fail("Yuanbao sent a sign-in answer Quonvelli could not read.");
  // A missing code counts as 0, but the bind stands only with a connection id in field 3.
  if (auto code = pb_find_varint(*fields, 1); code && *code != 0)
    return fail(fmt::format("Yuanbao refused the bot connection (code {}{}).", *code, detail_of(*fields)));
  std::string connection = pb_string_field(*fields, 3);
  if (connection.empty()) return fail("Yuanbao did not open a bot session.");
  return connection;
}

// The head's status is judged first, then the body's code. An empty body, or one without a code,
// confirms the reply.
Result<void> yuanbao_read_send_reply(std::uint64_t status, std::string_view body) {
  if (status != 0) return fail(fmt::format("Yuanbao refused the reply (status {}).", status));
  if (body.empty()) return ok();
  auto fields = pb_read_fields(body);
  if (!fields) return fail("Yuanbao sent a reply confirmation Quonvelli could not read.");
  const std::uint64_t code = pb_find_varint(*fields, 1).value_or(0);
  if (code == 0) return ok();
  return fail(fmt::format("Yuanbao refused the reply (code {}{}).", code, detail_of(*fields)));
}

std::string yuanbao_close_text(std::optional<int> code) {
  if (!code) return "Yuanbao closed the bot connection.";
  // The listed codes give a text that starts with kYuanbaoRejected, the prefix on which the runner
  // stops. Code 4014 therefore stops it, while 4000 gives an ordinary closing text.
  switch (*code) {
    case 4012:
    case 4013:
    case 4014:
    case 4018:
    case 4019:
    case 4021:
      return fmt::format("{} bot's connection (code {}). Check the bot in the Yuanbao app, then reconnect.",
                         kYuanbaoRejected, *code);
    default:
      return fmt::format("Yuanbao closed the bot connection ({}).", *code);
  }
}

}  // namespace qv::channels::yuanbao
