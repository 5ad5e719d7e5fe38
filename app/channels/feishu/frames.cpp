/*
 * Turns frames into protocol-buffers bytes and back, and joins payloads that arrive split over
 * several frames. Decoding rests on one flat scan into numbered entries, run once over the frame
 * and again over each header nested in field 5; encoding writes the same field numbers in
 * ascending order. The ping and acknowledgement builders only fill in a struct, which still has to
 * go through the encoder. Reassembly keeps its state in the caller's map and reads the part's
 * position from the frame's own headers.
 */
#include "app/channels/feishu/frames.h"

#include <algorithm>

#include "app/core/utf8.h"

namespace qv::channels::feishu {

namespace {

// Takes seven bits per byte, lowest group first, and moves `at` past them: AC 02 gives 0x2C + (2
// << 7) = 300. None when the input ends inside the number or a tenth byte still asks for another;
// `at` has moved by then, so the caller has to give up its scan.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= bytes.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Wire type 0 leaves the low three bits of the key clear, so field 3 has the key 24. Zero values
// are written too.
void write_varint_field(std::string& out, std::uint32_t number, std::uint64_t value) {
  pb_write_varint(out, static_cast<std::uint64_t>(number) << 3);
  pb_write_varint(out, value);
}

const std::string* bytes_of(const PbEntry& e) { return e.length_delimited ? &e.bytes : nullptr; }

// A "sum" or "seq" header: digits with an optional leading "+", no overflow.
std::optional<std::uint64_t> header_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication: value * 10 + digit fits exactly when this does not hold,
    // so nothing wraps.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Absent and non-UTF-8 bytes both become an empty text. That keeps them apart from "none", which
// feishu_frame_headers uses for a message that is not complete.
std::string text_of(const std::optional<std::string>& bytes) {
  if (!bytes || !is_valid_utf8(*bytes)) return "";
  return *bytes;
}

}  // namespace

std::optional<std::string> FeishuFrame::header(std::string_view key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

// The last group is written outside the loop, so zero still gives one byte; 300 comes out as AC
// 02.
void pb_write_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Wire type 2 goes into the low bits of the key, so field 5 starts with 42; the length that
// follows counts bytes, not characters.
void feishu_pb_write_bytes(std::string& out, std::uint32_t number, std::string_view bytes) {
  pb_write_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  pb_write_varint(out, bytes.size());
  out.append(bytes);
}

std::optional<std::vector<PbEntry>> feishu_pb_scan(std::string_view bytes) {
  std::vector<PbEntry> entries;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto key = read_varint(bytes, at);
    if (!key) return std::nullopt;
    const auto number = static_cast<std::uint32_t>(*key >> 3);
    switch (*key & 7) {
      case 0: {
        auto value = read_varint(bytes, at);
        if (!value) return std::nullopt;
        entries.push_back(PbEntry{.number = number, .varint = *value});
        break;
      }
      case 2: {
        auto length = read_varint(bytes, at);
        // Compared with the bytes left, because `at + length` could wrap round for a huge length
        // and pass the test.
        if (!length || *length > bytes.size() - at) return std::nullopt;
        entries.push_back(PbEntry{.number = number, .length_delimited = true, .bytes = std::string(bytes.substr(at, *length))});
        at += *length;
        break;
      }
      case 1:
      case 5: {
        // Fixed 64-bit and 32-bit values give no entry, but they must be there in full to be
        // stepped over.
        const std::size_t skip = (*key & 7) == 1 ? 8 : 4;
        if (skip > bytes.size() - at) return std::nullopt;
        at += skip;
        break;
      }
      // The length of such a field is not known here, so the scan cannot find the next key and
      // fails as a whole.
      default:
        return std::nullopt;
    }
  }
  return entries;
}

std::string feishu_encode_frame(const FeishuFrame& frame) {
  std::string out;
  write_varint_field(out, 1, frame.seq_id);
  write_varint_field(out, 2, frame.log_id);
  write_varint_field(out, 3, frame.service);
  write_varint_field(out, 4, frame.method);
  for (const auto& [key, value] : frame.headers) {
    std::string header;
    feishu_pb_write_bytes(header, 1, key);
    feishu_pb_write_bytes(header, 2, value);
    feishu_pb_write_bytes(out, 5, header);
  }
  // Absent fields are left out while an empty one is written with length 0, so the two stay
  // distinct after decoding.
  if (frame.payload_encoding) feishu_pb_write_bytes(out, 6, *frame.payload_encoding);
  if (frame.payload_type) feishu_pb_write_bytes(out, 7, *frame.payload_type);
  if (frame.payload) feishu_pb_write_bytes(out, 8, *frame.payload);
  if (frame.log_id_new) feishu_pb_write_bytes(out, 9, *frame.log_id_new);
  return out;
}

// Fields may come in any order: a repeated single field keeps its last value, headers add up in
// order, and a number missing from the input keeps its default. Unknown numbers are ignored, and
// so is a known number with the wrong wire type.
std::optional<FeishuFrame> feishu_decode_frame(std::string_view bytes) {
  auto entries = feishu_pb_scan(bytes);
  if (!entries) return std::nullopt;
  FeishuFrame frame;
  const auto utf8_or_absent = [](const std::string& b) -> std::optional<std::string> {
    if (!is_valid_utf8(b)) return std::nullopt;
    return b;
  };
  for (const auto& e : *entries) {
    if (!e.length_delimited) {
      switch (e.number) {
        case 1: frame.seq_id = e.varint; break;
        case 2: frame.log_id = e.varint; break;
        case 3: frame.service = e.varint; break;
        case 4: frame.method = e.varint; break;
        default: break;
      }
      continue;
    }
    const std::string& b = *bytes_of(e);
    switch (e.number) {
      case 5: {
        auto nested = feishu_pb_scan(b);
        if (!nested) return std::nullopt;
        std::optional<std::string> key, value;
        for (const auto& n : *nested) {
          if (const auto* nb = bytes_of(n)) {
            if (n.number == 1) key = *nb;
            if (n.number == 2) value = *nb;
          }
        }
        // A header without a readable key refuses the whole frame; a missing or unreadable value
        // only becomes empty.
        if (!key || !is_valid_utf8(*key)) return std::nullopt;
        frame.headers.emplace_back(std::move(*key), value && is_valid_utf8(*value) ? std::move(*value) : std::string());
        break;
      }
      case 6: frame.payload_encoding = utf8_or_absent(b); break;
      case 7: frame.payload_type = utf8_or_absent(b); break;
      // Not checked as UTF-8 here, since one part of a split payload may end in the middle of a
      // character.
      case 8: frame.payload = b; break;
      case 9: frame.log_id_new = utf8_or_absent(b); break;
      default: break;
    }
  }
  return frame;
}

FeishuFrame feishu_ping_frame(std::uint64_t service) {
  FeishuFrame frame;
  frame.service = service;
  frame.headers.emplace_back("type", "ping");
  return frame;
}

// Starts from a copy, so the ids, the service, the method and the other headers go back as they
// came.
FeishuFrame feishu_ack_frame(const FeishuFrame& received, std::uint64_t millis) {
  FeishuFrame ack = received;
  auto it = std::find_if(ack.headers.begin(), ack.headers.end(), [](const auto& h) { return h.first == "biz_rt"; });
  if (it != ack.headers.end()) it->second = std::to_string(millis);
  else ack.headers.emplace_back("biz_rt", std::to_string(millis));
  ack.payload = R"({"code":200})";
  return ack;
}

std::optional<std::string> feishu_frame_headers(FeishuParts& parts, const FeishuFrame& frame,
                                                std::chrono::steady_clock::time_point now) {
  const auto sum = header_number(frame.header("sum"));
  // A missing or unreadable "sum" counts as an unsplit message, as do 0 and 1; the parts map is
  // not touched.
  if (!sum || *sum < 2) return text_of(frame.payload);
  const auto seq = header_number(frame.header("seq"));
  const auto id = frame.header("message_id");
  if (!seq || !id) return std::nullopt;
  // The upper limit bounds the slots allocated below. Parts count from zero, so a sum of 3 takes
  // seq 0, 1 and 2.
  if (*sum > kFeishuMaxParts || *seq >= *sum) return std::nullopt;
  // Swept before the look-up, so a part that comes ten seconds or more after the first starts a
  // new set instead of completing the old one.
  std::erase_if(parts, [now](const auto& entry) { return now - entry.second.created >= kFeishuPartsLife; });
  auto [it, fresh] = parts.try_emplace(*id);
  if (fresh) {
    it->second.slots.resize(*sum);
    it->second.created = now;
  }
  // A part that disagrees about the sum is dropped and the collected ones stay. The check also
  // keeps `*seq` inside the slots.
  if (it->second.slots.size() != *sum) return std::nullopt;
  // A part without a payload still fills its slot, or the message would never complete; a repeated
  // part overwrites its own slot.
  it->second.slots[*seq] = frame.payload.value_or("");
  if (!std::all_of(it->second.slots.begin(), it->second.slots.end(), [](const auto& s) { return s.has_value(); }))
    return std::nullopt;
  // Joined as bytes and read once, so a character cut between two parts survives.
  std::string joined;
  for (const auto& slot : it->second.slots) joined += *slot;
  parts.erase(it);
  if (!is_valid_utf8(joined)) return std::string();
  return joined;
}

}  // namespace qv::channels::feishu
