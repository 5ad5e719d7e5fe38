/*
 * Applies a patch that may touch several files, in four steps: parse the text, plan every change,
 * ask for approval, then write. Planning reads the files and works out the new texts without
 * writing, so a bad hunk or a forbidden path stops the whole patch early. The plan also records
 * what each file held and where its path led. Since approval can take time, both are compared
 * again for all changes before the first write.
 */
#include "app/coding_tools/patch.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/coding/line_diff.h"
#include "app/coding_tools/arguments.h"
#include "app/coding_tools/file_store.h"
#include "app/coding_tools/paths.h"
#include "app/coding_tools/text_replace.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::coding_tools {

namespace fs = std::filesystem;

namespace {

// The four headers end in a space, so what follows the prefix is the path. `kEndOfFile` has no
// argument and is compared as a whole line.
constexpr std::string_view kAdd = "*** Add File: ";
constexpr std::string_view kDelete = "*** Delete File: ";
constexpr std::string_view kUpdate = "*** Update File: ";
constexpr std::string_view kMove = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";

// Gives at least one line even for an empty text, which `parse_patch` relies on when it calls
// `front`. Trimming first lets blank lines surround the patch, and carriage returns at a line's
// end are dropped so that `\r\n` patches parse alike.
std::vector<std::string> patch_lines(std::string_view text) {
  std::vector<std::string> out;
  const std::string trimmed = trim(text);
  std::string_view rest = trimmed;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                           text.back() == '\v' || text.back() == '\f'))
    text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// One index walks the lines, and each header's branch consumes its own body, leaving `i` on the
// next header. Nothing touches the disk here.
Result<std::vector<PatchOperation>> parse_patch(std::string_view text) {
  const std::vector<std::string> lines = patch_lines(text);
  if (trim(lines.front()) != "*** Begin Patch") return fail("The patch must start with `*** Begin Patch`.");
  if (lines.size() < 2 || trim(lines.back()) != "*** End Patch") return fail("The patch must end with `*** End Patch`.");
  if (lines.size() == 2) return fail("The patch changes no files.");
  // Index of `*** End Patch`; the loops stop before it, so the end marker is never taken for
  // content.
  const std::size_t last = lines.size() - 1;
  std::vector<PatchOperation> ops;
  std::size_t i = 1;
  while (i < last) {
    const std::string& line = lines[i];
    if (line.starts_with(kAdd)) {
      PatchOperation op;
      op.kind = PatchOperation::Kind::add;
      op.path = trim(std::string_view(line).substr(kAdd.size()));
      // Any line beginning with `*** ` ends the body. A header with no `+` lines adds an empty
      // file.
      for (++i; i < last && !lines[i].starts_with("*** "); ++i) {
        if (!lines[i].starts_with("+"))
          return fail(fmt::format("Every line of an added file starts with +; found {}.", debug_quoted(lines[i])));
        // Only the marker goes: `+  x` becomes `  x` and a newline, so an added file with content
        // ends in a newline.
        op.content += lines[i].substr(1);
        op.content += "\n";
      }
      ops.push_back(std::move(op));
    } else if (line.starts_with(kDelete)) {
      PatchOperation op;
      op.kind = PatchOperation::Kind::remove;
      op.path = trim(std::string_view(line).substr(kDelete.size()));
      ops.push_back(std::move(op));
      ++i;
    } else if (line.starts_with(kUpdate)) {
      PatchOperation op;
      op.kind = PatchOperation::Kind::update;
      op.path = trim(std::string_view(line).substr(kUpdate.size()));
      ++i;
      // A move counts only directly below its update header. Further down it ends the hunks and is
      // then rejected as an unexpected header.
      if (i < last && lines[i].starts_with(kMove)) {
        op.move_to = trim(std::string_view(lines[i]).substr(kMove.size()));
        ++i;
      }
      for (; i < last; ++i) {
        const std::string& hunk = lines[i];
        if (hunk.starts_with("*** ") && hunk != kEndOfFile) break;
        if (hunk.size() >= 2 && hunk.starts_with("@@")) {
          PatchChunk chunk;
          std::string context = trim(std::string_view(hunk).substr(2));
          // `@@ void f()` starts a chunk to be sought after the line `void f()`, while a bare `@@`
          // only separates chunks.
          if (!context.empty()) chunk.change_context = std::move(context);
          op.chunks.push_back(std::move(chunk));
          continue;
        }
        if (hunk == kEndOfFile) {
          if (!op.chunks.empty()) op.chunks.back().is_end_of_file = true;
          continue;
        }
        // Lines before any `@@` belong to a chunk opened here, so a patch with a single hunk may
        // leave the marker out.
        if (op.chunks.empty()) op.chunks.emplace_back();
        PatchChunk& chunk = op.chunks.back();
        // A wholly empty line stands for a blank context line, the same as a line holding one
        // space.
        if (hunk.empty()) {
          chunk.old_lines.emplace_back();
          chunk.new_lines.emplace_back();
        } else if (hunk[0] == ' ') {
          chunk.old_lines.push_back(hunk.substr(1));
          chunk.new_lines.push_back(hunk.substr(1));
        } else if (hunk[0] == '-') {
          chunk.old_lines.push_back(hunk.substr(1));
        } else if (hunk[0] == '+') {
          chunk.new_lines.push_back(hunk.substr(1));
        } else {
          return fail(fmt::format("A hunk line starts with a space, - or +; found {}.", debug_quoted(hunk)));
        }
      }
      // Chunks without lines change nothing and go. An update may end up with no chunks only if it
      // moves the file, which is a plain rename.
      std::erase_if(op.chunks, [](const PatchChunk& c) { return c.old_lines.empty() && c.new_lines.empty(); });
      if (op.chunks.empty() && !op.move_to) return fail(fmt::format("`*** Update File: {}` has no changes.", op.path));
      ops.push_back(std::move(op));
    } else if (trim(line).empty()) {
      ++i;
    } else {
      return fail(fmt::format("Expected a file header such as `*** Update File: <path>`; found {}.", debug_quoted(line)));
    }
  }
  if (ops.empty()) return fail("The patch changes no files.");
  return ops;
}

