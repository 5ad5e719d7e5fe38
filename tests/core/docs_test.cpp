// The newcomer's README and the pages of docs/ stay true of the tree: their relative links
// (and the headings they point at) exist, every area folder of app/ has a page and a line in
// the README, and the commands a page names are rows of the front end's command table, called
// from the windows the page says.
//
// A page covers an area when it is docs/<area>.md (with "-" for "_") or one of its headings
// names `app/<area>` (that section is about the area). A page lists commands in a section
// headed "Commands": each of its list items starts with the backticked names of the commands
// it describes, up to the first ": ". Anywhere else a backticked name of a command's shape
// (lower case words joined by "_") is a row of the table or a name the tree's code has, and
// `scripts/call NAME` calls a row. Backticked commands followed by a window list in
// parentheses, "(any window)", "(settings and workspace windows)" or "(workspace, settings)", have exactly those
// windows in their row. A backticked path of the tree (app/, tests/, scripts/, ...) exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string_view>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/core/files.h"
#include "app/core/json.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct DocPage {
  fs::path path;
  std::vector<std::string> lines;  // fenced code blocks blanked
  bool in_docs = false;            // a page of docs/, not the README
};

std::vector<std::string> split_doc_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

DocPage load_doc_page(const fs::path& path) {
  DocPage page{path, {}, false};
  auto text = read_file(path);
  if (!text.ok()) ADD_FAILURE() << "cannot read " << path;
  bool fenced = false;
  for (auto& line : split_doc_lines(text.ok() ? text.value() : std::string())) {
    const auto first = line.find_first_not_of(' ');
    const bool fence = first != std::string::npos && line.compare(first, 3, "```") == 0;
    if (fence) fenced = !fenced;
    page.lines.push_back(fence || fenced ? std::string() : line);
  }
  return page;
}

// The pages a newcomer reads: README.md and docs/*.md.
std::vector<DocPage> all_doc_pages(const fs::path& root) {
  std::vector<DocPage> pages{load_doc_page(root / "README.md")};
  std::vector<fs::path> docs;
  for (const auto& entry : fs::directory_iterator(root / "docs"))
    if (entry.path().extension() == ".md") docs.push_back(entry.path());
  std::sort(docs.begin(), docs.end());
  for (const auto& path : docs) {
    pages.push_back(load_doc_page(path));
    pages.back().in_docs = true;
  }
  return pages;
}

// A line with its inline code spans removed (a link written as code is no link).
std::string without_code_spans(const std::string& line) {
  std::string out;
  bool code = false;
  for (char c : line) {
    if (c == '`') code = !code;
    else if (!code) out += c;
  }
  return out;
}

// The targets of the [text](target) links of a page.
std::vector<std::string> link_targets(const DocPage& page) {
  std::vector<std::string> out;
  for (const auto& raw : page.lines) {
    const std::string line = without_code_spans(raw);
    for (std::size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
      const std::size_t end = line.find(')', at + 2);
      if (end == std::string::npos) break;
      out.push_back(line.substr(at + 2, end - at - 2));
    }
  }
  return out;
}

bool has_scheme(const std::string& target) {
  const auto colon = target.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  return std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](unsigned char c) { return std::isalpha(c) || c == '+' || c == '.' || c == '-'; });
}

