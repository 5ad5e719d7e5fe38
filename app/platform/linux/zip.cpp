#include "app/platform/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::platform {

struct ZipArchive::Impl {
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::variant<ZipArchive, ZipOpenFailure> ZipArchive::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ZipOpenFailure{true, std::strerror(errno)};
  // A FIFO or a device would block or never end; only regular files are archives.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return ZipOpenFailure{true, std::strerror(err)};
  }
  int error = 0;
  zip_t* archive = zip_fdopen(fd, 0, &error);  // owns `fd` from here on success
  if (archive == nullptr) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    ZipOpenFailure failure{false, zip_error_strerror(&e)};
    zip_error_fini(&e);
    return failure;
  }
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  return ZipArchive(std::move(impl));
}

std::uint64_t ZipArchive::entry_count() const {
  zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<ZipEntry> ZipArchive::find(std::string_view name) const {
  std::string owned(name);
  zip_int64_t index = zip_name_locate(impl_->archive, owned.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, static_cast<zip_uint64_t>(index), 0, &st) != 0) return std::nullopt;
  ZipEntry entry;
  entry.index = static_cast<std::uint64_t>(index);
  entry.declared_size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  return entry;
}

ZipRead ZipArchive::read(const ZipEntry& entry, std::uint64_t max_bytes, std::string& out) const {
  zip_file_t* file = zip_fopen_index(impl_->archive, entry.index, 0);
  if (file == nullptr) return ZipRead::kUnopenable;
  char buffer[64 * 1024];
  std::uint64_t taken = 0;
  ZipRead status = ZipRead::kOk;
  while (taken < max_bytes) {
    auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes - taken));
    zip_int64_t n = zip_fread(file, buffer, want);
    if (n < 0) {
      status = ZipRead::kError;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    taken += static_cast<std::uint64_t>(n);
  }
  zip_fclose(file);
  return status;
}

}  // namespace qv::platform
