// file_read: numbered listings in windows, the streamed read of very large files, images by
// their signature and size, and the program's own secrets, which a read never shows.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/coding_tools/file_read.h"
#include "app/coding_tools/file_store.h"
#include "tests/coding_tools/tool_fixture.h"
#include "tests/support/temp_dir.h"

namespace qv::coding_tools {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

std::string numbered_lines(std::size_t count, std::string_view end = "\n") {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) out += fmt::format("line {}{}", i, end);
  return out;
}

TEST(FileRead, Listings) {
  // One character over the limit of 2000, the shortest line that must be cut. The cut mark follows
  // exactly 2000 kept characters.
  const std::string long_line(2001, 'x');
  std::string cut_start = "a.txt (1 lines)\n1\t";
  cut_start.append(2000, 'x');
  cut_start.append("… [line cut at 2000 characters]\n");
  // Wide lines reach the listing's size bound before its line bound. All 300 lines would fit in a
  // window of 2000, yet the listing ends after 200 of them, at 200,000 characters of content, and
  // offers the other 100.
  std::string wide;
  for (int i = 0; i < 300; ++i) {
    wide.append(1000, static_cast<char>('a' + i % 26));
    wide.push_back('\n');
  }
  struct Case {
    std::string name;
    std::string text;
    std::size_t start;
    // Empty means the caller named no last line, so the window's own bounds decide where the
    // listing ends.
    std::optional<std::size_t> end;
    std::string expected_start;  // the listing's beginning
    std::string expected_end;    // and its end
  };
  const std::vector<Case> cases = {
      {"empty", "", 1, {}, "a.txt is empty.", "a.txt is empty."},
      {"one line end", "\n", 1, {}, "a.txt (1 lines)\n1\t\n", "1\t\n"},
      {"past the end", numbered_lines(3), 5, {}, "a.txt has 3 lines; start_line 5 is past the end.", "past the end."},
      {"first window", numbered_lines(2500), 1, {}, "a.txt (lines 1-2000 of 2500)\n1\tline 1\n",
       "2000\tline 2000\n[500 more lines; continue with start_line=2001]\n"},
      {"second window", numbered_lines(2500), 2001, {}, "a.txt (lines 2001-2500 of 2500)\n2001\tline 2001\n",
       "2500\tline 2500\n"},
      {"whole", numbered_lines(3), 1, {}, "a.txt (3 lines)\n1\tline 1\n", "3\tline 3\n"},
      {"end before start", numbered_lines(9), 5, 2, "a.txt (lines 5-5 of 9)\n5\tline 5\n",
       "5\tline 5\n[4 more lines; continue with start_line=6]\n"},
      {"cut line", long_line + "\n", 1, {}, cut_start, "characters]\n"},
      {"crlf", numbered_lines(2, "\r\n"), 1, {}, "a.txt (2 lines)\n1\tline 1\n2\tline 2\n", "2\tline 2\n"},
      {"listing bound", wide, 1, {}, "a.txt (lines 1-200 of 300)\n", "[100 more lines; continue with start_line=201]\n"},
      {"no final newline", "a\nb", 1, {}, "a.txt (2 lines)\n1\ta\n2\tb\n", "2\tb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is passed in directly, so no file exists here and "a.txt" only supplies the name in
    // the header.
    const std::string out = render_file_lines("a.txt", c.text, c.start, c.end);
    EXPECT_TRUE(out.starts_with(c.expected_start)) << out.substr(0, 300);
    // The size is unsigned, so subtracting 300 from a shorter output would wrap around; the
    // condition prints such an output whole.
    EXPECT_TRUE(out.ends_with(c.expected_end)) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  }
}

// A streamed read holds a line only as far as it is shown, yet judges all of it as text,
// characters split between reads included.
TEST(FileRead, StreamedLinesAreHeldInPartAndCheckedWhole) {
  qv::test::TempDir dir;
  // Repeats a piece by count of copies, not of bytes: 5000 copies of a two-byte character make
  // 10,000 bytes.
  const auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string listed;  // after the header line, or the error
  };
  // Also serves as a marker: the loop below compares against it to tell the cases that expect an
  // error, which has no header line, from those that expect a listing.
  const std::string not_text = R"({"error":"The file is not UTF-8 text."})";
  // The limit counts characters, not bytes, so 2000 of the two-byte or three-byte characters
  // remain, here without a cut mark. The 9000-byte run of three-byte characters falls across the
  // edge of a read buffer whose length is not a multiple of three. The bad bytes sit after 9000
  // plain ones, well past the shown 2000, so a check of the shown part alone would miss them. A
  // carriage return is dropped only directly before a newline.
  const std::vector<Case> cases = {
      {"two-byte characters", times("é", 5000) + "\r\nb\n", "1\t" + times("é", 2000) + "\n2\tb\n"},
      {"split across reads", times("€", 3000) + "\n", "1\t" + times("€", 2000) + "\n"},
      {"carriage return kept inside", "a\rb\r\n", "1\ta\rb\n"},
      {"not text far past the shown part", std::string(9000, 'x') + "\xff\nb\n", not_text},
      {"a character cut by the end", "x\xc3", not_text},
      {"a surrogate past the shown part", std::string(9000, 'x') + "\xed\xa0\x80\n", not_text},
  };
  const platform::Fence fence{platform::SealedFolders{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "lines.txt";
    spit(file, c.text);
    auto opened = fence.open(file);
    // The opened file is dereferenced next, so the test has to stop here when opening failed.
    ASSERT_TRUE(opened);
    // Calling the streamed renderer directly sends these small files through it; the tool itself
    // picks that path only for large files.
    const std::string out = render_large_file_lines(*opened, file, 1, std::nullopt).text;
    const std::string header = file.string() + " (large file, lines from 1; too large to edit in place)\n";
    EXPECT_EQ(out, c.listed == not_text ? not_text : header + c.listed);
  }
}

// Every read holds to its bound while it reads, whatever size the file gave when it was
// opened: run in a child process whose address space is capped far below the files.
TEST(FileRead, ReadsAreBoundedWhileTheyRead) {
  qv::test::TempDir dir;
  const fs::path huge = dir / "huge.log";
  std::ofstream(huge) << "";
  // The file is extended without writing data, and the gap reads back as zero bytes. With no
  // newline in it, the whole file is one line of 64 GiB. The wide type matters, since 64 shifted
  // by 30 does not fit an int.
  fs::resize_file(huge, std::uintmax_t{64} << 30);
  const fs::path grown = dir / "grown.txt";
  std::ofstream(grown) << "0123456789";
  // The child's test failures would not reach this process, so it sends its findings as text
  // through this pipe. An empty report means that nothing went wrong.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The address space limit set below cannot be taken back by an ordinary process, so it is spent
  // on a child and the other tests keep their memory.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string said;
    const platform::Fence fence{platform::SealedFolders{}};
    // A few hundred MiB above what the child holds now.
    std::ifstream status("/proc/self/status");
    std::string line;
    // The status file gives this figure in kB, hence the factor of 1024. The number parser skips
    // the leading blanks and stops before the unit.
    rlim_t mapped = 0;
    while (std::getline(status, line))
      if (line.starts_with("VmSize:")) mapped = std::stoull(line.substr(7)) * 1024;
    // The soft and hard limits are both set to the current size plus 384 MiB. Measuring first is
    // necessary because the limit covers what is already mapped; a fixed figure could be below it
    // from the start.
    const rlimit cap{mapped + (rlim_t{384} << 20), mapped + (rlim_t{384} << 20)};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) said += "no cap\n";
    // An allocation that breaks the cap throws, and catching it here turns it into a line of the
    // report. Uncaught, it would unwind into the copy of the test runner that the child holds.
    try {
      auto file = fence.open(huge);
      const std::string listing = file ? render_large_file_lines(*file, huge, 1, std::nullopt).text : "unopened";
      // Zero bytes are valid UTF-8, so the file is listed and not refused as binary. The shown
      // part fills up early, while checking goes on until the stop at 1 GiB, which the last line
      // reports.
      const std::string head = huge.string() + " (large file, lines from 1; too large to edit in place)\n1\t" +
                               std::string(kShownLineChars, '\0') + "\n[The read stopped after 1073741824 bytes.]\n";
      if (listing != head) said += "the huge file gave " + listing.substr(0, 120) + "\n";
      // Opened when it said ten bytes, then grown past every bound.
      auto opened = fence.open(grown);
      // The size changes after opening, so the already open file now yields 80 MiB, or 83,886,080
      // bytes, against a bound of 67,108,864. A check of the size at opening alone would have seen
      // ten bytes and let it through.
      fs::resize_file(grown, std::uintmax_t{80} << 20);
      auto bytes = opened ? read_opened_file(*opened, grown) : Result<std::string>(fail("unopened"));
      const std::string got = bytes ? fmt::format("{} bytes", bytes->size()) : bytes.error().message;
      if (got != "The file grown.txt is larger than 67108864 bytes.") said += "the grown file gave " + got + "\n";
    } catch (const std::exception& e) {
      said += std::string("threw ") + e.what() + "\n";
    }
    // Leaving through _exit skips destructors and exit handlers, so the child does not run the
    // cleanup of the temporary folder it shares with the parent, nor finish the test run a second
    // time. Status 3 says that the report itself could not be written.
    if (::write(report[1], said.data(), said.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  // The read returns 0 once no write end is open, which is why the parent closed its own copy
  // first. Draining the pipe before waiting also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An empty report alone proves little, because a child killed by a signal leaves one too. The
  // normal exit with status 0 is what gives the empty text its meaning.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(said, "");
}

// Tests on this fixture run the tools by name with JSON arguments, so path resolution, permission
// and read memory take part, unlike in the tests above, which call the rendering functions
// directly.
class FileReadCalls : public ::testing::Test, public test::CodingCalls {};

TEST_F(FileReadCalls, ImagesBySignatureAndSize) {
  // The eight bytes that open a PNG file. What follows them in these files is filler, so the
  // signature alone decides the type and no picture is decoded.
  const std::string png_head("\x89PNG\r\n\x1a\n", 8);
  // An image under a text name: the content wins over the extension. The 8 signature bytes and 32
  // more make the 40 reported below.
  spit(dir / "photo.txt", png_head + std::string(32, '\xff'));
  spit(dir / "fake.png", "just text");
  // Exactly 3,750,000 bytes, the largest size still attached; the next file is one byte longer and
  // is refused.
  spit(dir / "edge.png", png_head + std::string(3750000 - 8, '\0'));
  spit(dir / "big.png", png_head + std::string(3750001 - 8, '\0'));

  auto photo = call("file_read", {{"path", (dir / "photo.txt").string()}});
  EXPECT_EQ(photo.text, fmt::format(R"({{"image":"{}","type":"image/png","bytes":40,"note":"The image is attached to this result: look at it directly."}})",
                                    (dir / "photo.txt").string()));
  ASSERT_TRUE(photo.picture);
  EXPECT_EQ(photo.picture->size(), 40u);
  EXPECT_EQ(json("file_read", {{"path", (dir / "fake.png").string()}})["error"],
            "This file has an image name but is not a PNG, JPEG, GIF or WebP image.");
  auto edge = call("file_read", {{"path", (dir / "edge.png").string()}});
  EXPECT_TRUE(edge.picture.has_value()) << edge.text;
  // Sizes are rounded to one decimal, so 3,750,001 bytes and the limit of 3,750,000 both appear as
  // 3.8 MB.
  EXPECT_EQ(json("file_read", {{"path", (dir / "big.png").string()}})["error"],
            "This image is 3.8 MB; images up to 3.8 MB can be viewed. Make a smaller copy with the terminal first, then "
            "read that.");
}

TEST_F(FileReadCalls, ReadsAreRememberedExceptForStreamedFiles) {
  spit(dir / "small.txt", "alpha\n");
  EXPECT_EQ(call("file_read", {{"path", (dir / "small.txt").string()}}).text,
            fmt::format("{} (1 lines)\n1\talpha\n", (dir / "small.txt").string()));
  // No value means no objection: this conversation has read the file and the content is the same
  // as it was then.
  EXPECT_EQ(state.memory.check("conv1", dir / "small.txt", "alpha\n"), std::nullopt);
  EXPECT_TRUE(state.memory.check("conv2", dir / "small.txt", "alpha\n").has_value()) << "another conversation's read";

  std::string big = numbered_lines(20) ;
  big += std::string(10000001 - big.size(), 'z');
  spit(dir / "big.txt", big);
  const std::string listing = call("file_read", {{"path", (dir / "big.txt").string()}, {"start_line", 19}}).text;
  EXPECT_TRUE(listing.starts_with(fmt::format("{} (large file, lines from 19; too large to edit in place)\n19\tline 19\n20\tline 20\n21\tzzz",
                                              (dir / "big.txt").string())))
      << listing.substr(0, 200);
  EXPECT_EQ(json("file_patch", {{"path", (dir / "big.txt").string()}, {"old_text", "line 19"}, {"new_text", "x"}})["error"],
            std::string(kNotRead));

  // Relative paths read from the conversation's working folder.
  spit(state.folders.scratch() / "here.txt", "h\n");
  EXPECT_EQ(call("file_read", {{"path", "here.txt"}}).text, fmt::format("{} (1 lines)\n1\th\n", (dir / "scratch" / "here.txt").string()));
}

// The steps build on each other: asks collects the requests of the whole test, and the notes and
// the refusal stay set once given. Moving a step changes the counts checked after it.
TEST_F(FileReadCalls, ATeammatesReadAsksEveryTime) {
  spit(dir / "t.txt", "t\n");
  EXPECT_TRUE(call("file_read", {{"path", (dir / "t.txt").string()}}).text.ends_with("1\tt\n"));
  EXPECT_TRUE(asks.empty()) << "the person's own reads ask nothing";
  // An owner's channel chat whose turns record no note is the person's own too.
  context.channel_turn = true;
  EXPECT_TRUE(call("file_read", {{"path", (dir / "t.txt").string()}}).text.ends_with("1\tt\n"));
  EXPECT_FALSE(json("file_search", {{"query", "t"}, {"root", dir.path().string()}}).contains("error"));
  EXPECT_TRUE(asks.empty()) << "a channel turn without a note asks nothing";
  // A note recorded for another conversation changes nothing here.
  notes.put("conv2", "Asked from Home bot by a guest.");
  EXPECT_TRUE(call("file_read", {{"path", (dir / "t.txt").string()}}).text.ends_with("1\tt\n"));
  EXPECT_TRUE(asks.empty());

  notes.put("conv1", "Asked from Home bot by a guest.");
  // From here on a request for permission is answered with this denial, so a call that returns it
  // must have asked.
  refusal = "The user denied this action. Nothing ran.";
  EXPECT_EQ(json("file_read", {{"path", (dir / "t.txt").string()}})["error"], "The user denied this action. Nothing ran.");
  EXPECT_EQ(json("file_search", {{"query", "t"}, {"root", dir.path().string()}})["error"],
            "The user denied this action. Nothing ran.");
  // Stops the test before the indexing below if either of the two refused calls did not ask.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].label, "Read");
  EXPECT_EQ(asks[1].label, "Search");
  for (const auto& ask : asks) {
    // Under the "ask" policy, not ask-every-time: the review rules still decide.
    EXPECT_TRUE(ask.teammate) << ask.label;
    EXPECT_FALSE(ask.always_ask) << ask.label;
  }
  // Outside a channel turn the recorded note decides alike.
  context.channel_turn = false;
  EXPECT_EQ(json("file_read", {{"path", (dir / "t.txt").string()}})["error"], "The user denied this action. Nothing ran.");
  // The same file was refused before, yet the call asks again: an earlier answer is not reused.
  EXPECT_EQ(asks.size(), 3u);
}

TEST_F(FileReadCalls, ArgumentsAreReadByTheirJsonTypes) {
  spit(state.folders.scratch() / "n.txt", "one\ntwo\nthree\n");
  const std::string shown = (dir / "scratch" / "n.txt").string();
  struct Case {
    std::string name;
    OrderedJson arguments;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"a whole number", {{"path", "n.txt"}, {"start_line", 2}}, shown + " (lines 2-3 of 3)\n2\ttwo\n"},
      {"a whole number written with a point", {{"path", "n.txt"}, {"start_line", 2.0}}, shown + " (lines 2-3 of 3)\n"},
      {"negative", {{"path", "n.txt"}, {"start_line", -5}}, shown + " (3 lines)\n"},
      {"fractional", {{"path", "n.txt"}, {"start_line", 2.5}}, shown + " (3 lines)\n"},
      {"a text", {{"path", "n.txt"}, {"start_line", "2"}}, shown + " (3 lines)\n"},
      {"zero", {{"path", "n.txt"}, {"start_line", 0}, {"end_line", 1}}, shown + " (lines 1-1 of 3)\n"},
      {"a path that is not a text", {{"path", 7}}, R"({"error":"This path is a directory.)"},
      {"not an object", OrderedJson::array({"n.txt"}), R"({"error":"This path is a directory.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = call("file_read", c.arguments).text;
    EXPECT_TRUE(out.starts_with(c.starts)) << out;
  }
}

// A thread of this process that runs until the object goes.
class HeldThread {
 public:
  HeldThread() : thread_([this] {
      // The kernel's thread id is needed, as that is the name of the thread's entry under /proc;
      // the id of the C++ thread object is a different value.
      started_.set_value(::syscall(SYS_gettid));
      done_.get_future().wait();
    }) {
    // Waits until the thread has published its id, so the object is ready to use as soon as it is
    // built.
    id_ = std::to_string(started_.get_future().get());
  }
  ~HeldThread() {
    // The release has to come before the join, since the thread waits on this promise and would
    // not end otherwise.
    done_.set_value();
    thread_.join();
  }
  const std::string& id() const { return id_; }

 private:
  // Both promises are declared before the thread because members are built in order, and the
  // thread uses them as soon as it starts.
  std::promise<long> started_;
  std::promise<void> done_;
  std::thread thread_;
  std::string id_;
};

// Reading has no disallowed paths but the program's own secrets: its data folder, its local
// folder, the desktop keyring's files and its own process entries (any thread's), wherever a
// link or another name leads.
TEST_F(FileReadCalls, AnyFileReadsButTheProgramsOwnSecrets) {
  fs::create_directories(dir / "proj");
  spit(dir / "proj" / ".env", "TOKEN=example\n");
  // The explicit length keeps the zero byte, which would otherwise end the string after two bytes.
  spit(dir / "proj" / "bin.dat", std::string("\xff\xfe\x00\x01", 4));
  fs::create_symlink("/etc", dir / "proj" / "conf");
  qv::test::ScopedEnv appdata("APPDATA", (dir / "appdata").string());
  qv::test::ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
  qv::test::ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  fs::create_directories(dir / "appdata" / "Quonvelli");
  fs::create_directories(dir / "local" / "Quonvelli");
  fs::create_directories(dir / "xdg" / "keyrings");
  spit(dir / "appdata" / "Quonvelli" / "settings.json", "{}\n");
  spit(dir / "local" / "Quonvelli" / "shell.json", "{}\n");
  spit(dir / "xdg" / "keyrings" / "login.keyring", "k\n");
  fs::create_symlink(dir / "appdata" / "Quonvelli", dir / "proj" / "data");
  // A hard link has no target to follow, so resolving the path shows nothing unusual. The refusal
  // expected below has to rest on which file it is, not on where its name lies.
  fs::create_hard_link(dir / "local" / "Quonvelli" / "shell.json", dir / "proj" / "shell-copy.json");
  // Has to outlive the loop below, because the thread's entries under /proc vanish when it ends.
  const HeldThread other;
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string path;
    std::string starts;  // the listing's start, or the error
  };
  // An ordinary .env file and system files reached through a link are readable. The listings of
  // the hosts file are compared only up to the bracket, since its number of lines depends on the
  // machine. A thread id also works directly under /proc, although it is not a process id, so both
  // spellings are tried.
  const std::vector<Case> cases = {
      {(dir / "proj" / ".env").string(), (dir / "proj" / ".env").string() + " (1 lines)\n1\tTOKEN=example"},
      {"/etc/hosts", "/etc/hosts ("},
      {(dir / "proj" / "conf" / "hosts").string(), (dir / "proj" / "conf" / "hosts").string() + " ("},
      {"/proc/self/environ", R"({"error":"path is not allowed"})"},
      {"/proc/" + std::to_string(::getpid()) + "/cmdline", R"({"error":"path is not allowed"})"},
      {(dir / "appdata" / "Quonvelli" / "settings.json").string(), R"({"error":"path is not allowed"})"},
      {(dir / "proj" / "data" / "settings.json").string(), R"({"error":"path is not allowed"})"},
      {(dir / "xdg" / "keyrings" / "login.keyring").string(), R"({"error":"path is not allowed"})"},
      {(dir / "local" / "Quonvelli" / "shell.json").string(), R"({"error":"path is not allowed"})"},
      {(dir / "proj" / "shell-copy.json").string(), R"({"error":"path is not allowed"})"},
      {"/proc/" + other.id() + "/environ", R"({"error":"path is not allowed"})"},
      {"/proc/" + pid + "/task/" + other.id() + "/environ", R"({"error":"path is not allowed"})"},
      {"/proc/thread-self/maps", R"({"error":"path is not allowed"})"},
      {(dir / "proj").string(), R"({"error":"This path is a directory. Use file_search with a glob to list its files."})"},
      {(dir / "proj" / "bin.dat").string(), R"({"error":"The file is not UTF-8 text."})"},
      {(dir / "proj" / "missing.txt").string(), R"({"error":"No such file or directory"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string out = call("file_read", {{"path", c.path}}).text;
    EXPECT_TRUE(out.starts_with(c.starts)) << out;
  }
}

// A link swapped back and forth between an ordinary file and the program's own while reads
// go on: each read shows what the link led to when it was followed, never the program's file.
TEST_F(FileReadCalls, ALinkSwappedDuringReadsNeverLeadsToTheProgramsFiles) {
  qv::test::ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
  fs::create_directories(dir / "local" / "Quonvelli");
  fs::create_directories(dir / "proj");
  spit(dir / "local" / "Quonvelli" / "shell.json", "PRIVATE-TOKEN\n");
  spit(dir / "proj" / "plain.txt", "plain\n");
  fs::create_symlink(dir / "proj" / "plain.txt", dir / "proj" / "flip");
  fs::create_symlink(dir / "local" / "Quonvelli" / "shell.json", dir / "proj" / "flop");
  // Shared by two threads, so it is atomic; the swapping loop is then certain to see the change.
  std::atomic<bool> stop{false};
  // The exchange swaps the two names in one step, so both exist at every moment and a read does
  // not fail merely because the link is briefly gone.
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, (dir / "proj" / "flip").c_str(), AT_FDCWD, (dir / "proj" / "flop").c_str(), RENAME_EXCHANGE);
  });
  int plain = 0;
  int leaked = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string out = call("file_read", {{"path", (dir / "proj" / "flip").string()}}).text;
    // Looks for the content itself, so a refused read counts as neither leaked nor plain. Both
    // outcomes are expected, depending on where the link led at that moment.
    if (out.find("PRIVATE-TOKEN") != std::string::npos) ++leaked;
    if (out.find("1\tplain") != std::string::npos) ++plain;
  }
  // Must precede the join, as the swapper runs until it sees this flag.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Without this the test would also pass if every read were refused.
  EXPECT_GT(plain, 0) << "the ordinary file still reads through the link";
}

}  // namespace
}  // namespace qv::coding_tools