// A heading's anchor as the repository host makes it: lower case, punctuation other than
// "-" and "_" dropped, spaces as "-".
std::string heading_anchor(const std::string& heading) {
  std::string out;
  for (unsigned char c : heading) {
    if (c == ' ') out += '-';
    else if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::set<std::string> page_anchors(const DocPage& page) {
  std::set<std::string> out;
  std::map<std::string, int> seen;
  for (const auto& line : page.lines) {
    const auto hashes = line.find_first_not_of('#');
    if (hashes == 0 || hashes == std::string::npos || hashes > 6 || line[hashes] != ' ') continue;
    const std::string anchor = heading_anchor(line.substr(hashes + 1));
    const int n = seen[anchor]++;
    out.insert(n == 0 ? anchor : anchor + "-" + std::to_string(n));
  }
  return out;
}

// What is wrong with one relative link of `page`, or "" when it resolves.
std::string broken_link(const DocPage& page, const std::string& target) {
  const auto hash = target.find('#');
  const std::string file = target.substr(0, hash);
  const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
  const fs::path resolved = file.empty() ? page.path : (page.path.parent_path() / file).lexically_normal();
  if (!fs::exists(resolved)) return "no file " + resolved.string();
  if (anchor.empty()) return "";
  if (resolved.extension() != ".md") return "an anchor into " + resolved.string();
  if (!page_anchors(load_doc_page(resolved)).contains(anchor)) return "no heading #" + anchor + " in " + resolved.string();
  return "";
}

TEST(Docs, EveryRelativeLinkResolves) {
  const fs::path root = test::source_path("");
  std::size_t checked = 0;
  for (const auto& page : all_doc_pages(root)) {
    SCOPED_TRACE(page.path.string());
    for (const auto& target : link_targets(page)) {
      if (has_scheme(target)) continue;
      ++checked;
      EXPECT_EQ(broken_link(page, target), "") << "link (" << target << ")";
    }
  }
  EXPECT_GT(checked, 40u) << "the README links each area's page";
}

TEST(Docs, AnchorsFollowTheHeadingText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IPC wire (`app/ipc`, `app/loopback`)", "ipc-wire-appipc-apploopback"},
      {"Start-up (`app/program`)", "start-up-appprogram"},
      {"What it does not do here", "what-it-does-not-do-here"},
      {"Accounts and sign-ins (`app/providers/accounts`, `responses/`)", "accounts-and-sign-ins-appprovidersaccounts-responses"},
  };
  for (const auto& [heading, anchor] : cases) EXPECT_EQ(heading_anchor(heading), anchor) << heading;
}

// The areas a page's headings name as `app/<area>` (a deeper path names no area).
std::set<std::string> heading_areas(const DocPage& page) {
  std::set<std::string> out;
  for (const auto& line : page.lines) {
    const auto hashes = line.find_first_not_of('#');
    if (hashes == 0 || hashes == std::string::npos || line[hashes] != ' ') continue;
    for (std::size_t at = line.find("`app/"); at != std::string::npos; at = line.find("`app/", at + 1)) {
      const std::size_t end = line.find('`', at + 1);
      if (end == std::string::npos) break;
      std::string area = line.substr(at + 5, end - at - 5);
      if (!area.empty() && area.back() == '/') area.pop_back();
      if (!area.empty() && area.find('/') == std::string::npos) out.insert(area);
    }
  }
  return out;
}

TEST(Docs, EveryAreaHasItsPage) {
  const fs::path root = test::source_path("");
  std::set<std::string> covered;
  for (const auto& page : all_doc_pages(root)) {
    if (!page.in_docs) continue;
    std::string stem = page.path.stem().string();
    std::replace(stem.begin(), stem.end(), '-', '_');
    covered.insert(stem);
    for (const auto& area : heading_areas(page)) covered.insert(area);
  }
  std::size_t areas = 0;
  for (const auto& entry : fs::directory_iterator(root / "app")) {
    if (!entry.is_directory()) continue;
    ++areas;
    const std::string area = entry.path().filename().string();
    EXPECT_TRUE(covered.contains(area)) << "app/" << area << " has no page in docs/ (docs/"
                                        << area << ".md, or a page with a heading that names `app/" << area << "`)";
  }
  EXPECT_GT(areas, 30u);
}

// The README's "Where things are" gives each area of app/ one line, "- `area`: [page](...)".
TEST(Docs, TheReadmeGivesEveryAreaItsLine) {
  const fs::path root = test::source_path("");
  const DocPage readme = load_doc_page(root / "README.md");
  std::set<std::string> listed;
  bool inside = false;
  for (const auto& line : readme.lines) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Where things are";
    if (!inside || line.rfind("- `", 0) != 0) continue;
    const auto end = line.find('`', 3);
    if (end != std::string::npos && line.find("](docs/", end) != std::string::npos) listed.insert(line.substr(3, end - 3));
  }
  for (const auto& entry : fs::directory_iterator(root / "app")) {
    if (!entry.is_directory()) continue;
    const std::string area = entry.path().filename().string();
    EXPECT_TRUE(listed.contains(area)) << "the README's Where things are has no line for `" << area << "`";
  }
}

