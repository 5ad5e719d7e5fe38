// The wiki store on real files in a temp folder: page names, reading, listing and writing
// (links planted in the tree never lead outside it), the index and search, proposals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/sqlite.h"
#include "app/memory/wiki_store.h"
#include "tests/support/temp_dir.h"

namespace qv::memory {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Wiki : ::testing::Test {
  test::TempAppDirs dirs;
  fs::path root = wiki_root();
  test::TempDir outside;
  Db db() {
    auto d = open_wiki_db();
    EXPECT_TRUE(d) << d.error().message;
    return std::move(*d);
  }
  std::int64_t count(Db& d, const std::string& sql) {
    auto st = d.prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(*st->step());
    return st->int64(0);
  }
};

TEST(WikiPageNames, NormaliseOrRefuseWithTheSentence) {
  const std::string deep = "Keep pages at most three folders deep.";
  const std::string eighty(80, 'a');
  struct Case {
    std::string raw;
    std::string want;  // the page path, or the refusal
  };
  const std::vector<Case> cases = {
      {"  /Projects\\Plan/  ", "Projects/Plan.md"},
      {"Plan.MD", "Plan.MD"},
      {"Plan", "Plan.md"},
      {"", ".md is not a usable page name."},
      {"a/b/c/d/e", deep},
      {"a/b/c/e", "a/b/c/e.md"},
      {"con.md", "con.md is not a usable page name."},
      {"Aux", "Aux.md is not a usable page name."},
      {"nul.txt.md", "nul.txt.md is not a usable page name."},
      {"COM1.md", "COM1.md is not a usable page name."},
      {"lpt0.md", "lpt0.md is not a usable page name."},
      {"CONOUT$.md", "CONOUT$.md is not a usable page name."},
      {"COM10.md", "COM10.md"},
      {"console.md", "console.md"},
      {"Com.md", "Com.md"},
      {"Notes./x.md", "Notes. is not a usable page name."},
      {"Notes /x.md", "Notes  is not a usable page name."},
      {"x .md", "x .md"},
      {eighty.substr(0, 77) + ".md", eighty.substr(0, 77) + ".md"},
      {eighty.substr(0, 78) + ".md", eighty.substr(0, 78) + ".md is not a usable page name."},
      {"Café (draft), v_2-b", "Café (draft), v_2-b.md"},
      {"a:b", "a:b.md is not a usable page name."},
      {"a#b", "a#b.md is not a usable page name."},
      {"a&b", "a&b.md is not a usable page name."},
      {"../x", ".. is not a usable page name."},
      {".hidden", ".hidden.md is not a usable page name."},
      {"a//b", " is not a usable page name."},
  };
  for (const auto& c : cases) {
    auto got = wiki_page_file_name(c.raw);
    EXPECT_EQ(got ? *got : got.error().message, c.want) << "raw: [" << c.raw << "]";
  }
}

TEST(WikiSearchTerms, RunsOfTwoOrMoreLettersOrDigitsQuotedAtMostTwelve) {
  EXPECT_EQ(wiki_search_terms("a b c"), std::vector<std::string>{});
  EXPECT_EQ(wiki_search_terms("Plan: \"Q3\" roll-out, ÉTÉ x"),
            (std::vector<std::string>{"\"Plan\"", "\"Q3\"", "\"roll\"", "\"out\"", "\"ÉTÉ\""}));
  EXPECT_EQ(wiki_search_terms("aa bb cc dd ee ff gg hh ii jj kk ll mm nn").size(), 12u);
  EXPECT_EQ(wiki_search_terms("OR* NEAR(\"x\")"), (std::vector<std::string>{"\"OR\"", "\"NEAR\""}));
}

TEST(WikiPageTitle, FirstHeadingLineElseTheFileName) {
  EXPECT_EQ(wiki_page_title("a/Plan.md", "intro\n#  The plan  \r\n# Later"), "The plan");
  EXPECT_EQ(wiki_page_title("a/Plan.md", "# \nbody"), "");
  EXPECT_EQ(wiki_page_title("Plan.md.md", "no heading\n#not one"), "Plan");
  EXPECT_EQ(wiki_page_title("Plan.MD", "x"), "Plan.MD");
}

TEST(WikiTextHash, IsTheFirstTwelveBytesOfSha256) {
  // SHA-256("") = e3b0c44298fc1c149afbf4c8996fb924...
  EXPECT_EQ(wiki_text_hash(""), "e3b0c44298fc1c149afbf4c8");
  EXPECT_EQ(wiki_text_hash("abc"), "ba7816bf8f01cfea414140de");
}

TEST_F(Wiki, ReadsPagesUpTo256KbAndNeverThroughALink) {
  put(root / "Big.md", std::string(262144, 'x'));
  put(root / "Bigger.md", std::string(262145, 'x'));
  put(root / "Bad.md", "\xff\xfe not utf-8");
  put(outside.path() / "secret.md", "outside");
  fs::create_symlink(outside.path() / "secret.md", root / "Link.md");
  fs::create_directories(root / "Folder.md");
  EXPECT_EQ(read_wiki_page(root, "Big.md").value_or("").size(), 262144u);
  EXPECT_FALSE(read_wiki_page(root, "Bigger.md"));
  EXPECT_FALSE(read_wiki_page(root, "Bad.md"));
  EXPECT_FALSE(read_wiki_page(root, "Link.md"));
  EXPECT_FALSE(read_wiki_page(root, "Folder.md"));
  EXPECT_FALSE(read_wiki_page(root, "Missing.md"));
  // A folder on the way that is a link is not followed either.
  put(outside.path() / "Inner" / "Page.md", "outside");
  fs::create_directory_symlink(outside.path() / "Inner", root / "Away");
  EXPECT_FALSE(read_wiki_page(root, "Away/Page.md"));
}

TEST_F(Wiki, ListsPagesThreeFoldersDeepSkippingLinksAndHiddenEntries) {
  EXPECT_TRUE(list_wiki_files(root).empty());  // no folder yet
  put(root / "Top.md", "t");
  put(root / "UPPER.MD", "u");
  put(root / "notes.txt", "n");
  put(root / ".hidden.md", "h");
  put(root / ".git" / "x.md", "h");
  put(root / "a" / "b" / "c" / "Deep.md", "d");
  put(root / "a" / "b" / "c" / "d" / "TooDeep.md", "d");
  put(outside.path() / "Out.md", "o");
  fs::create_directory_symlink(outside.path(), root / "Linked");
  fs::create_symlink(outside.path() / "Out.md", root / "Alias.md");
  std::vector<std::string> paths;
  for (const auto& f : list_wiki_files(root)) {
    paths.push_back(f.path);
    EXPECT_GT(f.mtime, 0);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"Top.md", "UPPER.MD", "a/b/c/Deep.md"}));
}

