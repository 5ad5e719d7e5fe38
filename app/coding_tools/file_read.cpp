#include "app/coding_tools/file_read.h"

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/coding/line_diff.h"
#include "app/coding_tools/arguments.h"
#include "app/coding_tools/file_store.h"
#include "app/coding_tools/paths.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::coding_tools {

namespace fs = std::filesystem;

namespace {

tools::ToolResult error_json(std::string message) { return json_result(OrderedJson{{"error", std::move(message)}}); }

std::string too_large_image(std::uintmax_t size) {
  return fmt::format(
      "This image is {:.1f} MB; images up to {:.1f} MB can be viewed. Make a smaller copy with the terminal first, "
      "then read that.",
      static_cast<double>(size) / 1000000.0, static_cast<double>(kImageBytes) / 1000000.0);
}

// The last line a read of `start` takes: at most 2000 lines, an end before the start giving one.
std::size_t last_wanted(std::size_t start, std::optional<std::size_t> end, std::size_t available) {
  std::size_t last = available;
  if (end && *end < last) last = *end;
  if (last > start + kReadLines - 1) last = start + kReadLines - 1;
  if (last < start) last = start;
  return last;
}

}  // namespace

std::string render_file_lines(std::string_view display, std::string_view text, std::size_t start,
                              std::optional<std::size_t> end) {
  if (text.empty()) return fmt::format("{} is empty.", display);
  if (start == 0) start = 1;
  const auto lines = coding::diff_lines(text);
  const std::size_t n = lines.size();
  if (start > n) return fmt::format("{} has {} lines; start_line {} is past the end.", display, n, start);
  const std::size_t last = last_wanted(start, end, n);
  std::string listing;
  std::size_t shown = start;
  for (std::size_t i = start; i <= last; ++i) {
    std::string_view line = lines[i - 1];
    if (utf8_length(line) <= kShownLineChars)
      listing += fmt::format("{}\t{}\n", i, line);
    else
      listing += fmt::format("{}\t{}… [line cut at {} characters]\n", i, cut_chars(line, kShownLineChars),
                             kShownLineChars);
    shown = i;
    if (listing.size() > kListingBytes) break;
  }
  std::string out = shown == n && start == 1 ? fmt::format("{} ({} lines)\n", display, n)
                                             : fmt::format("{} (lines {}-{} of {})\n", display, start, shown, n);
  out += listing;
  if (shown < n) out += fmt::format("[{} more lines; continue with start_line={}]\n", n - shown, shown + 1);
  return out;
}

namespace {

// Whether bytes given piece by piece are UTF-8 text, a character split between pieces
// included; the same rules as `is_valid_utf8`.
class Utf8Stream {
 public:
  void feed(std::string_view bytes) {
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (bad_) return;
      if (need_ > 0) {
        if (c < low_ || c > high_) bad_ = true;
        low_ = 0x80;
        high_ = 0xBF;
        --need_;
        continue;
      }
      if (c < 0x80) continue;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) low_ = 0xA0;
        if (c == 0xED) high_ = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) low_ = 0x90;
        if (c == 0xF4) high_ = 0x8F;
      } else {
        bad_ = true;
      }
    }
  }
  // Whether everything fed so far is text, ending on a whole character.
  bool whole() const { return !bad_ && need_ == 0; }
  // Whether it is text but for a character not given whole yet.
  bool whole_but_tail() const { return !bad_; }

 private:
  int need_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
  bool bad_ = false;
};

}  // namespace