// The command names listed in a page's "Commands" sections.
std::vector<std::string> listed_commands(const DocPage& page) {
  std::vector<std::string> out;
  std::size_t level = 0;  // of the open Commands heading, 0 when none is open
  for (const auto& line : page.lines) {
    const auto hashes = line.find_first_not_of('#');
    if (hashes != 0 && hashes != std::string::npos && line[hashes] == ' ') {
      if (level != 0 && hashes <= level) level = 0;
      if (line.substr(hashes + 1) == "Commands") level = hashes;
      continue;
    }
    if (level == 0 || line.rfind("- ", 0) != 0) continue;
    const std::string head = line.substr(2, line.find(": ") == std::string::npos ? std::string::npos : line.find(": ") - 2);
    std::size_t names = 0;
    for (std::size_t at = head.find('`'); at != std::string::npos; at = head.find('`', at + 1)) {
      const std::size_t end = head.find('`', at + 1);
      if (end == std::string::npos) break;
      out.push_back(head.substr(at + 1, end - at - 1));
      ++names;
      at = end;
    }
    if (names == 0) out.push_back("(a list item without a command name: " + line + ")");
  }
  return out;
}

TEST(Docs, EveryListedCommandIsARowOfTheCommandTable) {
  const fs::path root = test::source_path("");
  auto text = read_file(root / "app/shell/interface/command_table.json");
  ASSERT_TRUE(text.ok());
  auto table = parse_json(text.value(), "command table");
  ASSERT_TRUE(table.ok());
  std::set<std::string> rows;
  for (const auto& row : table.value()) rows.insert(row.at("name").get<std::string>());
  std::size_t listed = 0;
  for (const auto& page : all_doc_pages(root)) {
    SCOPED_TRACE(page.path.string());
    for (const auto& name : listed_commands(page)) {
      ++listed;
      EXPECT_TRUE(rows.contains(name)) << "`" << name << "` is listed under Commands but is no row of command_table.json";
    }
  }
  EXPECT_GT(listed, 100u);
}

// ---- Commands named in prose and their windows ----

using Rows = std::map<std::string, std::set<std::string>>;  // command -> windows; {"any"} for any

Rows command_rows(const fs::path& root) {
  Rows rows;
  auto text = read_file(root / "app/shell/interface/command_table.json");
  EXPECT_TRUE(text.ok());
  if (!text) return rows;
  auto table = parse_json(text.value(), "command table");
  EXPECT_TRUE(table.ok());
  if (!table) return rows;
  for (const auto& row : table.value()) {
    std::set<std::string> windows;
    if (row.at("windows").is_string()) windows.insert(row.at("windows").get<std::string>());
    else
      for (const auto& w : row.at("windows")) windows.insert(w.get<std::string>());
    rows[row.at("name").get<std::string>()] = std::move(windows);
  }
  return rows;
}

bool command_shaped(const std::string& name) {
  static const std::regex shape("[a-z][a-z0-9]*(_[a-z0-9]+)+");
  return std::regex_match(name, shape);
}

// Every identifier of the tree's code, scripts, build files and tests.
std::set<std::string> tree_names(const fs::path& root) {
  std::set<std::string> names;
  for (const char* top : {"app", "hook", "web", "scripts", "cmake", "bench", "tests", ".ci"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / top, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_directory() && it->path().filename() == "node_modules") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->file_size() > (4u << 20)) continue;
      auto text = read_file(it->path());
      if (!text) continue;
      const std::string& t = text.value();
      for (std::size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (!(std::isalpha(c) || c == '_')) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_')) ++j;
        names.insert(t.substr(i, j - i));
        i = j;
      }
    }
  }
  // A test folder's program: tests/channels builds channels_tests.
  for (const auto& entry : fs::directory_iterator(root / "tests"))
    if (entry.is_directory()) names.insert(entry.path().filename().string() + "_tests");
  return names;
}

// The text of every backticked span of a page outside fenced blocks, with its line number.
std::vector<std::pair<std::size_t, std::string>> code_spans(const DocPage& page) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t n = 0; n < page.lines.size(); ++n) {
    const std::string& line = page.lines[n];
    for (std::size_t at = line.find('`'); at != std::string::npos; at = line.find('`', at + 1)) {
      const std::size_t end = line.find('`', at + 1);
      if (end == std::string::npos) break;
      out.emplace_back(n + 1, line.substr(at + 1, end - at - 1));
      at = end;
    }
  }
  return out;
}

