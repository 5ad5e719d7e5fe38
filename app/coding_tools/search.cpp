/*
 * Searches a folder tree or a single file, either for lines that match a query or for files whose
 * name or path matches a glob. `search_files` compiles the patterns before the walk starts, so a
 * bad glob or regex is reported without reading a file. The walk goes depth first over an explicit
 * stack, and an entry passes the fence before its metadata or content is used. With a query, files
 * that pass the glob are read line by line; without one they are collected, then sorted at the
 * end. Failures return a JSON error, results plain text.
 */
#include "app/coding_tools/search.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/coding_tools/arguments.h"
#include "app/coding_tools/paths.h"
#include "app/core/utf8.h"

namespace qv::coding_tools {

namespace fs = std::filesystem;

namespace {

tools::ToolResult error_json(std::string message) { return json_result(OrderedJson{{"error", std::move(message)}}); }
tools::ToolResult text_result(std::string text) { return tools::ToolResult{std::move(text), std::nullopt}; }

std::string escape_char(char c) {
  const std::string_view special = R"(\.+*?()|[]{}^$)";
  if (special.find(c) != std::string_view::npos) return std::string("\\") + c;
  return std::string(1, c);
}

bool skipped_dir(std::string_view name) {
  return std::find(kSearchSkippedDirs.begin(), kSearchSkippedDirs.end(), name) != kSearchSkippedDirs.end();
}

// Missing gives 100, and a given number is held within 1 to 500: 0 becomes 1 and 900 becomes 500.
// The result is never 0, which lets the match loop test the limit after adding a line.
std::size_t max_results(const OrderedJson& arguments) {
  auto n = count_argument(arguments, "max_results");
  if (!n) return 100;
  if (*n == 0) return 1;
  return *n > 500 ? 500 : static_cast<std::size_t>(*n);
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\v' ||
                           text.back() == '\f' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

struct Listed {
  std::string path;
  std::int64_t modified_ns = 0;
};

}  // namespace

std::string glob_to_regex(std::string_view glob) {
  std::string g = trim(glob);
  std::replace(g.begin(), g.end(), '\\', '/');
  std::string out = "^";
  // Depth of open braces. A comma or closing brace outside them is literal, while an opening brace
  // left unclosed yields a group RE2 rejects, which the caller reports as an invalid glob.
  int open = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const char c = g[i];
    if (c == '*' && i + 1 < g.size() && g[i + 1] == '*') {
      if (i + 2 < g.size() && g[i + 2] == '/') {
        out += "(?:.*/)?";
        i += 2;
      } else {
        out += ".*";
        i += 1;
      }
    } else if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '{') {
      out += "(?:";
      ++open;
    } else if (c == ',' && open > 0) {
      out += "|";
    } else if (c == '}' && open > 0) {
      out += ")";
      --open;
    } else {
      out += escape_char(c);
    }
  }
  out += "$";
  return out;
}