// Makes up to three passes, each looser than the last: exact, then ignoring blanks at line ends,
// then trimmed on both sides with typography normalized. A whole pass ends before the next begins,
// so an exact match further down wins over a loose one nearby. Within a pass the first match is
// returned.
std::optional<std::size_t> seek_line_sequence(const std::vector<std::string>& lines,
                                              const std::vector<std::string>& pattern, std::size_t start,
                                              bool end_of_file) {
  // A chunk that only adds lines has nothing to find: it goes in at `start`, or after the last
  // line when it is marked as the end of the file.
  if (pattern.empty()) return end_of_file || start > lines.size() ? lines.size() : start;
  if (pattern.size() > lines.size()) return std::nullopt;
  // The check above keeps this subtraction from wrapping. With 10 lines and a pattern of 3, `last`
  // is 7; for an end-of-file chunk 7 is the only place tried.
  const std::size_t last = lines.size() - pattern.size();
  std::size_t first = end_of_file ? last : start;
  if (first > last) return std::nullopt;
  using Map = std::string (*)(std::string_view);
  const Map passes[] = {
      [](std::string_view s) { return std::string(s); },
      [](std::string_view s) { return trim_end(s); },
      [](std::string_view s) { return normalize_typography(trim(s)); },
  };
  for (Map map : passes) {
    std::vector<std::string> wanted;
    for (const auto& p : pattern) wanted.push_back(map(p));
    for (std::size_t at = first; at <= last; ++at) {
      bool same = true;
      for (std::size_t k = 0; k < wanted.size() && same; ++k) same = map(lines[at + k]) == wanted[k];
      if (same) return at;
    }
  }
  return std::nullopt;
}

