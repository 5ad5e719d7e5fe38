// The inbox on real files: naming, exclusive reservation, expiry, limits, listing, reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/files.h"
#include "app/shell/window_commands/inbox.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::window_commands {
namespace {

namespace fs = std::filesystem;

// A fatal assertion leaves just this helper. The calling test is marked failed but runs on.
void write(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(write_file_atomic(p, bytes).ok()); }

// Splits milliseconds into seconds and nanoseconds: 1'000'000'000'007 becomes 1'000'000'000 s and
// 7'000'000 ns. Times must not be negative, because the remainder would then give a negative
// nanosecond part, which utimensat refuses.
void set_mtime_ms(const fs::path& p, std::int64_t unix_ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = unix_ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (unix_ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The output starts filled with '=', so a short last group gets its padding by leaving characters
// unwritten. "hello" has 5 bytes: (5 + 2) / 3 * 4 gives 8 characters, the second group writes
// three, and the last stays '='.
std::string b64(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  std::size_t o = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The cast matters for bytes from 0x80 up: a signed char would extend its sign into the high
    // bits, and the table index n >> 18 would run far past 63.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    out[o] = a[n >> 18];
    out[o + 1] = a[(n >> 12) & 63];
    if (left > 1) out[o + 2] = a[(n >> 6) & 63];
    if (left > 2) out[o + 3] = a[n & 63];
    o += 4;
  }
  return out;
}

// gtest builds a new fixture for each test, so no inbox carries over. inbox() just forms the path;
// a test that writes there directly has to create the folder first.
class Inbox : public ::testing::Test {
 protected:
  fs::path inbox() const { return dirs.local() / "inbox"; }
  test::TempAppDirs dirs;
  test::TempDir outside;
};

TEST_F(Inbox, PasteNamesAreCleaned) {
  // The folder part goes first, for both kinds of slash, so "folder/" leaves nothing and gets the
  // fallback name. Control characters become "_" before trimming: in "  \t lead.txt" the tab turns
  // into "_" and stops the trim, giving "_ lead.txt". Device names are matched without regard to
  // case and without the extension, and "com10" is not one of them.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Users\\me\\a:b?.txt", "a_b_.txt"},
      {"/home/me/shot.png", "shot.png"},
      {"report. . ..", "report"},
      {"...", "pasted file"},
      {"", "pasted file"},
      {"folder/", "pasted file"},
      {"   ", "pasted file"},
      {"  \t lead.txt", "_ lead.txt"},
      {"   lead.txt", "lead.txt"},
      {"CON.txt", "_CON.txt"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"com10.txt", "com10.txt"},
      {"conin$.log", "_conin$.log"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"q\"u*o<t>e|s", "q_u_o_t_e_s"},
      {"\xc2\x85" "ctl.txt", "_ctl.txt"},
      {"..", "pasted file"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_paste_name(c.in), c.out) << c.in;
  // 200 characters are kept, counted before trimming; multi-byte characters count once.
  std::string long_name;
  // Each character here is two bytes, so the 200 that are kept make the 400 bytes expected below.
  for (int i = 0; i < 250; ++i) long_name += "\xc3\xa9";
  EXPECT_EQ(clean_paste_name(long_name), std::string(long_name.substr(0, 400)));
  // 201 characters are cut to 199 spaces and "a", then trimmed to "a". Trimming first would have
  // given "ab".
  EXPECT_EQ(clean_paste_name(std::string(199, ' ') + "ab"), "a");
}

TEST_F(Inbox, DroppingTheSameNameTwiceKeepsBothCopies) {
  write(outside / "report.pdf", "first");
  auto one = ingest_file("island", (outside / "report.pdf").string());
  ASSERT_TRUE(one.ok()) << one.error().message;
  // The source is rewritten with a different length, so sizes 5 and 7 tell the two copies apart.
  write(outside / "report.pdf", "second!");
  auto two = ingest_file("workspace", (outside / "report.pdf").string());
  ASSERT_TRUE(two.ok()) << two.error().message;

  EXPECT_EQ((*one)["name"], "report.pdf");
  // The answer keeps the dropped name; the number shows up in the path alone.
  EXPECT_EQ((*two)["name"], "report.pdf");
  EXPECT_EQ((*one)["path"], (inbox() / "report.pdf").string());
  EXPECT_EQ((*two)["path"], (inbox() / "report (2).pdf").string());
  EXPECT_EQ((*one)["size"], 5u);
  EXPECT_EQ((*two)["size"], 7u);
  EXPECT_EQ(*read_file(inbox() / "report.pdf"), "first");
  EXPECT_EQ(*read_file(inbox() / "report (2).pdf"), "second!");
  auto keys = one->begin();
  EXPECT_EQ(keys.key(), "name");
  EXPECT_EQ((++keys).key(), "path");
  EXPECT_EQ((++keys).key(), "size");
}

TEST_F(Inbox, NumberedNamesKeepTheLastExtension) {
  fs::create_directories(inbox());
  for (auto name : {"archive.tar.gz", ".env", "noext"}) write(inbox() / name, "x");
  // A folder holding the wanted name blocks it just as a file does.
  fs::create_directories(inbox() / "taken");
  struct Case {
    std::string wanted, second;
  } cases[] = {{"archive.tar.gz", "archive.tar (2).gz"}, {".env", ".env (2)"}, {"noext", "noext (2)"},
               {"taken", "taken (2)"}};
  // The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar (2).gz". The
  // leading dot of ".env" does not start an extension, so there the number goes at the end.
  for (const auto& c : cases) {
    auto r = reserve_inbox_file(inbox(), c.wanted, c.wanted);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->path, inbox() / c.second);
  }
}

TEST_F(Inbox, ConcurrentIngestsNeverShareAName) {
  write(outside / "same.txt", "data");
  // One slot per thread, sized up front, so the threads write without a lock. A failed ingest
  // leaves its slot empty.
  std::vector<std::string> paths(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = ingest_file("workspace", (outside / "same.txt").string());
      if (r.ok()) paths[static_cast<std::size_t>(i)] = (*r)["path"];
    });
  for (auto& t : threads) t.join();
  // std::unique drops only neighbours that are equal, so the paths must be sorted first.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
  // Counting the folder entries catches a lost copy as well as a leftover temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(inbox()), fs::directory_iterator()), 8);
}

TEST_F(Inbox, AllNumberedNamesTakenIsRefusedWithoutOverwriting) {
  fs::create_directories(inbox());
  write(inbox() / "a.txt", "keep");
  // "a.txt" and the numbers 2 to 999 together make the 999 names that the message reports.
  for (int n = 2; n <= 999; ++n) std::ofstream(inbox() / ("a (" + std::to_string(n) + ").txt")) << "keep";
  auto r = ingest_paste("island", "a.txt", b64("new"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The inbox already holds 999 files named a.txt; remove some and try again.");
  EXPECT_EQ(*read_file(inbox() / "a (999).txt"), "keep");
}

TEST_F(Inbox, DropRefusals) {
  write(outside / "f.txt", "x");
  auto settings = ingest_file("settings", (outside / "f.txt").string());
  EXPECT_EQ(settings.error().message, "Only the island and the workspace can attach a file.");
  // The window is refused before the inbox folder is created.
  EXPECT_FALSE(fs::exists(inbox()));

  auto folder = ingest_file("island", outside.path().string());
  EXPECT_EQ(folder.error().message, "Folders can't be dropped yet.");

  const std::string missing = (outside / "nope.bin").string();
  auto gone = ingest_file("island", missing);
  EXPECT_EQ(gone.error().message, "cannot read " + missing + ": No such file or directory (os error 2)");
  // A source that can't be read must not leave an empty inbox behind, so the folder may be made
  // only after the source has been opened or checked.
  EXPECT_FALSE(fs::exists(inbox()));
}

TEST_F(Inbox, AFifoOrDeviceIsRefusedWithoutBlocking) {
  const fs::path fifo = outside / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so the test
  // would hang. /dev/zero has no end, so copying it would not finish. Both must be turned down by
  // file type before any read.
  for (std::string path : {fifo.string(), std::string("/dev/zero")}) {
    auto r = ingest_file("island", path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message, "Only files can be dropped.");
  }
  // The folder may exist after these refusals, but it must hold nothing.
  EXPECT_FALSE(fs::exists(inbox()) && !fs::is_empty(inbox()));

  // A FIFO placed in the inbox is neither read nor listed.
  fs::create_directories(inbox());
  ASSERT_EQ(::mkfifo((inbox() / "inpipe").c_str(), 0600), 0);
  auto read = read_inbox_text("workspace", (inbox() / "inpipe").string());
  EXPECT_EQ(read.error().message, "That file is no longer in the inbox.");
  EXPECT_TRUE(list_inbox_files("workspace").empty());
}

TEST_F(Inbox, AnOldDropSurvivesItsOwnPrune) {
  write(outside / "old.txt", "x");
  // This is about 17 minutes after the start of 1970, far older than the week allowed. A copy that
  // kept this time and was then pruned would be gone before the caller could use the path it was
  // given.
  set_mtime_ms(outside / "old.txt", 1'000'000);
  auto r = ingest_file("island", (outside / "old.txt").string());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(fs::exists(inbox() / "old.txt"));
}

TEST_F(Inbox, FilesExpireAfterAWeek) {
  fs::create_directories(inbox() / "sub");
  // A fixed clock is passed to the prune, so the edge can be tested to the millisecond. The week
  // is 7 * 24 * 3600 * 1000 = 604'800'000 ms.
  const std::int64_t now = 1'800'000'000'000;
  const std::int64_t week = 604'800'000;
  write(inbox() / "exactly.txt", "x");
  set_mtime_ms(inbox() / "exactly.txt", now - week);
  write(inbox() / "older.txt", "x");
  // One millisecond past the week is enough to expire; an age of exactly one week is kept.
  set_mtime_ms(inbox() / "older.txt", now - week - 1);
  write(inbox() / "future.txt", "x");
  // The clock yields an unsigned value. Subtracting a later time from it without care would wrap
  // to a huge age and delete this file.
  set_mtime_ms(inbox() / "future.txt", now + week * 10);
  // Three weeks old, yet it stays: folders are left alone whatever their age.
  set_mtime_ms(inbox() / "sub", now - week * 3);

  prune_inbox(inbox(), Clock{[now] { return static_cast<std::uint64_t>(now); }});
  EXPECT_TRUE(fs::exists(inbox() / "exactly.txt"));
  EXPECT_FALSE(fs::exists(inbox() / "older.txt"));
  EXPECT_TRUE(fs::exists(inbox() / "future.txt"));
  EXPECT_TRUE(fs::exists(inbox() / "sub"));
}

TEST_F(Inbox, PasteSizeLimit) {
  // The limit itself is allowed; one more byte is refused further down.
  std::string exact(kMaxPasteBytes, 'a');
  auto stored = ingest_paste("workspace", "big.bin", b64(exact));
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ((*stored)["size"], kMaxPasteBytes);
  EXPECT_EQ(fs::file_size(inbox() / "big.bin"), kMaxPasteBytes);

  exact.push_back('a');
  auto refused = ingest_paste("workspace", "bigger.bin", b64(exact));
  // Both figures read 50 because the single extra byte is lost when the size is shown in MB.
  EXPECT_EQ(refused.error().message, "That paste is 50 MB; the limit is 50 MB.");
  EXPECT_FALSE(fs::exists(inbox() / "bigger.bin"));
}

TEST_F(Inbox, PasteDecodingAndNames) {
  // Space around the data is dropped, including the Unicode no-break space and line separator, not
  // just the ASCII kinds.
  auto one = ingest_paste("island", "shot.png", "\u00a0 \n" + b64("png-bytes") + "\r\n\u2028 ");
  auto two = ingest_paste("island", "shot.png", b64("png-bytes"));
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ((*one)["name"], "shot.png");
  EXPECT_EQ((*two)["name"], "shot (2).png");
  EXPECT_EQ((*two)["size"], 9u);
  EXPECT_EQ(*read_file(inbox() / "shot (2).png"), "png-bytes");

  const std::string good = b64("hello world");  // "aGVsbG8gd29ybGQ="
  // Decoding is strict once the ends are trimmed. Refused are a line break inside, missing
  // padding, a data URL prefix, the URL alphabet's "-" and data after the padding. "aGVsbG9="
  // fails because "9" is 61, binary 111101, and its two lowest bits belong to no byte; "8" is 60
  // and leaves them zero.
  for (std::string bad : {good.substr(0, 8) + "\n" + good.substr(8), good.substr(0, good.size() - 1),
                          "data:text/plain;base64," + good, std::string("aGVsbG9=") /* stray bits */,
                          std::string("aGVs-G8="), std::string("aGVsbG8=aGVs")}) {
    auto r = ingest_paste("island", "x.txt", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "That paste could not be read as a file.") << bad;
  }
  // Blank data has its own message, apart from data that can't be decoded.
  EXPECT_EQ(ingest_paste("island", "x.txt", "  ").error().message, "The clipboard held no file data.");
  EXPECT_EQ(ingest_paste("transcript", "x.txt", good).error().message,
            "Only the island and the workspace can attach a file.");
}

TEST_F(Inbox, ListingKeepsTheNewestTwoHundredPlainFiles) {
  EXPECT_TRUE(list_inbox_files("workspace").empty());  // no inbox yet
  fs::create_directories(inbox() / "folder");
  for (int i = 0; i < 250; ++i) {
    auto p = inbox() / ("f" + std::to_string(i));
    write(p, std::string(static_cast<std::size_t>(i), 'x'));
    // Files written in a quick loop have times too close to sort by, so each gets its own second.
    // The extra 7 ms shows that the listing reports milliseconds without rounding to seconds.
    set_mtime_ms(p, 1'000'000'000'000 + i * 1000 + 7);
  }
  // The link and the folder carry today's time, newer than the 2001 times set above, so they would
  // head the list if they were counted.
  fs::create_symlink(inbox() / "f1", inbox() / "link");
  auto list = list_inbox_files("workspace");
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["name"], "f249");
  EXPECT_EQ(list[0]["size"], 249u);
  EXPECT_EQ(list[0]["modified"], 1'000'000'000'000 + 249 * 1000 + 7);
  EXPECT_EQ(list[0]["path"], (inbox() / "f249").string());
  // The newest 200 of f0 to f249 run from f249 down to f50.
  EXPECT_EQ(list[199]["name"], "f50");
  for (const auto& item : list) EXPECT_NE(item["name"], "folder");
  for (const auto& item : list) EXPECT_NE(item["name"], "link");
  // Other windows get an empty list rather than an error, even with files present.
  EXPECT_TRUE(list_inbox_files("island").empty());
}

TEST_F(Inbox, TextPreviewIsCutAtTheLimit) {
  fs::create_directories(inbox());
  write(inbox() / "big.txt", std::string(300'000, 'a'));
  // Exactly at the limit nothing is cut, so the flag must stay false.
  write(inbox() / "exact.txt", std::string(kInboxPreviewBytes, 'b'));
  // A two-byte character across the limit becomes one replacement character.
  write(inbox() / "cut.txt", std::string(kInboxPreviewBytes - 1, 'c') + "\xc3\xa9" + "tail");

  auto big = read_inbox_text("workspace", (inbox() / "big.txt").string());
  ASSERT_TRUE(big.ok());
  EXPECT_EQ((*big)["text"].get<std::string>().size(), kInboxPreviewBytes);
  EXPECT_EQ((*big)["truncated"], true);
  auto exact = read_inbox_text("workspace", (inbox() / "exact.txt").string());
  EXPECT_EQ((*exact)["truncated"], false);
  auto cut = read_inbox_text("workspace", (inbox() / "cut.txt").string());
  std::string text = (*cut)["text"];
  // The replacement character is three bytes long, so the returned text can exceed the limit by
  // two bytes: limit - 1 + 3.
  EXPECT_TRUE(text.ends_with("c\xef\xbf\xbd"));
  EXPECT_EQ((*cut)["truncated"], true);
  EXPECT_EQ(read_inbox_text("island", (inbox() / "big.txt").string()).error().message, "Not available here.");
}

TEST_F(Inbox, OnlyFilesInsideTheInboxResolve) {
  fs::create_directories(inbox() / "sub");
  write(inbox() / "in.txt", "x");
  write(outside / "out.txt", "x");
  fs::create_symlink(outside / "out.txt", inbox() / "escape.txt");
  // This folder's path starts with the same letters as the inbox path, so comparing plain string
  // prefixes would let its file through.
  fs::create_directories(dirs.local() / "inbox-other");
  write(dirs.local() / "inbox-other" / "near.txt", "x");
  EXPECT_TRUE(resolve_inbox_path((inbox() / "in.txt").string()).ok());
  // A path with ".." is fine as long as it ends up inside.
  EXPECT_TRUE(resolve_inbox_path((inbox() / "sub" / ".." / "in.txt").string()).ok());
  // Links and ".." have to be followed before the inside check, or escape.txt would pass by its
  // name. The inbox itself and its subfolder are inside but are not files. All these cases share
  // one message, so the caller can't tell them apart.
  for (auto p : {outside / "out.txt", inbox() / ".." / ".." / ".." / "out.txt", inbox() / "escape.txt",
                 inbox() / "sub", inbox(), inbox() / "gone.txt", dirs.local() / "inbox-other" / "near.txt"}) {
    auto r = resolve_inbox_path(p.string());
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message, "That file is no longer in the inbox.");
  }
}

TEST_F(Inbox, CopyingOntoItselfCopiesNothing) {
  fs::create_directories(inbox());
  write(inbox() / "a.txt", "content");
  // Opening the target for writing would empty it before the first read, so the same file has to
  // be noticed beforehand.
  EXPECT_TRUE(copy_inbox_file(inbox() / "a.txt", inbox() / "a.txt").ok());
  EXPECT_EQ(*read_file(inbox() / "a.txt"), "content");
  // The old content is 14 bytes and the new one 7, so a copy that did not shorten the target would
  // leave a tail.
  write(outside / "dest.txt", "old and longer");
  EXPECT_TRUE(copy_inbox_file(inbox() / "a.txt", outside / "dest.txt").ok());
  EXPECT_EQ(*read_file(outside / "dest.txt"), "content");
  auto r = copy_inbox_file(inbox() / "a.txt", outside / "no" / "dir.txt");
  // Just the system's text, without the path that ingest_file puts in front.
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv::shell::window_commands
