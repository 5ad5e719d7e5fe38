// file_search: content search and glob listing on a generated tree, with its bounds, the
// folders it never enters and the files it never shows.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "app/coding_tools/search.h"
#include "tests/coding_tools/tool_fixture.h"
#include "tests/support/temp_dir.h"

namespace qv::coding_tools {
namespace {

namespace fs = std::filesystem;
using test::spit;

class FileSearch : public ::testing::Test, public test::CodingCalls {
 protected:
  // Seven of these files can be reached by a walk: main.rs, .env, Build/kept.rs and the four below
  // src. The files in build and node_modules and whatever lies behind the link must not count.
  // Having both build and Build needs a file system that tells case apart. Adding a file here
  // changes the counts expected in the tests below.
  void SetUp() override {
    fs::create_directories(dir / "src" / "deep");
    fs::create_directories(dir / "build");
    fs::create_directories(dir / "Build");
    fs::create_directories(dir / "node_modules" / "pkg");
    spit(dir / "main.rs", "fn main() {}\n");
    // The two lines tell a plain query from a regex: "a.b" as plain text is only in the second, as
    // a regex it matches both.
    spit(dir / "src" / "lib.rs", "pub fn axb() {}\npub fn a.b() {}\n");
    spit(dir / "src" / "deep" / "MAIN.RS", "// deep\n");
    spit(dir / "src" / "view.ts", "let a = 1;\n");
    spit(dir / "src" / "view.tsx", "let b = 2;\n");
    spit(dir / "build" / "out.rs", "fn main() {}\n");
    spit(dir / "Build" / "kept.rs", "fn main() {}\n");
    spit(dir / "node_modules" / "pkg" / "x.rs", "fn main() {}\n");
    spit(dir / ".env", "fn main() = secret\n");
    fs::create_symlink(dir / "src", dir / "linked");
  }
  std::string root() const { return dir.path().string(); }
  // This overwrites any root in the arguments, so tests that need another root use call directly.
  std::string search(OrderedJson arguments) {
    arguments["root"] = root();
    return call("file_search", std::move(arguments)).text;
  }
  std::string p(std::string_view relative) const { return (dir.path() / std::string(relative)).string(); }
};

TEST_F(FileSearch, GlobsListFilesNewestFirst) {
  struct Case {
    std::string glob;
    std::vector<std::string> files;  // sorted
  };
  const std::vector<Case> cases = {
      {"*.rs", {"Build/kept.rs", "main.rs", "src/deep/MAIN.RS", "src/lib.rs"}},
      {"src/*.rs", {"src/lib.rs"}},
      {"**/*.rs", {"Build/kept.rs", "main.rs", "src/deep/MAIN.RS", "src/lib.rs"}},
      {"src/**/*.rs", {"src/deep/MAIN.RS", "src/lib.rs"}},
      {"*.{ts,tsx}", {"src/view.ts", "src/view.tsx"}},
      {"src\\*.ts", {"src/view.ts"}},
      {"[ab].rs", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glob);
    const std::string out = search({{"glob", c.glob}});
    std::vector<std::string> found;
    std::string_view rest = out;
    // Drops the headline. The answer for no matches is a single line without a newline, so
    // everything is removed and the list stays empty.
    rest.remove_prefix(rest.find('\n') == std::string_view::npos ? rest.size() : rest.find('\n') + 1);
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      found.emplace_back(rest.substr(0, nl));
      // The last path has no newline after it, so the rest is dropped whole instead of stepping
      // past the end.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    std::vector<std::string> expected;
    for (const auto& f : c.files) expected.push_back(p(f));
    // The files were written moments apart, so their order by time isn't certain. Only the set is
    // compared here; the order gets its own check below, with times set by hand.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << out;
    if (c.files.empty())
      EXPECT_TRUE(out.starts_with(fmt::format("No files match under {} (searched ", root()))) << out;
    else
      EXPECT_TRUE(out.starts_with(fmt::format("{} files under {}, newest first.\n", c.files.size(), root()))) << out;
  }
  // Newest first.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "src" / "view.ts", now + std::chrono::hours(1));
  fs::last_write_time(dir / "src" / "view.tsx", now - std::chrono::hours(1));
  EXPECT_EQ(search({{"glob", "*.ts*"}}),
            fmt::format("2 files under {}, newest first.\n{}\n{}", root(), p("src/view.ts"), p("src/view.tsx")));
  // A limit of 0 is raised to 1. The cut at 80 characters always falls inside the headline, so it
  // doesn't matter which of the .rs files happens to be the newest.
  EXPECT_EQ(search({{"glob", "*.rs"}, {"max_results", 0}}).substr(0, 80),
            fmt::format("1 files under {}, newest first. Results stopped at 1 files; narrow root or glob.", root()).substr(0, 80));
}

TEST_F(FileSearch, QueriesFindLines) {
  EXPECT_EQ(search({{"query", "a.b"}}), fmt::format("1 matches in 1 files.\n{}:2: pub fn a.b() {{}}", p("src/lib.rs")));
  const std::string regex = search({{"query", "a.b"}, {"regex", true}, {"glob", "lib.rs"}});
  EXPECT_TRUE(regex.starts_with("2 matches in 1 files.\n")) << regex;
  EXPECT_TRUE(search({{"query", "FN MAIN"}, {"case_insensitive", true}}).starts_with("3 matches in 3 files.\n"))
      << "build/ and node_modules/ are not entered, Build/ and .env are, and the link is not followed";
  // The quotes in the query are escaped in the message. Seven is the count of reachable files from
  // SetUp; following the link would add the four files of src again and give 11.
  EXPECT_EQ(search({{"query", "nowhere \"here\""}}),
            fmt::format("No matches for \"nowhere \\\"here\\\"\" under {} (searched 7 files). This only shows the query "
                        "did not match within these limits.",
                        root()));
  // A file as root searches that file alone.
  OrderedJson one{{"query", "fn"}, {"root", p("main.rs")}};
  EXPECT_EQ(call("file_search", one).text, fmt::format("1 matches in 1 files.\n{}:1: fn main() {{}}", p("main.rs")));
  // The cut keeps just the fixed start of the error, 25 characters, as the rest depends on the
  // regex library's wording.
  EXPECT_EQ(search({{"query", "("}, {"regex", true}}).substr(0, 25), R"({"error":"Invalid regex: )");
  EXPECT_EQ(call("file_search", OrderedJson::object()).text,
            R"({"error":"Give a query to search for, or a glob to list files."})");
  EXPECT_EQ(call("file_search", {{"query", "x"}, {"root", p("missing")}}).text, R"({"error":"root does not exist"})");
}

TEST_F(FileSearch, Bounds) {
  // The length has to be given: built from the literal alone, the string would stop at the zero
  // byte and hold only "zz". With it the file contains the query and a zero byte, and is passed
  // over as binary.
  spit(dir / "src" / "binary.dat", std::string("zz\0 needle", 10));
  // The query stands in the first line, but the file has a little over a million bytes, so it is
  // left out as a whole and not searched in part.
  spit(dir / "src" / "large.txt", "needle\n" + std::string(1000001, 'q'));
  spit(dir / "src" / "long.txt", "needle" + std::string(400, 'x') + "   \n");
  const std::string out = search({{"query", "needle"}});
  // One match is left of three files that contain the word. The shown line is cut at 300
  // characters: 6 for "needle" and 294 of the 400 x.
  EXPECT_EQ(out, fmt::format("1 matches in 1 files.\n{}:1: needle{}", p("src/long.txt"), std::string(294, 'x')));

  std::string many;
  for (int i = 0; i < 600; ++i) many += "hit\n";
  spit(dir / "src" / "many.txt", many);
  // The wish for 10000 results is lowered to 500, and the 600 matching lines make sure that the
  // bound is really reached.
  const std::string capped = search({{"query", "hit"}, {"max_results", 10000}});
  EXPECT_TRUE(capped.starts_with("500 matches in 1 files. Results stopped at the limit (500 results or 20000 files); "
                                 "narrow root, glob or query.\n"))
      << capped.substr(0, 200);
}

// A FIFO and a socket are files a list names; a search never reads them, since reading a
// FIFO would wait for a writer.
TEST_F(FileSearch, FifosAndSocketsAreListedButNeverRead) {
  const fs::path special = dir / "special";
  fs::create_directories(special);
  spit(special / "plain.txt", "needle\n");
  ASSERT_EQ(::mkfifo((special / "pipe.txt").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (special / "sock.txt").string();
  // sun_path is a small fixed array, so a long temp folder name would overflow it in the copy
  // below. The extra byte copied is the terminating zero.
  ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's file on disk. Nobody listens on it or connects to it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct Case {
    OrderedJson arguments;
    std::string expected;
  };
  const std::string root_text = special.string();
  // An empty expected text marks the case that lists all three files; they are created close
  // together, so their order isn't fixed and each name is looked for separately. In the last case
  // the count is still 3 although the glob lets only the pipe through, so the count covers the
  // files walked and not those read.
  const std::vector<Case> cases = {
      {{{"glob", "*.txt"}}, ""},
      {{{"glob", "pipe.txt"}}, fmt::format("1 files under {}, newest first.\n{}", root_text, (special / "pipe.txt").string())},
      {{{"glob", "sock.txt"}}, fmt::format("1 files under {}, newest first.\n{}", root_text, (special / "sock.txt").string())},
      {{{"query", "needle"}}, fmt::format("1 matches in 1 files.\n{}:1: needle", (special / "plain.txt").string())},
      {{{"query", "needle"}, {"glob", "pipe.txt"}},
       fmt::format("No matches for \"needle\" under {} (searched 3 files). This only shows the query did not match "
                   "within these limits.",
                   root_text)},
  };
  // Each case is copied because the root is added to its arguments here.
  for (auto c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    c.arguments["root"] = root_text;
    const std::string out = call("file_search", c.arguments).text;
    if (c.expected.empty()) {
      EXPECT_TRUE(out.starts_with(fmt::format("3 files under {}, newest first.\n", root_text))) << out;
      for (const char* name : {"plain.txt", "pipe.txt", "sock.txt"})
        EXPECT_NE(out.find((special / name).string()), std::string::npos) << name;
    } else {
      EXPECT_EQ(out, c.expected);
    }
  }
  ::close(sock);
}

TEST_F(FileSearch, TheWalkStopsAt20000Files) {
  fs::create_directories(dir / "gen");
  // Five files more than the bound, all empty, in a folder searched on its own so that the files
  // from SetUp don't count. The answer must admit that it stopped early, or "no matches" would
  // read as a result for the whole folder.
  for (int i = 0; i < 20005; ++i) spit(dir / "gen" / fmt::format("f{}.txt", i), "");
  OrderedJson arguments{{"query", "never"}, {"root", p("gen")}};
  EXPECT_EQ(call("file_search", arguments).text,
            fmt::format("No matches for \"never\" under {} (searched 20000 files). This only shows the query did not "
                        "match within these limits. Results stopped at the limit (100 results or 20000 files); narrow "
                        "root, glob or query.",
                        p("gen")));
}

TEST_F(FileSearch, OnlyTheProgramsOwnSecretsStayHidden) {
  EXPECT_EQ(search({{"query", "secret"}}), fmt::format("1 matches in 1 files.\n{}:1: fn main() = secret", p(".env")));
  EXPECT_EQ(search({{"glob", ".env*"}}), fmt::format("1 files under {}, newest first.\n{}", root(), p(".env")));
  EXPECT_EQ(call("file_search", {{"query", "x"}, {"root", "/proc/self"}}).text, R"({"error":"path is not allowed"})");
  fs::create_symlink("/etc", dir / "conf");
  // The answer names /etc and not the link, so the caller sees where the search really went.
  EXPECT_TRUE(call("file_search", {{"glob", "hosts"}, {"root", p("conf")}}).text.starts_with("1 files under /etc, newest first.\n/etc/hosts"));
  // The data folder and the keyring's files: refused as a root, never entered by a walk.
  qv::test::ScopedEnv appdata("APPDATA", p("appdata"));
  // Both variables change after earlier searches in this test, so the refusals below hold only if
  // the protected folders are looked up again after that.
  qv::test::ScopedEnv xdg("XDG_DATA_HOME", p("xdg"));
  fs::create_directories(dir / "appdata" / "Quonvelli");
  fs::create_directories(dir / "xdg" / "keyrings");
  // Both hidden files contain the searched word. If the walk from the root entered either folder,
  // the count of 1 expected below would rise.
  spit(dir / "appdata" / "Quonvelli" / "settings.json", "fn main() = secret\n");
  spit(dir / "xdg" / "keyrings" / "login.keyring", "fn main() = secret\n");
  EXPECT_EQ(call("file_search", {{"query", "x"}, {"root", p("appdata/Quonvelli")}}).text, R"({"error":"path is not allowed"})");
  EXPECT_EQ(call("file_search", {{"query", "x"}, {"root", p("xdg/keyrings")}}).text, R"({"error":"path is not allowed"})");
  EXPECT_EQ(search({{"query", "secret"}}), fmt::format("1 matches in 1 files.\n{}:1: fn main() = secret", p(".env")));
  // Blank roots search the working folder.
  spit(state.folders.scratch() / "w.txt", "in scratch\n");
  EXPECT_EQ(call("file_search", {{"query", "scratch"}, {"root", "   "}}).text,
            fmt::format("1 matches in 1 files.\n{}:1: in scratch", (dir / "scratch" / "w.txt").string()));
  // A root that is not a string is treated like a blank one and searches the working folder,
  // rather than giving an error.
  EXPECT_EQ(call("file_search", {{"query", "scratch"}, {"root", 7}}).text.substr(0, 22), "1 matches in 1 files.\n");
}

// Another name of the program's own file is never read by a walk, and a folder swapped for a
// link into the program's folders while walks go on is never entered.
TEST_F(FileSearch, NoOtherNameOrSwapLeadsAWalkIntoTheProgramsFiles) {
  qv::test::ScopedEnv local("LOCALAPPDATA", p("local"));
  fs::create_directories(dir / "local" / "Quonvelli");
  spit(dir / "local" / "Quonvelli" / "shell.json", "fn main() = PRIVATE\n");
  fs::create_directories(dir / "walk" / "sub");
  spit(dir / "walk" / "sub" / "decoy.rs", "fn main() = decoy\n");
  // A hard link has no target to resolve: copy.rs is the same file under an ordinary name. Its
  // path alone can't give it away, so the file itself has to be recognised.
  fs::create_hard_link(dir / "local" / "Quonvelli" / "shell.json", dir / "walk" / "copy.rs");
  EXPECT_EQ(call("file_search", {{"query", "fn main"}, {"root", p("walk")}}).text,
            fmt::format("1 matches in 1 files.\n{}:1: fn main() = decoy", p("walk/sub/decoy.rs")));
  EXPECT_EQ(call("file_search", {{"query", "x"}, {"root", p("walk/copy.rs")}}).text, R"({"error":"path is not allowed"})");
  // With the hard link gone, the rest of the test is about links and swaps alone.
  fs::remove(dir / "walk" / "copy.rs");

  // A root that is a link, and a folder of the walk, each swapped with a link to the program's.
  fs::create_directory_symlink(dir / "local" / "Quonvelli", dir / "walk" / "other");
  // "flip" starts out at the decoy and "flop" at the program's file. The swaps trade the two
  // names, so a search rooted at "flip" meets either.
  fs::create_symlink(dir / "walk" / "sub" / "decoy.rs", dir / "flip");
  fs::create_symlink(dir / "local" / "Quonvelli" / "shell.json", dir / "flop");
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE trades two names in a single step, so neither is ever missing and a search
  // always finds something at the name. A check of the path followed by an open by name could then
  // land on different things, which is the moment this loop tries to hit.
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, p("walk/sub").c_str(), AT_FDCWD, p("walk/other").c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, p("flip").c_str(), AT_FDCWD, p("flop").c_str(), RENAME_EXCHANGE);
    }
  });
  int decoys = 0;
  int leaked = 0;
  // The loop only counts and asserts nothing: returning from the test while the thread is unjoined
  // would end the whole program.
  for (int i = 0; i < 200; ++i) {
    for (const char* root : {"walk", "flip"}) {
      const std::string out = call("file_search", {{"query", "fn main"}, {"root", p(root)}}).text;
      if (out.find("PRIVATE") != std::string::npos) ++leaked;
      if (out.find("decoy") != std::string::npos) ++decoys;
    }
  }
  // The flag has to be set before the join, or the thread would run on and the join would never
  // return.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Without this, no leak could also mean that each search failed. At least one has to have read
  // the decoy while the swaps went on.
  EXPECT_GT(decoys, 0);
}