tools::ToolResult render_large_file_lines(const platform::FencedItem& file, const fs::path& path, std::size_t start,
                                          std::optional<std::size_t> end) {
  if (start == 0) start = 1;
  if (!file.readable) return error_json("The file could not be opened.");
  std::size_t last = start + kReadLines - 1;
  if (end && *end < last) last = *end < start ? start : *end;
  std::string listing;
  // What is held of the line being read: its first bytes only, so a line of any length (a
  // file without line breaks) costs no more memory than a shown one.
  std::string line;
  bool line_cut = false;
  Utf8Stream text;
  char buffer[kStreamBuffer];
  std::size_t held = 0;
  std::size_t at = 0;
  std::uint64_t taken = 0;
  bool ended = false;
  bool stopped = false;
  const auto keep = [&](const char* begin, std::size_t length) {
    text.feed({begin, length});
    const std::size_t room = kHeldLineBytes - line.size();
    if (length > room) line_cut = true;
    line.append(begin, std::min(length, room));
  };
  // The next line without its "\n" (and a "\r" before it); false at the end or on a failure.
  auto next_line = [&]() -> std::optional<bool> {
    line.clear();
    line_cut = false;
    text = Utf8Stream();
    bool any = false;
    for (;;) {
      if (at == held) {
        if (ended) return any ? std::optional<bool>(true) : std::optional<bool>(false);
        if (taken >= kStreamedReadBytes) {
          stopped = true;
          ended = true;
          continue;
        }
        const long n = platform::read_some(file.fd.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) {
          ended = true;
          continue;
        }
        held = static_cast<std::size_t>(n);
        taken += held;
        at = 0;
      }
      const char* begin = buffer + at;
      const void* found = std::memchr(begin, '\n', held - at);
      if (found == nullptr) {
        keep(begin, held - at);
        any = true;
        at = held;
        continue;
      }
      const std::size_t length = static_cast<const char*>(found) - begin;
      keep(begin, length);
      at += length + 1;
      return true;
    }
  };
  for (std::size_t number = 1; number <= last; ++number) {
    const std::optional<bool> got = next_line();
    if (!got) return error_json("The file is not UTF-8 text.");
    if (!*got) break;
    if (!line_cut && !line.empty() && line.back() == '\r') line.pop_back();
    if (!text.whole()) {
      // A line cut where the read stopped is judged as far as it was read.
      if (!stopped || !text.whole_but_tail()) return error_json("The file is not UTF-8 text.");
      while (!line.empty() && !is_valid_utf8(line)) line.pop_back();
    }
    if (number < start) continue;
    listing += fmt::format("{}\t{}\n", number, cut_chars(line, kShownLineChars));
    if (listing.size() > kListingBytes) break;
  }
  if (stopped) listing += fmt::format("[The read stopped after {} bytes.]\n", kStreamedReadBytes);
  return tools::ToolResult{
      fmt::format("{} (large file, lines from {}; too large to edit in place)\n{}", display_path(path), start, listing),
      std::nullopt};
}

bool has_image_extension(const fs::path& path) {
  std::string ext = ascii_lower(lossy_utf8(path.extension().native()));
  if (ext.starts_with(".")) ext.erase(0, 1);
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

tools::ToolResult read_image_file(const platform::FencedItem& file, const fs::path& path, std::uintmax_t size) {
  if (size > kImageBytes) return error_json(too_large_image(size));
  // The size is what the file said when opened: the read holds to the limit whatever comes.
  auto bytes = read_opened_bytes(file, path, kImageBytes);
  if (!bytes) return error_json(bytes.error().message);
  if (bytes->size() > kImageBytes) return error_json(too_large_image(bytes->size()));
  return image_file_result(path, std::move(*bytes), size);
}

tools::ToolResult image_file_result(const fs::path& path, std::string bytes, std::uintmax_t size) {
  auto mime = sniff_image_mime(bytes);
  if (!mime) return error_json("This file has an image name but is not a PNG, JPEG, GIF or WebP image.");
  if (size > kImageBytes) return error_json(too_large_image(size));
  OrderedJson out = OrderedJson::object();
  out["image"] = display_path(path);
  out["type"] = *mime;
  out["bytes"] = size;
  out["note"] = "The image is attached to this result: look at it directly.";
  return tools::ToolResult{out.dump(), std::move(bytes)};
}

tools::ToolResult run_file_read(const WorkingFolders& folders, FileReadMemory& memory, std::string_view conversation,
                                const OrderedJson& arguments) {
  const std::string given = text_or_empty(arguments, "path");
  const fs::path path = resolve_tool_path(folders.get(conversation), given);
  // Any file may be read but the program's own secrets, which would reach the model; what
  // is judged is what was opened, and it is read through that descriptor.
  auto opened = program_fence(folders).open(path);
  if (!opened) return error_json(opened.error().message);
  const platform::FencedItem& file = *opened;
  if (file.meta.directory) return error_json("This path is a directory. Use file_search with a glob to list its files.");
  if (!file.meta.regular) return error_json(std::make_error_code(std::errc::not_supported).message());
  const std::uintmax_t size = file.meta.size;
  std::size_t start = static_cast<std::size_t>(count_argument(arguments, "start_line").value_or(1));
  if (start == 0) start = 1;
  std::optional<std::size_t> end;
  if (auto e = count_argument(arguments, "end_line")) end = static_cast<std::size_t>(*e);
  if (has_image_extension(path)) return read_image_file(file, path, size);
  if (size > kWholeReadBytes) return render_large_file_lines(file, path, start, end);
  // The size is what the file said when opened; one that goes on past the whole read's
  // limit is streamed from its start instead.
  auto bytes = read_opened_bytes(file, path, kWholeReadBytes);
  if (!bytes) return error_json(bytes.error().message);
  if (bytes->size() > kWholeReadBytes) {
    if (!platform::rewind_fenced_file(file)) return error_json("The file could not be opened.");
    return render_large_file_lines(file, path, start, end);
  }
  if (!is_valid_utf8(*bytes)) {
    if (sniff_image_mime(*bytes)) return image_file_result(path, std::move(*bytes), size);
    return error_json("The file is not UTF-8 text.");
  }
  memory.remember(conversation, path, *bytes);
  return tools::ToolResult{render_file_lines(display_path(path), *bytes, start, end), std::nullopt};
}

}  // namespace qv::coding_tools