TEST_F(Wiki, WritesCreateFoldersAndNeverFollowAPlantedLink) {
  ASSERT_TRUE(write_wiki_page(root, "Projects/Plan.md", "# Plan\n"));
  EXPECT_EQ(slurp(root / "Projects" / "Plan.md"), "# Plan\n");
  ASSERT_TRUE(write_wiki_page(root, "Projects/Plan.md", "# Plan v2\n"));
  EXPECT_EQ(slurp(root / "Projects" / "Plan.md"), "# Plan v2\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "Projects")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Plan.md"}) << "no temporary file is left behind";

  // A folder of the page's path that is a link to elsewhere.
  fs::create_directory_symlink(outside.path(), root / "Away");
  auto through_folder = write_wiki_page(root, "Away/Page.md", "x");
  ASSERT_FALSE(through_folder);
  EXPECT_TRUE(through_folder.error().message.starts_with("Could not create the wiki folder: "))
      << through_folder.error().message;
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A link standing at the temporary name the process id alone would give.
  put(outside.path() / "victim", "untouched");
  fs::create_symlink(outside.path() / "victim", root / ("Plan.md.quonvelli-" + std::to_string(::getpid())));
  ASSERT_TRUE(write_wiki_page(root, "Plan.md", "new"));
  EXPECT_EQ(slurp(outside.path() / "victim"), "untouched");
  EXPECT_EQ(slurp(root / "Plan.md"), "new");

  // A link standing at the page itself is replaced, not written through.
  fs::create_symlink(outside.path() / "victim", root / "Over.md");
  ASSERT_TRUE(write_wiki_page(root, "Over.md", "mine"));
  EXPECT_EQ(slurp(outside.path() / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(root / "Over.md"));
}

