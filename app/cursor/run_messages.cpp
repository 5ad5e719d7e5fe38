#include "app/cursor/run_messages.h"

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/cursor/protobuf.h"

namespace qv::cursor {

namespace {

std::string message(std::uint32_t field, std::string_view bytes) {
  std::string out;
  pb_write_bytes(out, field, bytes);
  return out;
}

// ClientMessage members.
constexpr std::uint32_t kExecReplyMember = 2;
constexpr std::uint32_t kBlobReplyMember = 3;
constexpr std::uint32_t kExecControlMember = 5;
constexpr std::uint32_t kPromptAnswerMember = 6;
constexpr std::uint32_t kHeartbeatMember = 7;

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

std::string encode_run_request_id(std::string_view request_id) { return message(1, request_id); }

std::string encode_append_request(std::string_view run_request_id, std::uint64_t sequence,
                                  std::string_view client_message) {
  std::string out;
  pb_write_bytes(out, 2, run_request_id);
  pb_write_varint_field(out, 3, sequence);
  pb_write_bytes(out, 4, client_message);
  return out;
}

std::string heartbeat_message() { return message(kHeartbeatMember, ""); }

std::string wrap_exec_reply(std::uint64_t exec_number, std::string_view exec_id, std::uint32_t kind_field,
                            std::string_view result) {
  std::string reply;
  pb_write_varint_field(reply, 1, exec_number);
  if (!exec_id.empty()) pb_write_bytes(reply, 15, exec_id);
  pb_write_bytes(reply, kind_field, result);
  return message(kExecReplyMember, reply);
}

std::string encode_cursor_tool_result(const PendingCursorCall& call, std::string_view result_text) {
  const std::string_view text = blank(result_text) ? std::string_view("(empty result)") : result_text;
  // success { content item { text content { text } } }
  const std::string result = message(1, message(1, message(1, message(1, text))));
  return wrap_exec_reply(call.exec_number, call.exec_id, 11, result);
}

std::string wrap_blob_reply(std::uint64_t number, std::string_view get_result) {
  std::string reply;
  pb_write_varint_field(reply, 1, number);
  pb_write_bytes(reply, 2, get_result);
  return message(kBlobReplyMember, reply);
}

std::string wrap_blob_stored(std::uint64_t number) {
  std::string reply;
  pb_write_varint_field(reply, 1, number);
  pb_write_bytes(reply, 3, "");
  return message(kBlobReplyMember, reply);
}

std::string wrap_prompt_answer(std::uint64_t number, std::uint32_t kind, std::string_view answer) {
  std::string reply;
  pb_write_varint_field(reply, 1, number);
  pb_write_bytes(reply, kind, answer);
  return message(kPromptAnswerMember, reply);
}

std::string wrap_exec_control(std::uint32_t member_field, std::string_view member) {
  return message(kExecControlMember, message(member_field, member));
}

std::string encode_exec_unsupported(std::uint64_t exec_number) {
  std::string error;
  pb_write_varint_field(error, 1, exec_number);
  pb_write_bytes(error, 2, kUnsupportedExecText);
  pb_write_bytes(error, 4, "exec_variant_unsupported");
  return wrap_exec_control(2, error);
}

std::string encode_exec_close(std::uint64_t exec_number) {
  std::string close;
  pb_write_varint_field(close, 1, exec_number);
  return wrap_exec_control(1, close);
}

std::string encode_context_result(const std::vector<std::string>& system_texts,
                                  const std::vector<std::string>& tool_specs) {
  std::string context;
  for (std::size_t i = 0; i < system_texts.size(); ++i) {
    std::string rule;
    pb_write_bytes(rule, 1, fmt::format("/quonvelli/system-prompt/{}.mdc", i));
    pb_write_bytes(rule, 2, system_texts[i]);
    pb_write_bytes(rule, 3, message(1, ""));
    pb_write_varint_field(rule, 4, 2);
    pb_write_bytes(context, 2, rule);
  }
  for (const auto& spec : tool_specs) pb_write_bytes(context, 7, spec);
  return message(1, message(1, context));
}

std::string encode_tool_spec(std::string_view name, std::string_view description, std::string_view schema_value) {
  std::string spec;
  pb_write_bytes(spec, 1, name);
  pb_write_bytes(spec, 2, description);
  pb_write_bytes(spec, 3, schema_value);
  pb_write_bytes(spec, 4, kToolServerName);
  pb_write_bytes(spec, 5, name);
  return spec;
}

std::string encode_tool_listing_result(const std::vector<std::string>& tool_specs, bool serve) {
  if (!serve) return message(1, "");
  std::string server;
  pb_write_bytes(server, 1, kToolServerName);
  pb_write_bytes(server, 2, kToolServerName);
  for (const auto& spec : tool_specs) pb_write_bytes(server, 5, spec);
  pb_write_bytes(server, 7, "connected");
  return message(1, message(1, server));
}

std::optional<std::string> prompt_answer_for(std::uint32_t kind) {
  switch (kind) {
    case 2:
    case 5:
    case 6:
    case 9: return message(1, "");
    case 3: return message(1, message(3, message(1, "Interactive questions are not implemented by this client")));
    case 4: return message(2, message(1, "Mode switches are not implemented by this client"));
    case 7: return message(1, message(2, message(1, "Plan files are not implemented by this client")));
    default: return std::nullopt;
  }
}

ServerMessage decode_server_message(std::string_view bytes) {
  auto member = pb_first_bytes_field(bytes);
  if (!member) return IgnoredMessage{};
  const std::string_view body = member->second;
  switch (member->first) {
    case 1: {
      auto update = pb_first_bytes_field(body);
      if (!update) return IgnoredMessage{};
      switch (update->first) {
        case 1: return RunText{pb_string_field(update->second, 1)};
        case 14: return RunUsage{pb_varint_field(update->second, 1), pb_varint_field(update->second, 2)};
        case 27: return RunExpectedCalls{pb_varint_field(update->second, 1)};
        default: return IgnoredMessage{};
      }
    }
    case 2: {
      ExecRequest r;
      r.number = pb_varint_field(body, 1);
      r.exec_id = pb_string_field(body, 15);
      for (const auto& f : pb_parse_fields(body))
        if (f.kind == ProtoKind::bytes && f.number != 15 && f.number != 19) {
          r.kind = f.number;
          r.member = std::string(f.bytes);
          break;
        }
      return r;
    }
    case 4: {
      BlobRequest r;
      r.number = pb_varint_field(body, 1);
      auto op = pb_first_bytes_field(body);
      if (!op || (op->first != 2 && op->first != 3)) return r;
      r.op = op->first == 2 ? BlobRequest::Op::get : BlobRequest::Op::put;
      r.id = std::string(pb_bytes_field(op->second, 1).value_or(""));
      if (r.op == BlobRequest::Op::put) r.data = std::string(pb_bytes_field(op->second, 2).value_or(""));
      return r;
    }
    case 7: {
      PromptRequest r;
      r.number = pb_varint_field(body, 1);
      if (auto kind = pb_first_bytes_field(body)) r.kind = kind->first;
      return r;
    }
    default: return IgnoredMessage{};
  }
}

std::string sanitize_call_id(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < 64) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-';
    out += keep ? static_cast<char>(b) : '_';
    ++chars;
    // One '_' per character: skip the continuation bytes of a multi-byte sequence.
    ++i;
    if (b >= 0xC0)
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out.empty() ? std::string("call") : out;
}

CursorToolCallRequest read_cursor_tool_call(std::string_view member) {
  CursorToolCallRequest out;
  out.call_id = sanitize_call_id(pb_string_field(member, 3));
  std::string name = pb_string_field(member, 5);
  if (name.empty()) name = pb_string_field(member, 1);
  OrderedJson args = OrderedJson::object();
  for (auto entry : pb_bytes_fields(member, 2)) {
    auto value = pb_bytes_field(entry, 2);
    args[pb_string_field(entry, 1)] = value ? pb_value_to_json(*value) : OrderedJson(nullptr);
  }
  OrderedJson function = OrderedJson::object();
  function["name"] = std::move(name);
  function["arguments"] = dump_json(args);
  out.call = OrderedJson::object();
  out.call["id"] = out.call_id;
  out.call["type"] = "function";
  out.call["function"] = std::move(function);
  return out;
}

}  // namespace qv::cursor