// What is wrong with the command-shaped names of one page, one sentence each.
std::vector<std::string> unknown_command_names(const DocPage& page, const Rows& rows, const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& [line, span] : code_spans(page))
    if (command_shaped(span) && !rows.contains(span) && !names.contains(span))
      out.push_back("line " + std::to_string(line) + ": `" + span + "` is no row of command_table.json and no name in the tree");
  // scripts/call NAME, in code spans and in fenced blocks alike; the options come first.
  auto raw = read_file(page.path);
  const std::string text = raw ? raw.value() : std::string();
  for (std::size_t at = text.find("scripts/call "); at != std::string::npos; at = text.find("scripts/call ", at + 1)) {
    std::size_t from = at + 13;
    std::string name;
    while (true) {
      const std::size_t end = text.find_first_of(" '`\n", from);
      name = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
      if ((name != "--window" && name != "--timeout") || end == std::string::npos || text[end] != ' ') break;
      const std::size_t value_end = text.find(' ', end + 1);
      if (value_end == std::string::npos) break;
      from = value_end + 1;
    }
    if (command_shaped(name) && !rows.contains(name)) out.push_back("`scripts/call " + name + "` calls no row of command_table.json");
  }
  return out;
}

std::string window_label(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word;
}

// The paragraphs and list items of a page, each joined into one line.
std::vector<std::string> page_blocks(const DocPage& page) {
  std::vector<std::string> out;
  std::string block;
  for (const auto& line : page.lines) {
    const auto first = line.find_first_not_of(' ');
    const bool blank = first == std::string::npos;
    const bool item = !blank && (line.compare(first, 2, "- ") == 0 || std::isdigit(static_cast<unsigned char>(line[first])));
    if (blank || item || line.starts_with("#")) {
      if (!block.empty()) out.push_back(block);
      block.clear();
    }
    if (!blank) block += (block.empty() ? "" : " ") + line.substr(first);
  }
  if (!block.empty()) out.push_back(block);
  return out;
}

// The backticked names that end just before `at`, joined by ", ", " and ", ", and ", " or "
// or " / ": "`a`, `b` and `c`" gives a, b, c.
std::vector<std::string> names_ending_at(const std::string& text, std::size_t at) {
  std::vector<std::string> out;
  while (at > 0 && text[at - 1] == '`') {
    const std::size_t open = text.rfind('`', at - 2);
    if (open == std::string::npos) break;
    out.push_back(text.substr(open + 1, at - open - 2));
    at = open;
    bool joined = false;
    for (std::string_view sep : {", and ", ", or ", ", ", " and ", " or ", " / "})
      if (at >= sep.size() && std::string_view(text).substr(at - sep.size(), sep.size()) == sep) {
        at -= sep.size();
        joined = true;
        break;
      }
    if (!joined) break;
  }
  return out;
}

// What is wrong with the window lists of one page: "`a`, `b` (settings and workspace windows)",
// "`c` (workspace, settings)".
std::vector<std::string> wrong_window_lists(const DocPage& page, const Rows& rows, std::size_t& checked) {
  std::vector<std::string> out;
  for (const auto& block : page_blocks(page)) {
    for (std::size_t close = block.find(')'); close != std::string::npos; close = block.find(')', close + 1)) {
      const std::size_t open = block.rfind('(', close);
      if (open == std::string::npos || open < 2 || block[open - 1] != ' ') continue;
      std::string list = block.substr(open + 1, close - open - 1);
      bool listed = false;
      for (std::string_view tail : {" windows only", " window only", " windows", " window"})
        if (list.ends_with(tail)) {
          list.resize(list.size() - tail.size());
          listed = true;
          break;
        }
      std::set<std::string> said;
      bool plain = true;  // only window labels and joining words
      std::string word;
      for (std::size_t i = 0; i <= list.size(); ++i) {
        const char c = i < list.size() ? list[i] : ' ';
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '-') {
          word += c;
          continue;
        }
        if (c != ' ' && c != ',') plain = false;
        if (word.empty()) continue;
        const std::string label = window_label(word);
        word.clear();
        if (label == "the" || label == "and" || label == "or") continue;
        static const std::set<std::string> labels = {"any", "island", "settings", "workspace", "transcript",
                                                     "secure-login", "captions", "upload"};
        if (!labels.contains(label)) plain = false;
        said.insert(label);
      }
      // "(workspace, settings)" is a window list too: every word is a window's label.
      if (!plain || said.empty() || (!listed && said.contains("any"))) continue;
      for (const auto& command : names_ending_at(block, open - 1)) {
        const auto row = rows.find(command);
        if (row == rows.end()) continue;  // not a command: the name check speaks of it
        ++checked;
        if (row->second != said) {
          std::string want;
          for (const auto& w : row->second) want += (want.empty() ? "" : ", ") + w;
          out.push_back("`" + command + "` (" + list + " window...): its row has " + want);
        }
      }
    }
  }
  return out;
}

