/*
 * Writes, removes and reads files by way of a fence, and keeps a digest of each text a
 * conversation has seen. Each change first obtains a fenced place, then tests whether something
 * exists there, and only then passes that same place to the platform layer. Reading is layered:
 * bytes, then the size limit, then the UTF-8 check, each layer returning the failure of the one
 * below it.
 */
#include "app/coding_tools/file_store.h"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/coding/line_diff.h"
#include "app/core/utf8.h"
#include "app/platform/sha256.h"

namespace qv::coding_tools {

namespace fs = std::filesystem;

namespace {

// Two spellings of one existing file, such as a link and its target, give the same key. A path
// that cannot be resolved, for instance because nothing exists there, is keyed as it was written.
std::string key_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path.native() : canonical.native();
}

Error system_error(int code) { return fail(std::strerror(code)); }

// Counts with the splitter `updated_text` in the patch code also uses, so both agree on what a
// line is.
std::size_t line_count(std::string_view text) { return coding::diff_lines(text).size(); }

}  // namespace


void FileReadMemory::remember(std::string_view conversation, const fs::path& path, std::string_view text) {
  Key key{std::string(conversation), key_path(path)};
  MutexLock lock(mu_);
  // Forgetting is harmless to the files: `check` then answers `kNotRead`, and the conversation has
  // to read again before it may change anything.
  if (digests_.size() >= kReadMemoryLimit) digests_.clear();
  digests_[std::move(key)] = sha256_hex(text);
}

std::optional<std::string> FileReadMemory::check(std::string_view conversation, const fs::path& path,
                                                 std::string_view text) const {
  Key key{std::string(conversation), key_path(path)};
  MutexLock lock(mu_);
  auto found = digests_.find(key);
  if (found == digests_.end()) return std::string(kNotRead);
  if (found->second != sha256_hex(text)) return std::string(kChangedSinceRead);
  return std::nullopt;
}

std::size_t FileReadMemory::size() const {
  MutexLock lock(mu_);
  return digests_.size();
}

std::uint64_t next_temporary_number() {
  // One count of this run's replacements and worktrees, from 1.
  static std::atomic<std::uint64_t> taken{0};
  // `fetch_add` returns the value before the addition, so the first caller gets 1 and two threads
  // never share a number.
  return taken.fetch_add(1) + 1;
}

fs::path next_temporary_path(const fs::path& target) {
  const std::uint64_t n = next_temporary_number();
  // With number 7, `/a/b.txt` gives `/a/.b.txt.quonvelli-7.tmp`. Staying in the target's own
  // folder keeps the later rename within one directory.
  return target.parent_path() / fmt::format(".{}.quonvelli-{}.tmp", lossy_utf8(target.filename().native()), n);
}

namespace {

Error fenced_failure(const platform::FenceError& error) { return fail(error.message); }

Result<platform::FencedPlace> placed(const platform::Fence& fence, const fs::path& target) {
  auto place = fence.place(target);
  if (!place) return fenced_failure(place.error());
  return std::move(*place);
}

}  // namespace

Result<void> replace_file_atomically(const platform::Fence& fence, const fs::path& target, std::string_view text) {
  ASSIGN_OR_RETURN(auto place, placed(fence, target));
  if (!place.existing) return system_error(ENOENT);
  const std::string temporary = next_temporary_path(target).filename().native();
  return platform::replace_fenced_file(place, text, temporary);
}

Result<void> write_new_file(const platform::Fence& fence, const fs::path& target, std::string_view text) {
  ASSIGN_OR_RETURN(auto place, placed(fence, target));
  if (place.existing) return system_error(EEXIST);
  return platform::write_new_fenced_file(place, text);
}

Result<void> remove_file(const platform::Fence& fence, const fs::path& target) {
  ASSIGN_OR_RETURN(auto place, placed(fence, target));
  if (!place.existing) return system_error(ENOENT);
  return platform::remove_fenced_file(place);
}

Result<std::string> read_opened_bytes(const platform::FencedItem& file, const fs::path& path, std::size_t limit) {
  const std::string name = path.filename().string();
  // Tested before the open error, so a folder is reported as not a regular file even when opening
  // it failed too.
  if (!file.meta.regular) return fail(fmt::format("Could not read {}: it is not a regular file.", name));
  if (file.open_error != 0) return fail(fmt::format("Could not read {}: {}.", name, std::strerror(file.open_error)));
  // The extra byte tells a full file from one too long: with a limit of 10, a 10-byte file gives
  // 10 bytes and any longer one gives 11, which `read_opened_file` rejects.
  auto bytes = platform::read_fenced_file(file, limit + 1);
  if (!bytes) return fail(fmt::format("Could not read {}: {}.", name, bytes.error().message));
  return std::move(*bytes);
}

Result<std::string> read_opened_file(const platform::FencedItem& file, const fs::path& path, std::size_t limit) {
  ASSIGN_OR_RETURN(std::string bytes, read_opened_bytes(file, path, limit));
  if (bytes.size() > limit)
    return fail(fmt::format("The file {} is larger than {} bytes.", path.filename().string(), limit));
  return bytes;
}

Result<std::string> read_text_file(const platform::Fence& fence, const fs::path& path) {
  auto file = fence.open(path);
  // A refusal keeps the fence's own wording; other failures are prefixed with the file's name.
  if (!file && file.error().refused) return fenced_failure(file.error());
  if (!file) return fail(fmt::format("Could not read {}: {}.", path.filename().string(), file.error().message));
  return read_opened_text(*file, path);
}

Result<std::string> read_opened_text(const platform::FencedItem& file, const fs::path& path) {
  ASSIGN_OR_RETURN(std::string bytes, read_opened_file(file, path));
  if (!is_valid_utf8(bytes)) return fail("The file is not UTF-8 text.");
  return bytes;
}

std::string diff_preview(std::string_view old_text, std::string_view new_text) {
  const std::size_t before = line_count(old_text);
  const std::size_t after = line_count(new_text);
  // Both sides must be within 1500 lines, so one side of 1501 is enough to give counts.
  if (before <= 1500 && after <= 1500) return cut_chars(coding::unified_diff(old_text, new_text), 20000);
  return fmt::format("{} lines before, {} lines after (exact diff skipped for a large file).", before, after);
}

}  // namespace qv::coding_tools
