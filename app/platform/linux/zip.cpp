/*
 * Reads ZIP archives through libzip, which is loaded at run time into a table of function
 * pointers. Opening checks the file, fetches the table and hands the descriptor to libzip; the
 * resulting archive owns the handle. `find` and `at` turn a name or an index into an entry, and
 * `read` unpacks that entry up to a limit set by the caller.
 */
#include "app/platform/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

// libzip, loaded by the first archive opened: only reading documents needs it.
constexpr const char* kZipLibrary = "libzip.so.4";

// The types come from the libzip header, so a call with wrong arguments does not compile.
struct ZipApi {
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_fdopen) fdopen = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_name_locate) name_locate = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
};

Result<ZipApi> load_zip() {
  auto lib = SharedLibrary::open(kZipLibrary);
  if (!lib) return std::move(lib).error();
  ZipApi api;
  Symbols need(*lib);
  need("zip_discard", api.discard);
  need("zip_fdopen", api.fdopen);
  need("zip_error_init_with_code", api.error_init_with_code);
  need("zip_error_strerror", api.error_strerror);
  need("zip_error_fini", api.error_fini);
  need("zip_get_num_entries", api.get_num_entries);
  need("zip_name_locate", api.name_locate);
  need("zip_stat_init", api.stat_init);
  need("zip_stat_index", api.stat_index);
  need("zip_fopen_index", api.fopen_index);
  need("zip_fread", api.fread);
  need("zip_fclose", api.fclose);
  // One missing function fails the whole load, so whoever gets a table can call all of it without
  // null checks.
  if (need.absent() != nullptr) return fail(std::string("it has no ") + need.absent());
  return api;
}

// The loaded table, or why it is missing (the reason is kept for every later call).
const Result<ZipApi>& zip_api() {
  static std::once_flag once;
  static Result<ZipApi> loaded;
  // Threads arriving during the first load wait for it. A failed load is not tried again.
  std::call_once(once, [] { loaded = load_zip(); });
  return loaded;
}

}  // namespace

struct ZipArchive::Impl {
  // Borrowed from the static table in `zip_api`, not owned.
  const ZipApi* api = nullptr;
  zip_t* archive = nullptr;
  ~Impl() {
    // Discarding closes the archive without writing anything back to the file.
    if (archive != nullptr) api->discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from archive has no `Impl`, and the methods do not check for that: it may only be
// assigned to or destroyed.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::variant<ZipArchive, ZipOpenFailure> ZipArchive::open(const std::filesystem::path& path) {
  // Without `O_NONBLOCK` the open itself would wait on a FIFO that has no writer, before the type
  // check below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The flag is true when the file or the library could not be had, and false when libzip turned
  // the contents down.
  if (fd < 0) return ZipOpenFailure{true, std::strerror(errno)};
  // A FIFO or a device would block or never end; only regular files are archives.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return ZipOpenFailure{true, std::strerror(err)};
  }
  // Asked for only after the file has passed, so a wrong path does not load the library.
  const auto& api = zip_api();
  if (!api) {
    ::close(fd);
    return ZipOpenFailure{true, "the ZIP library " + std::string(kZipLibrary) + " could not be loaded (" +
                                    api.error().message + "); install the libzip4 package"};
  }
  int error = 0;
  zip_t* archive = api->fdopen(fd, 0, &error);  // owns `fd` from here on success
  // On failure libzip has not taken the descriptor, so it is closed here.
  if (archive == nullptr) {
    ::close(fd);
    zip_error_t e;
    api->error_init_with_code(&e, error);
    // The text belongs to `e`, so the failure is built before `error_fini` releases it.
    ZipOpenFailure failure{false, api->error_strerror(&e)};
    api->error_fini(&e);
    return failure;
  }
  auto impl = std::make_unique<Impl>();
  impl->api = &*api;
  impl->archive = archive;
  return ZipArchive(std::move(impl));
}

std::uint64_t ZipArchive::entry_count() const {
  zip_int64_t n = impl_->api->get_num_entries(impl_->archive, 0);
  // libzip answers -1 on an error, which would turn into a huge count if cast directly.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<ZipEntry> ZipArchive::find(std::string_view name) const {
  // A string_view need not end in a zero byte, which `name_locate` relies on.
  std::string owned(name);
  zip_int64_t index = impl_->api->name_locate(impl_->archive, owned.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  impl_->api->stat_init(&st);
  if (impl_->api->stat_index(impl_->archive, static_cast<zip_uint64_t>(index), 0, &st) != 0) return std::nullopt;
  ZipEntry entry;
  entry.index = static_cast<std::uint64_t>(index);
  // The size is what the archive claims, or 0 if it claims none, so 0 does not prove an empty
  // entry. `read` does not look at it.
  entry.declared_size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  return entry;
}

// `name` is written only on success. It gets the raw bytes stored in the archive, in whatever
// encoding they are.
std::optional<ZipEntry> ZipArchive::at(std::uint64_t index, std::string& name) const {
  zip_stat_t st;
  impl_->api->stat_init(&st);
  if (impl_->api->stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
      st.name == nullptr)
    return std::nullopt;
  name = st.name;
  ZipEntry entry;
  entry.index = index;
  entry.declared_size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  return entry;
}

// Appends to `out` without clearing it, and bytes read before an error stay there. `kOk` with
// `max_bytes` taken does not tell whether the entry had more.
ZipRead ZipArchive::read(const ZipEntry& entry, std::uint64_t max_bytes, std::string& out) const {
  zip_file_t* file = impl_->api->fopen_index(impl_->archive, entry.index, 0);
  if (file == nullptr) return ZipRead::kUnopenable;
  char buffer[64 * 1024];
  std::uint64_t taken = 0;
  ZipRead status = ZipRead::kOk;
  while (taken < max_bytes) {
    // The last piece is cut to what the limit leaves: for 100000 bytes the requests are 65536 and,
    // after a full read, 34464.
    auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes - taken));
    zip_int64_t n = impl_->api->fread(file, buffer, want);
    if (n < 0) {
      status = ZipRead::kError;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    taken += static_cast<std::uint64_t>(n);
  }
  impl_->api->fclose(file);
  return status;
}

}  // namespace qv::platform