TEST(Docs, EveryCommandNamedIsARowAndKeepsItsWindows) {
  const fs::path root = test::source_path("");
  const Rows rows = command_rows(root);
  const std::set<std::string> names = tree_names(root);
  std::size_t windows_checked = 0;
  for (const auto& page : all_doc_pages(root)) {
    SCOPED_TRACE(page.path.string());
    for (const auto& fault : unknown_command_names(page, rows, names)) ADD_FAILURE() << fault;
    for (const auto& fault : wrong_window_lists(page, rows, windows_checked)) ADD_FAILURE() << fault;
  }
  EXPECT_GT(windows_checked, 10u);
}

// The checks themselves, on a page made here: a misspelt command in prose, a wrong window list.
TEST(Docs, AMisspeltCommandAndAWrongWindowListAreCaught) {
  const fs::path root = test::source_path("");
  const Rows rows = command_rows(root);
  const std::set<std::string> names = tree_names(root);
  test::TempDir dir;
  const fs::path file = dir.path() / "page.md";
  // The misspelt names are put together here, so that this file does not hold them whole.
  const std::string misspelt = std::string("channel_") + "lsit";
  ASSERT_TRUE(write_file_atomic(file,
                         "# Page\n\n"
                         "Settings lists them with `" + misspelt + "`, and `channel_list` (settings and workspace windows) answers.\n"
                         "`companion_save` (any window) saves, `oauth_login` and `oauth_status` (settings and\n"
                         "workspace windows) sign in, `mcp_statuses` (island, settings) probes, and\n"
                         "`companion_prompt_with_memory` is a function.\n\n"
                         "```sh\nscripts/call --window island chat_" + std::string("sendd") + " '{}'\n```\n")
                  .ok());
  const DocPage page = load_doc_page(file);
  EXPECT_EQ(unknown_command_names(page, rows, names),
            (std::vector<std::string>{"line 3: `" + misspelt + "` is no row of command_table.json and no name in the tree",
                                      "`scripts/call chat_" + std::string("sendd") + "` calls no row of command_table.json"}));
  std::size_t checked = 0;
  EXPECT_EQ(wrong_window_lists(page, rows, checked),
            (std::vector<std::string>{"`companion_save` (any window...): its row has island, settings, workspace",
                                      "`mcp_statuses` (island, settings window...): its row has settings, workspace"}));
  EXPECT_EQ(checked, 5u);
}

// The backticked paths of the tree a page names that do not exist ("app/chat/answer.cpp",
// "app/program/decision_wiring.*"); placeholders such as app/<area> or {id} are no paths.
std::vector<std::string> missing_paths(const DocPage& page, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& [line, span] : code_spans(page)) {
    if (span.find_first_of("<>{} ") != std::string::npos) continue;
    bool tree = false;
    for (std::string_view top : {"app/", "tests/", "scripts/", "hook/", "bench/", "web/", "cmake/", "docs/"})
      if (span.starts_with(top)) tree = true;
    if (!tree) continue;
    std::string path = span;
    while (!path.empty() && path.back() == '/') path.pop_back();
    bool found = false;
    if (path.ends_with(".*") || path.ends_with("*")) {
      const std::string stem = path.substr(0, path.find('*'));
      const fs::path folder = (root / stem).parent_path();
      const std::string prefix = fs::path(stem).filename().string();
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with(prefix)) found = true;
    } else {
      // A path of the page's own area may leave the area's folder out ("web/webchat.cpp" on
      // the channels page), and a pair of files may go without its extension.
      std::vector<fs::path> places{root / path};
      for (const auto& area : heading_areas(page)) places.push_back(root / "app" / area / path);
      if (page.in_docs) places.push_back(root / "app" / page.path.stem().string() / path);
      for (const auto& place : places)
        for (const char* ext : {"", ".h", ".cpp"})
          if (fs::exists(place.string() + ext)) found = true;
    }
    if (!found) out.push_back("line " + std::to_string(line) + ": `" + span + "` is no path of the tree");
  }
  return out;
}

