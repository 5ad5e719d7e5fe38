#pragma once
// The binary frames of Feishu's event connection: one protocol-buffers message per WebSocket
// message, the ping and acknowledgement frames the program builds, and the reassembly of a
// payload Feishu splits over several frames.
//
// Thread safety: plain functions; a `FeishuParts` map belongs to one connection session.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::channels::feishu {

inline constexpr std::uint64_t kFeishuMaxParts = 64;
inline constexpr std::chrono::seconds kFeishuPartsLife{10};

struct FeishuFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::uint64_t service = 0;
  std::uint64_t method = 0;  // 0 control, 1 data
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;  // bytes
  std::optional<std::string> log_id_new;
  bool operator==(const FeishuFrame&) const = default;

  // The first header of that key.
  std::optional<std::string> header(std::string_view key) const;
};

// One field occurrence: its number and either a varint value or length-delimited bytes.
struct PbEntry {
  std::uint32_t number = 0;
  bool length_delimited = false;
  std::uint64_t varint = 0;
  std::string bytes;
};
// Every field in order, or none when a wire type is unknown or anything runs past the end.
std::optional<std::vector<PbEntry>> feishu_pb_scan(std::string_view bytes);
void pb_write_varint(std::string& out, std::uint64_t value);
void feishu_pb_write_bytes(std::string& out, std::uint32_t number, std::string_view bytes);

std::string feishu_encode_frame(const FeishuFrame& frame);
std::optional<FeishuFrame> feishu_decode_frame(std::string_view bytes);

FeishuFrame feishu_ping_frame(std::uint64_t service);
// The received data frame with "biz_rt" set to `millis` and the payload {"code":200}.
FeishuFrame feishu_ack_frame(const FeishuFrame& received, std::uint64_t millis);

// The parts of split payloads by message id, each with the instant its first part came.
struct FeishuPartial {
  std::vector<std::optional<std::string>> slots;  // bytes, joined before they are read as text
  std::chrono::steady_clock::time_point created;
};
using FeishuParts = std::map<std::string, FeishuPartial, std::less<>>;

// The whole payload text once this frame completes its message; none while parts are missing
// or when the frame's part cannot be used. Parts keep their bytes: a character split between
// two parts is whole again once the parts are joined.
std::optional<std::string> feishu_frame_headers(FeishuParts& parts, const FeishuFrame& frame,
                                                std::chrono::steady_clock::time_point now);

}  // namespace qv::channels::feishu