tools::ToolResult search_files(const OrderedJson& arguments, const platform::Fence& fence) {
  std::optional<std::string> query = text_argument(arguments, "query");
  // An empty query counts as missing, but a query of spaces is kept and searched as written,
  // unlike the glob, which is trimmed.
  if (query && query->empty()) query.reset();
  std::optional<std::string> glob = text_argument(arguments, "glob");
  if (glob) glob = trim(*glob);
  if (glob && glob->empty()) glob.reset();
  if (!query && !glob) return error_json("Give a query to search for, or a glob to list files.");
  const std::size_t limit = max_results(arguments);

  // A search shows what it finds: it may not look inside what a read may not open. Each
  // entry of the walk is opened in its folder's descriptor and judged by the fence there, so
  // it never enters or reads the program's own secrets, also when a name is swapped under it.
  const platform::FenceWant want = query ? platform::FenceWant::read : platform::FenceWant::look;
  auto opened_root = fence.open(fs::path(text_or_empty(arguments, "root")), want);
  // A refusal by the fence keeps its own message; other failures to open the root are reported as
  // a root that does not exist.
  if (!opened_root && opened_root.error().refused) return error_json(opened_root.error().message);
  if (!opened_root) return error_json("root does not exist");
  const fs::path root(opened_root->path);
  const std::string root_text = display_path(root);

  std::unique_ptr<RE2> glob_re;
  bool glob_on_path = false;
  if (glob) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(false);
    glob_re = std::make_unique<RE2>(glob_to_regex(*glob), options);
    if (!glob_re->ok()) return error_json(fmt::format("Invalid glob: {}", glob_re->error()));
    glob_on_path = glob->find_first_of("/\\") != std::string::npos;
  }
  std::unique_ptr<RE2> query_re;
  if (query) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!switch_argument(arguments, "case_insensitive"));
    // Bounds the memory RE2 may use for this pattern to 4 MiB. A pattern whose compiled form does
    // not fit fails the check below and is answered as an invalid regex.
    options.set_max_mem(4194304);
    const std::string pattern = switch_argument(arguments, "regex") ? *query : RE2::QuoteMeta(*query);
    query_re = std::make_unique<RE2>(pattern, options);
    if (!query_re->ok()) return error_json(fmt::format("Invalid regex: {}", query_re->error()));
  }

  // Counts entries that are not folders, whether or not they match, so a narrow glob does not
  // extend the walk.
  std::size_t walked = 0;
  bool limit_reached = false;
  std::vector<std::string> matches;
  std::size_t files_with_matches = 0;
  std::vector<Listed> listed;
  struct Pending {
    std::shared_ptr<const platform::FencedItem> folder;  // null: opened by its path
    std::string name;
    fs::path path;
  };
  // The folders whose descriptors pending entries keep open; past the bound an entry is
  // opened by its whole path (walked and judged by the fence again), so a deep tree holds a
  // bounded number of descriptors.
  std::size_t held = 0;
  const auto hold = [&held](platform::FencedItem opened) {
    ++held;
    return std::shared_ptr<const platform::FencedItem>(new platform::FencedItem(std::move(opened)),
                                                       [&held](const platform::FencedItem* item) {
                                                         --held;
                                                         delete item;
                                                       });
  };
  std::shared_ptr<const platform::FencedItem> root_item = hold(std::move(*opened_root));
  std::vector<Pending> stack;
  stack.push_back({nullptr, std::string(), root});
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    // Tested with an entry already taken from the stack, so a walk that ends exactly at the limit
    // with nothing left is not reported as cut short.
    if (walked >= kSearchWalkLimit) {
      limit_reached = true;
      break;
    }
    std::shared_ptr<const platform::FencedItem> item;
    // The first round uses the root opened above instead of opening it again; the move leaves the
    // pointer null, so later rounds take the other branch.
    if (root_item != nullptr) {
      item = std::move(root_item);
    } else {
      auto opened = next.folder != nullptr ? fence.open_in(*next.folder, next.name, want) : fence.open(next.path, want);
      // Lets go of the parent folder before the child is held. When this was its last pending
      // entry, the parent's descriptor closes here and the count drops.
      next.folder.reset();
      // An entry that cannot be opened, because it is gone or refused, is left out and the walk
      // goes on.
      if (!opened) continue;
      item = hold(std::move(*opened));
    }
    const fs::path& entry = next.path;
    if (item->meta.directory) {
      auto entries = platform::list_fenced_folder(*item);
      if (!entries) continue;
      // The count already includes this folder. Its children share one descriptor, so a folder
      // with a thousand entries adds one to the count, not a thousand.
      const bool keep = held <= kSearchHeldFolders;
      for (auto& e : *entries) {
        if (e.link) continue;
        // Applies to folders met during the walk, not to the root: a search started in "build"
        // itself still runs.
        if (e.folder && skipped_dir(e.name)) continue;
        fs::path child = entry / e.name;
        stack.push_back({keep ? item : nullptr, std::move(e.name), std::move(child)});
      }
      continue;
    }
    ++walked;
    if (glob_re) {
      std::string subject;
      if (glob_on_path) {
        subject = entry == root ? std::string() : lossy_utf8(entry.lexically_relative(root).generic_string());
        std::replace(subject.begin(), subject.end(), '\\', '/');
      } else {
        subject = lossy_utf8(entry.filename().native());
      }
      if (!RE2::FullMatch(subject, *glob_re)) continue;
    }
    // A list names every file that is not a folder, FIFOs and sockets too; a search reads
    // regular files only, since reading a FIFO would wait for a writer.
    if (!query_re) {
      listed.push_back({display_path(entry), item->meta.modified_ns});
      continue;
    }
    if (!item->meta.regular) continue;
    const auto size = item->meta.size;
    if (size > kSearchFileBytes) continue;
    // Asks for one byte over the limit, so a file that grew after its size was taken is recognised
    // as too large instead of being searched in part.
    auto bytes = platform::read_fenced_file(*item, kSearchFileBytes + 1);
    if (!bytes || bytes->size() > kSearchFileBytes) continue;
    // A zero byte within the first 8192 bytes marks the file as binary, and it is skipped.
    if (std::string_view(*bytes).substr(0, 8192).find('\0') != std::string_view::npos) continue;
    const std::string text = lossy_utf8(*bytes);
    const std::string shown = display_path(entry);
    bool any = false;
    std::size_t number = 0;
    std::string_view rest = text;
    bool stop = false;
    // Empty lines count towards the number, but a final newline starts no further line: "a\n\nb\n"
    // has three lines, with "b" as number 3.
    while (!rest.empty() && !stop) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      // A line is reported once however many times the query occurs in it.
      if (!RE2::PartialMatch(line, *query_re)) continue;
      any = true;
      matches.push_back(fmt::format("{}:{}: {}", shown, number, cut_chars(trim_end(line), kSearchLineChars)));
      if (matches.size() >= limit) stop = true;
    }
    if (any) ++files_with_matches;
    if (stop) {
      limit_reached = true;
      break;
    }
  }

  if (query_re) {
    const std::string note =
        limit_reached ? fmt::format(" Results stopped at the limit ({} results or {} files); narrow root, glob or query.",
                                    limit, kSearchWalkLimit)
                      : std::string();
    if (matches.empty())
      return text_result(fmt::format(
          "No matches for {} under {} (searched {} files). This only shows the query did not match within these limits.{}",
          debug_quoted(*query), root_text, walked, note));
    std::string joined;
    for (std::size_t i = 0; i < matches.size(); ++i) joined += (i > 0 ? "\n" : "") + matches[i];
    return text_result(fmt::format("{} matches in {} files.{}\n{}", matches.size(), files_with_matches, note, joined));
  }
  // Listing does not stop at the result limit during the walk, since the newest file may be met
  // last; the cut has to follow the sort. Files with equal times keep the order in which they were
  // visited.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.modified_ns > b.modified_ns; });
  const bool cut = listed.size() > limit;
  if (cut) listed.resize(limit);
  const std::string note =
      cut || limit_reached ? fmt::format(" Results stopped at {} files; narrow root or glob.", limit) : std::string();
  if (listed.empty()) return text_result(fmt::format("No files match under {} (searched {} files).{}", root_text, walked, note));
  std::string joined;
  for (std::size_t i = 0; i < listed.size(); ++i) joined += (i > 0 ? "\n" : "") + listed[i].path;
  return text_result(fmt::format("{} files under {}, newest first.{}\n{}", listed.size(), root_text, note, joined));
}

}  // namespace qv::coding_tools
