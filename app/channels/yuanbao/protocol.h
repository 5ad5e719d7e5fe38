#pragma once
// The Yuanbao bot connection's binary frames: protobuf fields read and written by hand (varints
// and length-delimited fields are all the protocol uses), the frame with its head and body,
// the requests and push acknowledgements that take the process-wide sequence number, the
// auth-bind request and its answer, and the texts of a closed connection.
//
// Thread safety: plain functions; the sequence number is one atomic counter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::channels::yuanbao {

inline constexpr std::string_view kYuanbaoRejected = "Yuanbao rejected this";

struct PbField {
  std::uint64_t number = 0;
  std::optional<std::string> bytes;  // none for a varint
  std::uint64_t value = 0;           // the varint, or the length of the bytes
};

Result<std::vector<PbField>> pb_read_fields(std::string_view bytes);
// The first length-delimited field of that number; empty when there is none.
std::string pb_find_bytes(const std::vector<PbField>& fields, std::uint64_t number);
// The same as text, invalid UTF-8 replaced by U+FFFD.
std::string pb_string_field(const std::vector<PbField>& fields, std::uint64_t number);
// The first varint field of that number.
std::optional<std::uint64_t> pb_find_varint(const std::vector<PbField>& fields, std::uint64_t number);
void yuanbao_write_varint(std::string& out, std::uint64_t value);
void pb_write_bytes(std::string& out, std::uint64_t number, std::string_view bytes);
void pb_write_varint_field(std::string& out, std::uint64_t number, std::uint64_t value);

struct YuanbaoHead {
  std::uint64_t command_type = 0;  // 0 request, 1 answer, 2 push, 3 acknowledgement
  std::string command;
  std::uint64_t sequence = 0;
  std::string message_id;
  std::string module;
  std::uint64_t need_ack = 0;
  std::uint64_t status = 0;
};

struct YuanbaoFrame {
  std::uint64_t command_type = 0;
  std::string command;
  std::optional<std::uint64_t> sequence;
  std::string message_id;
  std::string module;
  bool need_ack = false;
  std::uint64_t status = 0;
  std::string body;
};

// The next value of the process-wide counter (32 bits, wrapping).
std::uint32_t yuanbao_next_sequence();
std::string yuanbao_encode_frame(const YuanbaoHead& head, std::string_view body = {});
std::string yuanbao_new_request(std::string_view command, std::string_view message_id, std::string_view module,
                                std::string_view body = {});
std::string yuanbao_request_record(std::string_view command, std::string_view message_id, std::string_view module);
std::optional<YuanbaoFrame> yuanbao_read_frame(std::string_view bytes);

std::string yuanbao_auth_bind(std::string_view bot_id, std::string_view token, std::string_view source,
                              std::string_view message_id);
// The connection id of a confirmed bind, or the refusal.
Result<std::string> yuanbao_read_auth_reply(std::string_view body);
// The answer to a sent reply: a status or a code other than 0 is a refusal.
Result<void> yuanbao_read_send_reply(std::uint64_t status, std::string_view body);
// The close code of a closed connection, none when it carried none.
std::string yuanbao_close_text(std::optional<int> code);

}  // namespace qv::channels::yuanbao
