#pragma once
// The `apply_patch` tool: one text that adds, updates, moves and deletes several files. The
// parser turns the text into operations; applying locates every hunk with a tolerant line
// search, plans all changes in memory, asks the person for each, checks that nothing
// changed meanwhile, and only then writes. Anything found before the first write leaves
// every file as it was.
//
// Thread safety: the parser and the search are pure; an apply is one asynchronous step whose
// disk work runs on the blocking pool, holding no lock while an approval waits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/coding_tools/file_edit.h"
#include "app/core/result.h"
#include "app/tools/dispatch.h"

namespace qv::coding_tools {

struct PatchChunk {
  std::optional<std::string> change_context;
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
  bool is_end_of_file = false;
};

struct PatchOperation {
  enum class Kind { add, remove, update };
  Kind kind = Kind::update;
  std::string path;  // as written, trimmed
  std::string content;  // add
  std::vector<PatchChunk> chunks;  // update
  std::optional<std::string> move_to;  // update
};

// The operations in patch order, or the sentence naming what is malformed.
Result<std::vector<PatchOperation>> parse_patch(std::string_view text);

// Where `pattern` sits in `lines` from `start` (only at the very end with `end_of_file`):
// compared as written, then without trailing whitespace, then trimmed and normalised.
std::optional<std::size_t> seek_line_sequence(const std::vector<std::string>& lines,
                                              const std::vector<std::string>& pattern, std::size_t start,
                                              bool end_of_file);

Task<tools::ToolResult> run_apply_patch(const EditServices& services, std::string conversation, OrderedJson arguments);

}  // namespace qv::coding_tools