namespace {

// The optional fields tell the kinds apart. An added file has only `new_text`; an update has
// `expected` and `new_text`; a deletion has `expected` and `remove`; a move has `new_text`,
// `remove` and `remove_expected`.
struct PlannedChange {
  fs::path target;
  std::string display;
  std::string lands;  // where the fence placed the target, links on the way followed
  // The text the target held while planning. Without it the target must not exist yet, and
  // `write_all` creates it instead of replacing it.
  std::optional<std::string> expected;
  std::optional<std::string> new_text;
  std::optional<fs::path> remove;
  std::string remove_display;
  std::string remove_lands;
  std::optional<std::string> remove_expected;
};

struct Located {
  fs::path path;
  std::string display;
  std::string lands;
};

// Leaves `lands` empty; `place_change` fills it in once the fence has placed the path.
Located locate(const WorkingFolders& folders, std::string_view conversation, std::string_view written) {
  fs::path path = resolve_tool_path(folders.get(conversation), written);
  return {path, display_path(path)};
}

// Looks at the link itself, so a link pointing nowhere still counts as taken. An error counts as
// free here, but `write_new_file` makes its own test for an existing file.
bool path_taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Applies the chunks in order to a list of lines and joins them again. All chunks must match, or
// no text is returned.
Result<std::string> updated_text(const std::string& text, const PatchOperation& op, const std::string& display) {
  // One separator serves the whole result, so lines inserted from the patch take on the file's own
  // style.
  const std::string sep = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  for (auto line : coding::diff_lines(text)) lines.emplace_back(line);
  std::size_t position = 0;
  for (const PatchChunk& chunk : op.chunks) {
    if (chunk.change_context)
      if (auto at = seek_line_sequence(lines, {*chunk.change_context}, position, false)) position = *at + 1;
    auto at = seek_line_sequence(lines, chunk.old_lines, position, chunk.is_end_of_file);
    if (!at) {
      std::string expected;
      // Names the first old line that is not blank, since a blank one would not help to find the
      // hunk.
      for (const auto& old : chunk.old_lines)
        if (!trim(old).empty()) {
          expected = trim(old);
          break;
        }
      return fail(fmt::format(
          "A hunk for {} does not match the file (it expected {}). Read the file and send the patch again. Nothing "
          "was written.",
          display, debug_quoted(expected)));
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*at),
                lines.begin() + static_cast<std::ptrdiff_t>(*at + chunk.old_lines.size()));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*at), chunk.new_lines.begin(), chunk.new_lines.end());
    // Continues after the inserted lines: a match at 5 with three new lines gives 8. Hunks should
    // therefore follow the order of the file.
    position = *at + chunk.new_lines.size();
  }
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += sep;
    out += lines[k];
  }
  // Keeps the file's ending as it was: `a\nb` stays without a final newline. A file that was empty
  // gains one.
  if (!lines.empty() && (text.empty() || text.ends_with("\n"))) out += sep;
  return out;
}

// The path is tested as written, as displayed and as resolved, because each form can reveal a
// forbidden place the others hide.
bool refused_path(const platform::Fence& fence, std::string_view written, const Located& at) {
  return is_disallowed_path(written) || is_disallowed_path(at.display) || is_disallowed_resolved_path(at.path) ||
         fence.refuses(at.path);
}

// Where the change lands, which the card then shows: links on the way lead elsewhere than
// the name written.
Result<void> place_change(const platform::Fence& fence, Located& at) {
  auto place = fence.place(at.path);
  // A link the system would not follow is refused at once; what else fails is met where
  // the write is made.
  if (!place && place.error().code == EACCES) return fail(fmt::format("{}: {}", at.display, place.error().message));
  if (!place) return ok();
  at.lands = place->path;
  at.display = display_path(at.lands);
  return ok();
}