TEST(Docs, EveryPathOfTheTreeAPageNamesExists) {
  const fs::path root = test::source_path("");
  std::size_t pages = 0;
  for (const auto& page : all_doc_pages(root)) {
    SCOPED_TRACE(page.path.string());
    ++pages;
    for (const auto& fault : missing_paths(page, root)) ADD_FAILURE() << fault;
  }
  EXPECT_GT(pages, 30u);
}

// A page's passages, each list item or paragraph with its lines joined by spaces.
std::vector<std::string> passages(const DocPage& page) {
  std::vector<std::string> out;
  bool open = false;
  for (const auto& line : page.lines) {
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#') {
      open = false;
      continue;
    }
    if (!open || line.compare(first, 2, "- ") == 0) out.emplace_back();
    open = true;
    out.back() += (out.back().empty() ? "" : " ") + line.substr(first);
  }
  return out;
}

std::vector<std::string> code_spans_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('`'); at != std::string::npos;) {
    const std::size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at + 1, end - at - 1));
    at = text.find('`', end + 1);
  }
  return out;
}

// Every .cpp and .h of app/, as one text.
const std::string& app_code(const fs::path& root) {
  static const std::string all = [&] {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root / "app"))
      if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h")
        if (auto read = read_file(entry.path())) text += *read;
    return text;
  }();
  return all;
}

// A tool a page says every turn lists is one whose definition the tree writes ("name" set to
// it): an executor's route that no definition offers is never in the list.
TEST(Docs, AToolAPageSaysEveryTurnListsHasADefinition) {
  const fs::path root = test::source_path("");
  const std::string phrase = "in every turn's list";
  std::size_t named = 0;
  for (const auto& page : all_doc_pages(root)) {
    for (const auto& passage : passages(page)) {
      const auto at = passage.find(phrase);
      if (at == std::string::npos) continue;
      for (const auto& name : code_spans_of(passage.substr(0, at))) {
        ++named;
        const bool defined = app_code(root).find("[\"name\"] = \"" + name + "\"") != std::string::npos ||
                             app_code(root).find("{\"name\", \"" + name + "\"}") != std::string::npos;
        EXPECT_TRUE(defined) << page.path.filename().string() << ": `" << name << "` is said to be " << phrase
                             << ", but no tool definition has that name";
      }
    }
  }
  EXPECT_GT(named, 0u);
}

// The thread counts a page gives for the async runtime are those the program starts it with.
TEST(Docs, TheAsyncRuntimesThreadsAreThoseTheProgramStarts) {
  const fs::path root = test::source_path("");
  auto startup = read_file(root / "app/program/startup.cpp");
  ASSERT_TRUE(startup.ok());
  std::smatch started;
  ASSERT_TRUE(std::regex_search(*startup, started, std::regex(R"(AsyncRuntime runtime\((\d+), (\d+)\))")));
  const std::vector<std::string> words = {"no", "one", "two", "three", "four", "five", "six", "seven", "eight"};
  const auto word = [&](const std::string& digits) {
    const auto n = static_cast<std::size_t>(std::stoul(digits));
    return n < words.size() ? words[n] : digits;
  };
  const std::regex said(R"(\((\w+) I/O threads?, an? (\w+)-thread blocking pool\))");
  std::size_t found = 0;
  for (const auto& page : all_doc_pages(root))
    for (const auto& passage : passages(page))
      for (std::sregex_iterator it(passage.begin(), passage.end(), said), end; it != end; ++it) {
        ++found;
        EXPECT_EQ((*it)[1].str(), word(started[1].str())) << page.path.filename().string() << ": " << (*it)[0].str();
        EXPECT_EQ((*it)[2].str(), word(started[2].str())) << page.path.filename().string() << ": " << (*it)[0].str();
      }
  EXPECT_GT(found, 0u);
}

// A system configuration file a page names is one this machine has, or the page says nothing
// installs it: no page may send a reader looking for a file the tree never puts in place.
TEST(Docs, AConfigurationFileAPageNamesIsThereOrSaidToBeInstalledByNothing) {
  const fs::path root = test::source_path("");
  for (const auto& page : all_doc_pages(root))
    for (const auto& passage : passages(page))
      for (const auto& span : code_spans_of(passage)) {
        if (!span.starts_with("/etc/") || span.ends_with("/") || fs::exists(span)) continue;
        EXPECT_NE(passage.find("nothing installs `" + span + "`"), std::string::npos)
            << page.path.filename().string() << " names `" << span << "`, which is not here: " << passage;
      }
}

}  // namespace
}  // namespace qv