// Writers of one page in one process each get a temporary file of their own: none of them
// finds another's temporary name taken, and the page ends whole as one of them wrote it.
TEST_F(Wiki, WritersOfOnePageAtOnceAllSucceed) {
  constexpr int kWriters = 8;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mu;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string text = "# Plan\nwritten by " + std::to_string(w) + "\n";
      for (int i = 0; i < kWrites; ++i)
        if (auto written = write_wiki_page(root, "Shared/Plan.md", text); !written) {
          std::lock_guard lock(failure_mu);
          if (failures.fetch_add(1) == 0) first_failure = written.error().message;
        }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  const std::string page = slurp(root / "Shared" / "Plan.md");
  EXPECT_TRUE(page.starts_with("# Plan\nwritten by ") && page.ends_with("\n") && page.size() < 32) << page;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "Shared")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Plan.md"});
}

TEST_F(Wiki, AWikiFolderThatIsALinkIsNeverWrittenThrough) {
  fs::create_directories(dirs.data());
  fs::create_directory_symlink(outside.path(), root);
  auto written = write_wiki_page(root, "Plan.md", "x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("Could not create the wiki folder: ")) << written.error().message;
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(list_wiki_files(root).empty());
}

TEST_F(Wiki, SearchKeepsTheIndexInStepWithTheFiles) {
  auto d = db();
  put(root / "Garden.md", "# Garden plans\nTomatoes and basil along the fence.");
  put(root / "Work" / "Roadmap.md", "The roadmap mentions tomatoes once.");
  put(root / "Cars.md", "Nothing green here.");
  auto hits = search_wiki(d, root, "tomatoes", 8);
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) EXPECT_NE(h.snippet.find("omatoes]"), std::string::npos) << h.snippet;
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM files"), 3);
  EXPECT_EQ(search_wiki(d, root, "garden", 8)->at(0).title, "Garden plans");
  EXPECT_EQ(search_wiki(d, root, "tomatoes", 1)->size(), 1u);

  // One-letter words: no query at all.
  EXPECT_TRUE(search_wiki(d, root, "a b c", 8)->empty());

  fs::remove(root / "Cars.md");
  ASSERT_TRUE(search_wiki(d, root, "green", 8));
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM files WHERE path='Cars.md'"), 0);
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM pages WHERE path='Cars.md'"), 0);

  // Same size, new time: re-indexed.
  put(root / "Garden.md", "# Garden plans\nCucumbers and basil along the fence");
  auto later = fs::last_write_time(root / "Garden.md") + std::chrono::seconds(5);
  fs::last_write_time(root / "Garden.md", later);
  EXPECT_EQ(search_wiki(d, root, "cucumbers", 8)->size(), 1u);
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM pages WHERE path='Garden.md'"), 1);
}

TEST_F(Wiki, ProposalsKeepOnePendingChangePerPage) {
  auto d = db();
  put(root / "Plan.md", "current");
  struct Case {
    std::string name, text;
    std::string want;  // "true", "false" or the refusal
  };
  const std::vector<Case> cases = {
      {"Plan", "   \n\t", "A proposed page must be between 1 byte and 256 KB."},
      {"Plan", std::string(262145, 'x'), "A proposed page must be between 1 byte and 256 KB."},
      {"Plan", "api_key = sk-live-abcdefghijklmnop1234567890", "Secrets and credentials never go into the wiki."},
      {"a:b", "x", "a:b.md is not a usable page name."},
      {"Plan", "current", "false"},
      {"Plan", "proposed", "true"},
      {"Plan.md", "proposed again", "false"},
      {"New page", "fresh", "true"},
  };
  for (const auto& c : cases) {
    auto got = propose_wiki_change(d, root, c.name, "quon", "why", c.text);
    EXPECT_EQ(got ? (*got ? "true" : "false") : got.error().message, c.want) << c.name << ": " << c.text.substr(0, 40);
  }
  EXPECT_EQ(count(d, "SELECT COUNT(*) FROM changes WHERE path='Plan.md' AND state='pending'"), 1);
  auto st = d.prepare("SELECT base_hash, summary, companion FROM changes WHERE path='New page.md'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), wiki_text_hash(""));
  EXPECT_EQ(st->text(2), "quon");
  EXPECT_EQ(count_pending_wiki_changes(), 2);
}

}  // namespace
}  // namespace qv::memory
