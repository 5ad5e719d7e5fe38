/*
 * Feeds data URLs to check_avatar and then stores pictures through set_companion_avatar, reading
 * them back with load_companion. The helpers build the inputs: png makes bytes of a chosen size
 * behind a PNG signature, and url wraps bytes as a base64 data URL. Both tests expect the same
 * refusal text for a bad picture. The storing test works on one store from top to bottom, so its
 * later checks rely on the picture set at its start.
 */
#include <gtest/gtest.h>

#include "app/companions/companions.h"
#include "app/core/base64.h"
#include "tests/support/temp_dir.h"

namespace qv::companions {
namespace {

// The size counts the eight signature bytes: png(32) is the signature and 24 filler bytes, and
// png(8) is the signature alone.
std::string png(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'p');
  return bytes;
}
const std::string kJpeg("\xff\xd8\xff\xe0rest", 8);
// The length has to be given because the literal holds zero bytes; read as a C string it would end
// after five characters.
const std::string kWebp("RIFF\x10\0\0\0WEBPV", 13);

std::string url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + base64_encode(bytes);
}

constexpr std::string_view kRefusal = "Choose a PNG, JPEG or WebP picture under 384 KB.";

TEST(CompanionAvatar, Check) {
  struct Case {
    const char* what;
    std::string avatar;
    bool accepted;
  };
  // The limit applies to decoded bytes: 384 * 1024 = 393,216, which is 524,288 base64 characters.
  // The last case, with 524,296 characters, would decode to 393,222 bytes. The WebP pair shows
  // that 12 bytes, ending right after the WEBP tag, are too few and 13 are enough.
  const std::vector<Case> cases = {
      {"empty clears", "", true},
      {"png at the limit", url("image/png", png(393'216)), true},
      {"png one byte over", url("image/png", png(393'217)), false},
      {"small png", url("image/png", png(8)), true},
      {"seven png bytes", url("image/png", png(8).substr(0, 7)), false},
      {"media type in capitals", url("IMAGE/PNG", png(64)), false},
      {"jpeg labelled png", url("image/png", kJpeg), false},
      {"jpeg", url("image/jpeg", kJpeg), true},
      {"three jpeg bytes", url("image/jpeg", "\xff\xd8\xff"), true},
      {"webp", url("image/webp", std::string(kWebp.data(), 13)), true},
      {"short webp", url("image/webp", std::string(kWebp.data(), 12)), false},
      {"gif", url("image/gif", "GIF89a-------"), false},
      {"parameters in the media type", url("image/png;charset=x", png(16)), false},
      {"no data scheme", "image/png;base64," + base64_encode(png(16)), false},
      {"no base64 marker", "data:image/png," + base64_encode(png(16)), false},
      {"bare scheme", "data:", false},
      {"unpadded payload", "data:image/jpeg;base64,/9j/4A", false},
      {"character outside the alphabet", "data:image/jpeg;base64,/9j/4A-=", false},
      {"padding inside", "data:image/jpeg;base64,/9j=/9j/", false},
      {"url-safe alphabet", "data:image/jpeg;base64,_9j_", false},
      {"payload too long", "data:image/png;base64," + std::string(524'296, 'A'), false},
  };
  for (const auto& tc : cases) {
    auto r = check_avatar(tc.avatar);
    EXPECT_EQ(r.ok(), tc.accepted) << tc.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, kRefusal) << tc.what;
    }
  }
}

TEST(CompanionAvatar, SetChangesOnlyThatCompanionAndClears) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  const CompanionSettings settings;
  const std::string picture = url("image/png", png(32));
  auto quon = set_companion_avatar(store, "quon", picture, settings);
  ASSERT_TRUE(quon.ok()) << quon.error().message;
  EXPECT_EQ(quon->avatar, picture);
  EXPECT_EQ(load_companion(store, "quon", settings)->avatar, picture);

  // The picture itself is valid, so the refusal can only come from the unknown id.
  auto missing = set_companion_avatar(store, "companion-gone", url("image/jpeg", kJpeg), settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Companion no longer exists.");
  EXPECT_EQ(load_companion(store, "quon", settings)->avatar, picture);

  // JPEG bytes under a PNG label are refused, and the picture stored earlier must still be there.
  auto refused = set_companion_avatar(store, "quon", url("image/png", kJpeg), settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kRefusal);
  EXPECT_EQ(load_companion(store, "quon", settings)->avatar, picture);

  // An empty string is an accepted value that removes the picture, not a missing one.
  auto cleared = set_companion_avatar(store, "quon", "", settings);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->avatar, "");
  EXPECT_EQ(load_companion(store, "quon", settings)->avatar, "");
}

}  // namespace
}  // namespace qv::companions
