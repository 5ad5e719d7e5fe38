#pragma once
// The `file_read` tool: a text file as numbered lines in windows of at most 2000 lines, or an
// image the model looks at. Every successful whole text read is remembered, which is what
// later lets the writing tools change the file; very large files are streamed and cannot be
// edited in place.
//
// Thread safety: pure apart from the disk and the read memory (its own lock). Blocks: run
// on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/image_signature.h"
#include "app/core/json.h"
#include "app/platform/fenced_files.h"
#include "app/tools/dispatch.h"

namespace qv::coding_tools {

class FileReadMemory;
class WorkingFolders;

inline constexpr std::size_t kReadLines = 2000;
inline constexpr std::size_t kShownLineChars = 2000;
inline constexpr std::size_t kListingBytes = 199999;
inline constexpr std::uintmax_t kWholeReadBytes = 10000000;
inline constexpr std::size_t kStreamBuffer = 8192;
// What a streamed read holds of one line: its shown characters, at most four bytes each;
// the rest is only checked to be text.
inline constexpr std::size_t kHeldLineBytes = kShownLineChars * 4;
// The most a streamed read goes through: a file without line breaks, or one that never ends,
// stops there.
inline constexpr std::uint64_t kStreamedReadBytes = std::uint64_t{1} << 30;
inline constexpr std::uintmax_t kImageBytes = 3750000;

// The listing of a text: a header, "{n}\t{line}\n" per line, and for a partial read the line
// that says where to continue.
std::string render_file_lines(std::string_view display, std::string_view text, std::size_t start,
                              std::optional<std::size_t> end);
// The streamed listing of the opened file `path`, too large to read whole, or {"error": ...}.
tools::ToolResult render_large_file_lines(const platform::FencedItem& file, const std::filesystem::path& path,
                                          std::size_t start, std::optional<std::size_t> end);

bool has_image_extension(const std::filesystem::path& path);
tools::ToolResult read_image_file(const platform::FencedItem& file, const std::filesystem::path& path,
                                  std::uintmax_t size);
tools::ToolResult image_file_result(const std::filesystem::path& path, std::string bytes, std::uintmax_t size);

// One call of the tool for a conversation.
tools::ToolResult run_file_read(const WorkingFolders& folders, FileReadMemory& memory, std::string_view conversation,
                                const OrderedJson& arguments);

}  // namespace qv::coding_tools
