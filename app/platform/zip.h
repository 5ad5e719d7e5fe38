#pragma once
// A read-only ZIP archive: entries by exact name, each entry's declared uncompressed size,
// and streamed reads that stop at a caller's limit, so an entry that expands far beyond what
// it declares is never held in memory whole.
//
// Thread safety: one archive is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::platform {

struct ZipEntry {
  std::uint64_t index = 0;
  std::uint64_t declared_size = 0;  // the uncompressed size the archive states
};

enum class ZipRead : std::uint8_t {
  kOk,          // the whole entry, or `max_bytes` of it when it holds more
  kUnopenable,  // the entry's data cannot be opened (unknown method, encrypted, ...)
  kError,       // the data broke off or failed its check while being read
};

class ZipArchive;

// Why an archive did not open: the file itself (with the system's error text), or its
// contents are not a ZIP archive.
struct ZipOpenFailure {
  bool file_unreadable = false;
  std::string system_text;
};

class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  static std::variant<ZipArchive, ZipOpenFailure> open(const std::filesystem::path& path);

  std::uint64_t entry_count() const;
  std::optional<ZipEntry> find(std::string_view name) const;
  // The entry at `index` with its name as stored; none when it cannot be read.
  std::optional<ZipEntry> at(std::uint64_t index, std::string& name) const;
  // Appends at most `max_bytes` of the entry's uncompressed data to `out`; an entry longer
  // than that reads as kOk with exactly `max_bytes` appended.
  ZipRead read(const ZipEntry& entry, std::uint64_t max_bytes, std::string& out) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform
