#include "app/cursor/protobuf.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "app/core/utf8.h"

namespace qv::cursor {

namespace {

// The value and the bytes it took; none past the end or past ten bytes.
std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::string_view in, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (at + i >= in.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(in[at + i]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return v;
}

void write_tag(std::string& out, std::uint32_t number, unsigned wire_type) {
  pb_write_varint(out, (static_cast<std::uint64_t>(number) << 3) | wire_type);
}

// Printable: valid UTF-8 with no control character but the line feed.
bool printable(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      if (b < 0x20 && b != 0x0A) return false;
      if (b == 0x7F) return false;
      ++i;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) <= 0x9F) return false;
    i += b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  }
  return true;
}

std::string describe(std::string_view message) {
  std::string out;
  for (const auto& f : pb_parse_fields(message)) {
    if (!out.empty()) out += ' ';
    switch (f.kind) {
      case ProtoKind::varint: out += std::to_string(f.number) + "=" + std::to_string(f.value); break;
      case ProtoKind::fixed32:
      case ProtoKind::fixed64: out += std::to_string(f.number); break;
      case ProtoKind::bytes:
        if (printable(f.bytes)) {
          std::string text = cut_chars(f.bytes, 60);
          for (auto& c : text)
            if (c == '\n') c = ' ';
          out += std::to_string(f.number) + "=\"" + text + "\"";
        } else {
          out += std::to_string(f.number) + "{" + describe(f.bytes) + "}";
        }
        break;
    }
    if (out.size() > 4000) break;  // the line is cut to 400 characters anyway
  }
  return out;
}

}  // namespace

void pb_write_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void pb_write_bytes(std::string& out, std::uint32_t number, std::string_view bytes) {
  write_tag(out, number, 2);
  pb_write_varint(out, bytes.size());
  out.append(bytes);
}

void pb_write_varint_field(std::string& out, std::uint32_t number, std::uint64_t value) {
  write_tag(out, number, 0);
  pb_write_varint(out, value);
}

void pb_write_double(std::string& out, std::uint32_t number, double value) {
  write_tag(out, number, 1);
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

std::vector<ProtoField> pb_parse_fields(std::string_view in) {
  std::vector<ProtoField> fields;
  std::size_t at = 0;
  while (at < in.size()) {
    auto tag = read_varint(in, at);
    if (!tag) break;
    at += tag->second;
    ProtoField f;
    f.number = static_cast<std::uint32_t>(tag->first >> 3);
    const unsigned wire = tag->first & 7;
    if (wire == 0) {
      auto v = read_varint(in, at);
      if (!v) break;
      f.kind = ProtoKind::varint;
      f.value = v->first;
      at += v->second;
    } else if (wire == 1) {
      if (in.size() - at < 8) break;
      f.kind = ProtoKind::fixed64;
      f.value = little_endian(in.substr(at, 8));
      at += 8;
    } else if (wire == 2) {
      auto len = read_varint(in, at);
      if (!len) break;
      at += len->second;
      if (len->first > in.size() - at) break;
      f.kind = ProtoKind::bytes;
      f.bytes = in.substr(at, static_cast<std::size_t>(len->first));
      at += static_cast<std::size_t>(len->first);
    } else if (wire == 5) {
      if (in.size() - at < 4) break;
      f.kind = ProtoKind::fixed32;
      at += 4;
    } else {
      break;
    }
    fields.push_back(f);
  }
  return fields;
}

std::optional<std::pair<std::uint32_t, std::string_view>> pb_first_bytes_field(std::string_view message) {
  for (const auto& f : pb_parse_fields(message))
    if (f.kind == ProtoKind::bytes) return std::pair{f.number, f.bytes};
  return std::nullopt;
}

std::uint64_t pb_varint_field(std::string_view message, std::uint32_t number) {
  for (const auto& f : pb_parse_fields(message))
    if (f.number == number && f.kind == ProtoKind::varint) return f.value;
  return 0;
}

std::optional<std::string_view> pb_bytes_field(std::string_view message, std::uint32_t number) {
  for (const auto& f : pb_parse_fields(message))
    if (f.number == number && f.kind == ProtoKind::bytes) return f.bytes;
  return std::nullopt;
}

std::string pb_string_field(std::string_view message, std::uint32_t number) {
  auto bytes = pb_bytes_field(message, number);
  return bytes ? lossy_utf8(*bytes) : std::string();
}

std::vector<std::string_view> pb_bytes_fields(std::string_view message, std::uint32_t number) {
  std::vector<std::string_view> out;
  for (const auto& f : pb_parse_fields(message))
    if (f.number == number && f.kind == ProtoKind::bytes) out.push_back(f.bytes);
  return out;
}

OrderedJson pb_value_to_json(std::string_view message) {
  for (const auto& f : pb_parse_fields(message)) {
    const bool bytes = f.kind == ProtoKind::bytes;
    switch (f.number) {
      case 1: return nullptr;
      case 2: {
        if (f.kind != ProtoKind::fixed64) continue;
        const double d = std::bit_cast<double>(f.value);
        if (!std::isfinite(d)) return nullptr;
        if (d == std::trunc(d) && std::fabs(d) < 9e15) {
          if (d < 0) return static_cast<std::int64_t>(d);
          return static_cast<std::uint64_t>(d);
        }
        return d;
      }
      case 3:
        if (!bytes) continue;
        return lossy_utf8(f.bytes);
      case 4:
        if (f.kind != ProtoKind::varint) continue;
        return f.value != 0;
      case 5: {
        if (!bytes) continue;
        OrderedJson object = OrderedJson::object();
        for (auto entry : pb_bytes_fields(f.bytes, 1)) {
          auto value = pb_bytes_field(entry, 2);
          object[pb_string_field(entry, 1)] = value ? pb_value_to_json(*value) : OrderedJson(nullptr);
        }
        return object;
      }
      case 6: {
        if (!bytes) continue;
        OrderedJson array = OrderedJson::array();
        for (auto element : pb_bytes_fields(f.bytes, 1)) array.push_back(pb_value_to_json(element));
        return array;
      }
      default: continue;
    }
  }
  return nullptr;
}

void json_to_pb_value(const OrderedJson& value, std::string& out) {
  if (value.is_null()) {
    pb_write_varint_field(out, 1, 0);
  } else if (value.is_boolean()) {
    pb_write_varint_field(out, 4, value.get<bool>() ? 1 : 0);
  } else if (value.is_number()) {
    pb_write_double(out, 2, value.get<double>());
  } else if (value.is_string()) {
    pb_write_bytes(out, 3, value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    std::string list;
    for (const auto& element : value) {
      std::string encoded;
      json_to_pb_value(element, encoded);
      pb_write_bytes(list, 1, encoded);
    }
    pb_write_bytes(out, 6, list);
  } else if (value.is_object()) {
    std::string object;
    for (const auto& [key, member] : value.items()) {
      std::string entry;
      pb_write_bytes(entry, 1, key);
      std::string encoded;
      json_to_pb_value(member, encoded);
      pb_write_bytes(entry, 2, encoded);
      pb_write_bytes(object, 1, entry);
    }
    pb_write_bytes(out, 5, object);
  } else {
    pb_write_varint_field(out, 1, 0);  // binary and discarded values have no Value form
  }
}

std::string pb_describe(std::string_view message) { return cut_chars(describe(message), 400); }

}  // namespace qv::cursor
