/*
 * Checks a companion's picture, given as a base64 "data:" URL, and writes it to the companion's
 * row. The check takes the URL apart, bounds the payload, decodes it strictly and compares the
 * first decoded bytes with the named media type; the decoded bytes are then dropped, since the row
 * keeps the text itself. Storing runs that check before it borrows a connection, so a refused
 * picture never reaches the database.
 */
#include <array>
#include <cstdint>
#include <optional>

#include "app/companions/companions.h"

namespace qv::companions {

namespace {

constexpr std::string_view kAvatarRefusal = "Choose a PNG, JPEG or WebP picture under 384 KB.";

int base64_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Standard alphabet with required padding; non-zero bits past the data are refused, so
// every picture has exactly one accepted spelling.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  // An empty text passes this test and decodes to an empty string, which then fails the signature
  // comparison in picture_matches.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char ch = text[i + k];
      if (ch == '=') {
        // Padding may stand in the last group alone, at its third or fourth place; "Q===" is
        // refused at k = 1.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A data character after "=" is refused, as in "QQ=A".
      if (pad > 0) return std::nullopt;
      v[k] = base64_value(ch);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. "QQ==" gives 16, 16, 0, 0, so n is 0x410000: the byte 0x41
    // goes out and the low 16 bits are zero. "QR==" gives 0x411000, whose left-over bits get it
    // refused.
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad == 2) {
      if ((n & 0xffff) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad == 1) {
      if ((n & 0xff) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

bool starts_with_bytes(std::string_view data, std::string_view prefix, std::size_t at = 0) {
  // The size test must come first, because substr throws when `at` lies past the end.
  return data.size() >= at + prefix.size() && data.substr(at, prefix.size()) == prefix;
}

bool picture_matches(std::string_view media_type, std::string_view bytes) {
  using namespace std::string_view_literals;
  if (media_type == "image/png") return starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv);
  if (media_type == "image/jpeg") return starts_with_bytes(bytes, "\xff\xd8\xff"sv);
  // Bytes 4 to 7 of a RIFF file hold its size, which is not compared; at least one byte must
  // follow the "WEBP" mark at 8.
  if (media_type == "image/webp")
    return bytes.size() >= 13 && starts_with_bytes(bytes, "RIFF"sv) && starts_with_bytes(bytes, "WEBP"sv, 8);
  return false;
}

}  // namespace

Result<void> check_avatar(std::string_view avatar) {
  if (avatar.empty()) return ok();
  if (!avatar.starts_with("data:")) return fail(std::string(kAvatarRefusal));
  std::string_view rest = avatar.substr(5);
  auto marker = rest.find(";base64,");
  if (marker == std::string_view::npos) return fail(std::string(kAvatarRefusal));
  std::string_view media_type = rest.substr(0, marker);
  std::string_view payload = rest.substr(marker + 8);
  // Bounds the decoding work before it starts. The limit of 524,292 characters could still decode
  // to 393,217 bytes or more, so the exact byte limit is tested again below.
  if (payload.size() > kAvatarMaxPayloadChars) return fail(std::string(kAvatarRefusal));
  auto bytes = decode_base64_strict(payload);
  if (!bytes || bytes->size() > kAvatarMaxBytes || !picture_matches(media_type, *bytes))
    return fail(std::string(kAvatarRefusal));
  return ok();
}

Result<Companion> set_companion_avatar(const CompanionsStore& store, std::string_view id, std::string_view avatar,
                                       const CompanionSettings& settings) {
  if (auto r = check_avatar(avatar); !r) return std::move(r).error();
  auto db = store.lend();
  if (!db) return std::move(db).error();
  // The initial companion's row has to exist before the UPDATE, or setting its picture on a fresh
  // store would match nothing.
  if (auto r = seed_initial_companion(*db, settings); !r) return std::move(r).error();
  if (auto r = db->run("UPDATE companions SET avatar=?2 WHERE id=?1", id, avatar); !r) return std::move(r).error();
  // SQLite counts matched rows even when the value stays the same, so zero means that no row has
  // this id.
  if (db->changes() == 0) return fail("Companion no longer exists.");
  return load_companion(store, id, settings);
}

}  // namespace qv::companions