Result<std::vector<PlannedChange>> plan(const WorkingFolders& folders, std::string_view conversation,
                                        const std::vector<PatchOperation>& ops) {
  std::vector<PlannedChange> changes;
  const platform::Fence fence = program_fence(folders);
  for (const PatchOperation& op : ops) {
    Located at = locate(folders, conversation, op.path);
    if (refused_path(fence, op.path, at)) return fail(fmt::format("{}: path is not allowed", at.display));
    RETURN_IF_ERROR(place_change(fence, at));
    // Needed a second time because `place_change` may have replaced the display name with the
    // place the links lead to.
    if (is_disallowed_path(at.display)) return fail(fmt::format("{}: path is not allowed", at.display));
    PlannedChange change;
    change.target = at.path;
    change.display = at.display;
    change.lands = at.lands;
    switch (op.kind) {
      case PatchOperation::Kind::update: {
        auto text = read_text_file(fence, at.path);
        if (!text) return fail(fmt::format("{}: {}", at.display, text.error().message));
        auto updated = updated_text(*text, op, at.display);
        if (!updated) return std::move(updated).error();
        // The complete new text is examined, so a matching passage blocks the update even if the
        // patch did not add it.
        if (auto rule = find_dangerous_pattern(*updated)) return fail(fmt::format("blocked: {}", *rule));
        change.new_text = std::move(*updated);
        if (!op.move_to) {
          change.expected = std::move(*text);
          break;
        }
        Located to = locate(folders, conversation, *op.move_to);
        if (is_disallowed_path(to.display) || is_disallowed_resolved_path(to.path) || fence.refuses(to.path))
          return fail(fmt::format("{}: path is not allowed", to.display));
        RETURN_IF_ERROR(place_change(fence, to));
        if (is_disallowed_path(to.display)) return fail(fmt::format("{}: path is not allowed", to.display));
        if (path_taken(to.path)) return fail(fmt::format("{} already exists.", to.display));
        // From here the target is the destination, and the old path becomes the one to remove.
        // `expected` stays empty so that the destination is written as a new file, while the old
        // text goes to `remove_expected`.
        change.target = to.path;
        change.display = to.display;
        change.lands = to.lands;
        change.remove = at.path;
        change.remove_display = at.display;
        change.remove_lands = at.lands;
        change.remove_expected = std::move(*text);
        break;
      }
      case PatchOperation::Kind::remove: {
        auto text = read_text_file(fence, at.path);
        if (!text) return fail(fmt::format("{}: {}", at.display, text.error().message));
        // The target stays the file to be deleted, so the comparison of `expected` before writing
        // covers deletions as well.
        change.expected = std::move(*text);
        change.remove = at.path;
        change.remove_display = at.display;
        change.remove_lands = at.lands;
        break;
      }
      case PatchOperation::Kind::add:
        if (path_taken(at.path)) return fail(fmt::format("{} already exists; update it instead of adding it.", at.display));
        if (auto rule = find_dangerous_pattern(op.content)) return fail(fmt::format("blocked: {}", *rule));
        change.new_text = op.content;
        break;
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

struct ApprovalItem {
  std::string kind;
  std::string display;
  OrderedJson detail;
};

// A move needs two approvals: an edit that shows the old file's whole text going, and a write that
// shows the new text at its destination. Every other change needs one, and a deletion counts as an
// edit because it has `expected`.
std::vector<ApprovalItem> approval_items(const PlannedChange& c, const std::string& diff) {
  constexpr std::size_t kCut = 10000;
  std::vector<ApprovalItem> items;
  if (c.remove && c.remove_expected) {
    OrderedJson away = OrderedJson::object();
    away["file_path"] = c.remove_display;
    away["move_to"] = c.display;
    away["diff"] = cut_chars(diff_preview(*c.remove_expected, ""), kCut);
    items.push_back({"Edit", c.remove_display, std::move(away)});
    OrderedJson here = OrderedJson::object();
    here["file_path"] = c.display;
    here["move_from"] = c.remove_display;
    here["diff"] = cut_chars(diff, kCut);
    items.push_back({"Write", c.display, std::move(here)});
    return items;
  }
  OrderedJson detail = OrderedJson::object();
  detail["file_path"] = c.display;
  detail["diff"] = cut_chars(diff, kCut);
  items.push_back({c.expected ? "Edit" : "Write", c.display, std::move(detail)});
  return items;
}

OrderedJson error_value(std::string message) { return OrderedJson{{"error", std::move(message)}}; }

bool lands_as_planned(const platform::Fence& fence, const fs::path& path, const std::string& lands) {
  // Planning recorded no place for this path, so there is nothing to compare; the write itself
  // asks the fence again.
  if (lands.empty()) return true;
  auto place = fence.place(path);
  return place && place->path == lands;
}

bool still_as_planned(const platform::Fence& fence, const PlannedChange& c) {
  // Each change lands where its card said, or nothing is written.
  if (!lands_as_planned(fence, c.target, c.lands)) return false;
  if (c.remove && !lands_as_planned(fence, *c.remove, c.remove_lands)) return false;
  if (c.expected) {
    auto again = read_text_file(fence, c.target);
    if (!again || *again != *c.expected) return false;
  }
  if (c.remove_expected) {
    auto again = read_text_file(fence, *c.remove);
    if (!again || *again != *c.remove_expected) return false;
  }
  return true;
}

// Checks every change before writing any, so a file altered during approval leaves the whole patch
// unapplied. Once writing has begun there is no rollback: a failure stops the loop, and earlier
// files keep their new texts.
OrderedJson write_all(const EditServices& s, std::string_view conversation, const std::vector<PlannedChange>& changes,
                      const OrderedJson& listed) {
  const platform::Fence fence = program_fence(*s.folders);
  for (const PlannedChange& c : changes)
    if (!still_as_planned(fence, c)) return error_value(fmt::format("{} changed during approval. No file was changed.", c.display));
  for (const PlannedChange& c : changes) {
    Result<void> done = ok();
    if (c.new_text)
      done = c.expected ? replace_file_atomically(fence, c.target, *c.new_text) : write_new_file(fence, c.target, *c.new_text);
    // The old file goes only after the new one is written, so a failed write during a move leaves
    // the source in place.
    if (done && c.remove) done = remove_file(fence, *c.remove);
    if (!done) {
      OrderedJson out = error_value(
          fmt::format("{}: {}. Files before it in the patch were changed.", c.display, done.error().message));
      out["changed"] = listed;
      return out;
    }
    // Lets the conversation change the file again without rereading it. Done after the write, when
    // the path exists and can be resolved to its canonical key.
    if (c.new_text) s.memory->remember(conversation, c.target, *c.new_text);
  }
  s.log->line(fmt::format("ui  apply_patch: {} files", changes.size()));
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  // `front` is valid because `parse_patch` refuses a patch without operations and `plan` gives one
  // change for each.
  out["path"] = changes.front().display;
  out["files"] = changes.size();
  std::string joined;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += listed[i]["diff"].get<std::string>();
  }
  out["diff"] = std::move(joined);
  return out;
}

// The caller adds its own full stop, so `Denied.` must not become `Denied..` in the message.
std::string without_final_stop(std::string reason) {
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

}  // namespace

// Only the planning and the writing run on the blocking side; approvals are awaited in between,
// one by one.
Task<tools::ToolResult> run_apply_patch(const EditServices& services, std::string conversation, OrderedJson arguments) {
  auto ops = parse_patch(text_or_empty(arguments, "patch"));
  if (!ops) co_return json_result(error_value(ops.error().message));
  // A file on a hung mount may never answer: a stop or the exit leaves the work behind, so it
  // holds its own copies.
  auto planning = [folders = services.folders, conversation, changes = *ops] { return plan(*folders, conversation, changes); };
  auto planned = co_await run_abandonable_on(services.runtime, std::move(planning));
  if (!planned) co_return json_result(error_value(planned.error().message));
  OrderedJson listed = OrderedJson::array();
  for (const PlannedChange& change : *planned) {
    // For a move `expected` is empty, so this diff shows the complete new text as added. For a
    // deletion the new text is empty and every line shows as removed.
    const std::string diff = diff_preview(change.expected.value_or(std::string()), change.new_text.value_or(std::string()));
    for (ApprovalItem& item : approval_items(change, diff)) {
      // One refusal ends the whole patch, including changes already approved, as nothing has been
      // written yet.
      std::optional<std::string> refusal = co_await services.approve(item.kind, std::move(item.detail));
      if (refusal)
        co_return json_result(error_value(
            fmt::format("{}: {}. No file was changed.", item.display, without_final_stop(std::move(*refusal)))));
    }
    OrderedJson entry = OrderedJson::object();
    entry["path"] = change.display;
    entry["diff"] = diff;
    listed.push_back(std::move(entry));
  }
  auto writing = [services, conversation, changes = *planned, listed] { return write_all(services, conversation, changes, listed); };
  OrderedJson out = co_await run_abandonable_on(services.runtime, std::move(writing));
  co_return json_result(out);
}

}  // namespace qv::coding_tools
