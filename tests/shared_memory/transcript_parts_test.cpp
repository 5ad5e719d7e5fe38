// The text parts of an exported message, one at a time, and the origin key of real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/shared_memory/transcript_parts.h"
#include "tests/support/temp_dir.h"

namespace qv::shared_memory {
namespace {

// Drains a cursor over the given JSON array and returns each part it yields as text. The parsed
// array must stay alive for the whole loop, because the cursor holds iterators into it.
std::vector<std::string> all_parts(const std::string& parts_json) {
  const OrderedJson parts = OrderedJson::parse(parts_json);
  ExportPartCursor cursor{parts.begin(), parts.end()};
  std::vector<std::string> out;
  while (auto part = next_export_text_part(cursor)) out.push_back(part->dump());
  EXPECT_FALSE(next_export_text_part(cursor));  // the end stays the end
  return out;
}

TEST(ExportTextParts, OnlyUnmarkedTextPartsInOrder) {
  struct Case {
    std::string parts;
    std::vector<std::string> kept;
  };
  // A part is kept only if its type is exactly "text", in lower case, and neither synthetic nor
  // ignored is the boolean true. Values such as "true", 0, null or false do not hide it. Elements
  // that are not objects are passed over without an error. The expected text also fixes the key
  // order, z before a.
  const std::vector<Case> cases = {
      {R"([{"type":"text","text":"a"},{"type":"tool","text":"b"},{"type":"text","text":"c","synthetic":true}])",
       {R"({"type":"text","text":"a"})"}},
      {R"([{"type":"Text","text":"a"},{"text":"b"},{"type":7},"text",null,[1]])", {}},
      {R"([{"type":"text","ignored":"true","z":1,"a":2},{"type":"text","ignored":true}])",
       {R"({"type":"text","ignored":"true","z":1,"a":2})"}},
      {R"([{"type":"text","synthetic":false,"ignored":null},{"type":"text","synthetic":0}])",
       {R"({"type":"text","synthetic":false,"ignored":null})", R"({"type":"text","synthetic":0})"}},
      {R"([])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(all_parts(c.parts), c.kept) << c.parts;
}

TEST(ExportTextParts, TheCursorMovesPastEachValueLookedAt) {
  const OrderedJson parts = OrderedJson::parse(R"([{"type":"tool"},{"type":"text","n":1},{"type":"text","n":2}])");
  ExportPartCursor cursor{parts.begin(), parts.end()};
  auto first = next_export_text_part(cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["n"], 1);
  // Two steps for one result: the tool part was skipped and the first text part consumed, so the
  // next call starts at the third element.
  EXPECT_EQ(cursor.position, parts.begin() + 2);
  auto second = next_export_text_part(cursor);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["n"], 2);
  EXPECT_EQ(cursor.position, parts.end());
}

TEST(OriginKey, FollowsTheFileAndKeepsTimesBefore1970AtZero) {
  test::TempDir dir;
  const auto path = (dir.path() / "session.jsonl").string();
  // The temporary stream closes at the end of the statement, so the size is on disk before the
  // metadata is read. The same holds for the writes below.
  std::ofstream(path, std::ios::binary) << "";
  auto empty = platform::read_meta_nofollow(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(origin_key(*empty).starts_with("0:"));
  std::ofstream(path, std::ios::binary) << "{}\n";
  auto before = platform::read_meta_nofollow(path);
  auto again = platform::read_meta_nofollow(path);
  ASSERT_TRUE(before && again);
  // The key must be stable for an untouched file, or unchanged sources would look new.
  EXPECT_EQ(origin_key(*before), origin_key(*again));
  std::ofstream(path, std::ios::binary | std::ios::app) << "x";
  auto grown = platform::read_meta_nofollow(path);
  ASSERT_TRUE(grown);
  // The key starts with the size: three bytes of "{}\n" plus the appended one make 4.
  EXPECT_TRUE(origin_key(*grown).starts_with("4:")) << origin_key(*grown);
  EXPECT_NE(origin_key(*grown), origin_key(*before));

  // A file dated before 1970 (the creation time the file system keeps cannot be set back).
  const struct timespec times[2] = {{-86'400, 0}, {-86'400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto old = platform::read_meta_nofollow(path);
  ASSERT_TRUE(old);
  // The modification time was set to one day before the epoch, a negative number, and the key
  // shows 0 in its place.
  EXPECT_TRUE(origin_key(*old).starts_with("4:0:")) << origin_key(*old);

  // Metadata filled in by hand reaches values a test cannot give a real file. Both negative times
  // become 0 while the size is kept.
  platform::FileMeta ancient;
  ancient.size = 12;
  ancient.modified_ns = -5;
  ancient.created_ns = -1;
  EXPECT_EQ(origin_key(ancient), "12:0:0");
  platform::FileMeta recent;
  // The largest unsigned 64-bit value: printed through a signed type it would come out as -1. The
  // times below need all their digits too, which a double could not hold.
  recent.size = 18'446'744'073'709'551'615ull;
  recent.modified_ns = 1'700'000'000'123'456'789;
  recent.created_ns = 1'600'000'000'000'000'000;
  EXPECT_EQ(origin_key(recent), "18446744073709551615:1700000000123456789:1600000000000000000");
}

}  // namespace
}  // namespace qv::shared_memory