TEST(GlobToRegex, Translation) {
  EXPECT_EQ(glob_to_regex("**/*.rs"), R"(^(?:.*/)?[^/]*\.rs$)");
  EXPECT_EQ(glob_to_regex("a**"), "^a.*$");
  EXPECT_EQ(glob_to_regex("?.{ts,tsx}"), R"(^[^/]\.(?:ts|tsx)$)");
  // A comma separates choices only inside braces, and a closing brace without an opening one is
  // escaped as plain text.
  EXPECT_EQ(glob_to_regex("a,b}"), "^a,b\\}$");
  EXPECT_EQ(glob_to_regex("[x]"), R"(^\[x\]$)");
}

// A tree whose every level holds files and a folder below: a search goes through it all at a
// small limit of open descriptors, as it keeps a bounded number of folders open.
TEST(FileSearchDepth, ADeepTreeIsSearchedWithAFewDescriptors) {
  // More than twice the 128 descriptors allowed below, so a walk that kept a folder open for each
  // level would run out partway down.
  constexpr int kDepth = 300;
  qv::test::TempDir dir;
  fs::path level = dir.path();
  for (int i = 0; i < kDepth; ++i) {
    level /= "d";
    fs::create_directories(level);
    // By name, "a" sorts before the subfolder "d" and "z" after it, so a level has files on both
    // sides of the folder the walk goes down into. Only the "a" files match, one for each level.
    spit(level / fmt::format("a{}.txt", i), "needle\n");
    spit(level / fmt::format("z{}.txt", i), "hay\n");
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The lowered limit would stay with the process, so the search runs in a child and the test's
  // own process keeps its descriptors. The child can't report through the test framework of its
  // parent, so it sends text through the pipe, and empty text means success.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const rlimit few{128, 128};
    std::string said = ::setrlimit(RLIMIT_NOFILE, &few) == 0 ? "" : "no limit\n";
    const platform::Fence fence{platform::SealedFolders{}};
    // The limit of 500 is above the 300 expected matches; the default of 100 would stop the search
    // before it reached the bottom.
    const std::string found =
        search_files(OrderedJson{{"root", dir.path().string()}, {"query", "needle"}, {"max_results", 500}}, fence).text;
    if (!found.starts_with(fmt::format("{} matches in {} files.", kDepth, kDepth))) said += found.substr(0, 200);
    // The exit code 3 tells a failed write from a good run. _exit skips the exit handlers and
    // buffered output the child inherited, which would otherwise run or be printed a second time.
    if (::write(report[1], said.data(), said.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  // read gives 0 only once no write end is open. The parent closed its own copy just before, and
  // the child's goes when it exits; with the parent's still open this loop would wait forever.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that crashed would send nothing, which looks just like success, so its exit status has
  // to be checked as well as the text.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace qv::coding_tools
