/*
 * Brings a set of native libraries from a pinned archive onto the disk and into the process.
 * `ensure_native_runtime` reuses an unpacked runtime whose record matches the build's digest;
 * otherwise it has `download_verified` fetch the archive, unpacks it into a staging folder and
 * renames that into place. `load_runtime_libraries` then opens the libraries, and
 * `resolve_entry_point` looks up their functions. The staging names are fixed, so two preparations
 * in one folder would overwrite each other: nothing here takes `runtime_prepare_lock`, the caller
 * must hold it.
 */
#include "app/speech/native_runtime.h"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "app/core/paths.h"
#include "app/http/blocking.h"
#include "app/platform/files.h"
#include "app/platform/sha256_stream.h"
#include "app/platform/zip.h"

namespace qv::speech {

namespace {

namespace fs = std::filesystem;

// The digest of the archive a runtime was unpacked from, kept beside its libraries.
constexpr const char* kArchiveRecord = ".archive-sha256";

// Digests are compared as text, so upper-case letters are refused rather than left to mismatch
// later. An empty text, which means that none is pinned, fails on its length.
bool is_pinned_digest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("Could not open {}.", path.filename().string()));
  platform::Sha256Stream sha;
  char buf[8'192];
  while (in) {
    in.read(buf, sizeof buf);
    // The last block is usually short and ends the stream, yet its bytes count: a 10,000-byte file
    // arrives as 8,192 and then 1,808.
    if (in.gcount() > 0) sha.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  }
  // The ordinary end of the file sets eof and fail but not bad, so this catches read errors only.
  if (in.bad()) return fail(fmt::format("Could not read {}.", path.filename().string()));
  return sha.hex();
}

// The first line without its newline. A missing file gives an empty text, which is why the caller
// checks that the build's digest is a pinned one before comparing.
std::string read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

bool vulkan_available() {
  // Tried once per process, by loading the library and closing it again; a loader installed later
  // is noticed after a restart.
  static const bool available = [] {
    auto lib = platform::SharedLibrary::open_absolute(std::string(kVulkanLoader));
    if (!lib) return false;
    lib->close();
    return true;
  }();
  return available;
}

NativeRuntimeBuild native_runtime_build(bool vulkan) {
  NativeRuntimeBuild b;
  b.name = vulkan ? "vulkan" : "cpu";
  // The stem names both the archive and the top folder inside it, so `main_library` is a path
  // relative to the unpacked runtime.
  const std::string stem = fmt::format("nemo-speech-{}-linux-x86_64-{}", kNativeRuntimeVersion, b.name);
  b.archive = stem + ".zip";
  b.url = fmt::format("https://github.com/NVIDIA/NeMo-Speech.cpp/releases/download/v{}/{}", kNativeRuntimeVersion, b.archive);
  // No Linux archive of this version is published with a digest we can pin: the download
  // refuses to run rather than trust unchecked code.
  b.sha256 = "";
  // Bare file names in load order; they are looked for beside the main library.
  b.dependencies = vulkan ? std::vector<std::string>{"libggml-base.so", "libggml-cpu.so", "libggml-vulkan.so",
                                                     "libggml.so", "libnemo_speech_asr.so"}
                          : std::vector<std::string>{"libggml-base.so", "libggml-cpu.so", "libggml.so",
                                                     "libnemo_speech_asr.so"};
  b.main_library = stem + "/lib/libnemo_speech_asr_c.so";
  return b;
}

fs::path diarization_dir() { return local_app_dir() / "diarization"; }

std::mutex& runtime_prepare_lock() {
  // One mutex for the whole process. It is not recursive: code that holds it must not call
  // anything that locks it again.
  static std::mutex mu;
  return mu;
}

Result<void> download_verified(const std::string& url, const fs::path& destination, std::string_view sha256,
                               std::uint64_t limit, const http::HttpClientOptions& options) {
  if (!is_pinned_digest(sha256))
    return fail(fmt::format("No SHA-256 digest is pinned for {}, so it is not downloaded.", destination.filename().string()));
  std::error_code ec;
  // A file that already has the right digest is kept without any network use; one with another
  // digest is deleted and fetched again.
  if (fs::exists(destination, ec)) {
    auto digest = file_digest(destination);
    if (!digest) return std::move(digest).error();
    if (*digest == sha256) return ok();
    if (!fs::remove(destination, ec)) return fail(ec.message());
  }
  http::HttpClientOptions client_options = options;
  client_options.user_agent.clear();
  http::BlockingHttpClient client(std::move(client_options));
  fs::path staging = destination;
  // "x.zip" is staged as "x.partial" in the same folder, so the final rename stays within one file
  // system. Destinations that differ only in their extension would share a staging file.
  staging.replace_extension("partial");
  std::FILE* file = nullptr;
  platform::Sha256Stream sha;
  std::uint64_t total = 0;
  std::optional<std::string> failure;
  http::BlockingGet get;
  get.url = url;
  get.total_timeout = std::chrono::seconds(600);
  get.on_head = [&](const http::HttpResponseHead& head) {
    // Refused before the staging file is opened, so an error page is never written to disk.
    if (head.status >= 400 && head.status <= 599) {
      failure = fmt::format("The download answered HTTP {}.", head.status);
      return false;
    }
    file = std::fopen(staging.c_str(), "wb");
    if (!file) failure = fmt::format("Could not write {}.", staging.filename().string());
    return file != nullptr;
  };
  get.on_body = [&](std::string_view piece) {
    // Counted before the piece is hashed or written. With a limit of 100, pieces of 60 and 40
    // pass, while 60 and 41 stop the transfer.
    total += piece.size();
    if (total > limit) {
      failure = "The diarization download exceeded its expected size.";
      return false;
    }
    sha.update(piece);
    if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
      failure = fmt::format("Could not write {}.", staging.filename().string());
      return false;
    }
    return true;
  };
  http::HttpResult result = client.get(get);
  // Closes the staging file if it is still open and deletes it, so a failed download leaves
  // nothing behind under the staging name.
  auto clean = [&](std::string text) -> Result<void> {
    if (file) std::fclose(file);
    fs::remove(staging, ec);
    return fail(std::move(text));
  };
  // Checked before `result`, because the callback that stopped the transfer knows the precise
  // reason.
  if (failure) return clean(*failure);
  if (!result) return clean(result.error().message);
  if (!file) {  // an empty answer: the staging file is still made, so the digest judges it
    file = std::fopen(staging.c_str(), "wb");
    if (!file) return clean(fmt::format("Could not write {}.", staging.filename().string()));
  }
  // Flushed before the rename, so the final name does not appear ahead of the data on the disk.
  const bool flushed = platform::flush_to_disk(file);
  std::fclose(file);
  // Cleared so that `clean` does not close it a second time on the failures below.
  file = nullptr;
  if (!flushed) return clean(fmt::format("Could not write {}.", staging.filename().string()));
  if (sha.hex() != sha256) return clean("The diarization download failed its SHA-256 verification.");
  fs::rename(staging, destination, ec);
  if (ec) return clean(ec.message());
  return ok();
}

// Turns an entry name into a relative path that stays below the folder it is joined to, or
// nullopt. Both slashes separate parts: "a/../b.so" becomes "b.so", while "a/../../b.so" is
// refused because its second ".." finds `depth` at 0. A name that comes to nothing, such as
// "a/..", is refused too.
std::optional<fs::path> safe_archive_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive, "C:x"
  fs::path out;
  int depth = 0;
  std::size_t start = 0;
  // Runs one step past the end so that the last part, which has no separator after it, is handled
  // as well.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    std::string_view part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
      out = out.parent_path();
      continue;
    }
    if (part.find(':') != std::string_view::npos) return std::nullopt;
    out /= std::string(part);
    ++depth;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<fs::path> ensure_native_runtime(const fs::path& folder, const NativeRuntimeBuild& build,
                                       const http::HttpClientOptions& options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const fs::path runtime = folder / "runtime";
  // Trusted only when it came from this build's pinned archive: a runtime of an earlier pin,
  // or of the other build, is unpacked again.
  if (fs::exists(runtime / build.main_library, ec) && is_pinned_digest(build.sha256) &&
      read_small(runtime / kArchiveRecord) == build.sha256)
    return runtime / build.main_library;

  const fs::path archive = folder / build.archive;
  if (auto r = download_verified(build.url, archive, build.sha256, kNativeRuntimeArchiveLimit, options); !r)
    return std::move(r).error();
  const fs::path staging = folder / "runtime.partial";
  // Clears what an interrupted or failed unpacking left; the error returns below leave the staging
  // folder as it is.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail(ec.message());

  auto opened = platform::ZipArchive::open(archive);
  if (auto* failure = std::get_if<platform::ZipOpenFailure>(&opened)) return fail(failure->system_text);
  auto& zip = std::get<platform::ZipArchive>(opened);
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    std::string name;
    auto entry = zip.at(i, name);
    if (!entry) return fail("The native runtime archive could not be read.");
    auto relative = safe_archive_path(name);
    if (!relative) return fail("Unsafe native runtime archive path.");
    const fs::path target = staging / *relative;
    if (name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(target, ec);
      if (ec) return fail(ec.message());
      continue;
    }
    // An archive may list a file without an entry for its folder.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    std::string contents;
    if (zip.read(*entry, kNativeRuntimeArchiveLimit * 4, contents) != platform::ZipRead::kOk)
      return fail("The native runtime archive could not be read.");
    // Always a plain file: a link entry's target becomes its contents, never a link.
    fs::remove(target, ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) return fail(fmt::format("Could not write {}.", relative->string()));
  }
  // Checked while the previous runtime is still in place, so an archive without the library does
  // not cost the old one.
  if (!fs::is_regular_file(staging / build.main_library, ec))
    return fail("The verified native runtime contains no diarization library.");
  {
    // Written after the last entry and inside the staging folder, so the record and the libraries
    // move into place in one rename.
    std::ofstream record(staging / kArchiveRecord, std::ios::trunc);
    record << build.sha256 << "\n";
    if (!record) return fail("Could not record the native runtime's archive.");
  }
  // A rename cannot replace a folder that has contents, so the old runtime goes first. If the
  // program stops between the two steps, the next call finds no runtime and unpacks the kept
  // archive again.
  fs::remove_all(runtime, ec);
  fs::rename(staging, runtime, ec);
  if (ec) return fail(ec.message());
  return runtime / build.main_library;
}

Result<LoadedRuntime> load_runtime_libraries(const fs::path& main_library, const NativeRuntimeBuild& build,
                                             std::string_view no_folder_text) {
  const fs::path dir = main_library.parent_path();
  if (dir.empty()) return fail(std::string(no_folder_text));
  LoadedRuntime loaded;
  auto unload = [&] {
    for (auto& lib : loaded.libraries) lib.close();
    loaded.libraries.clear();
  };
  std::vector<fs::path> paths;
  for (const auto& dep : build.dependencies) paths.push_back(dir / dep);
  // The main library comes last, after everything it needs, and so is the last element of
  // `libraries`: index 4 in the CPU build, 5 in the Vulkan one.
  paths.push_back(main_library);
  for (const auto& path : paths) {
    auto lib = platform::SharedLibrary::open_absolute(fs::absolute(path).string());
    if (!lib) {
      // A partly loaded set is never returned: the libraries opened so far are closed before the
      // error goes out.
      unload();
      return fail(fmt::format("Could not load NeMo-Speech.cpp {}: {}", path.filename().string(), lib.error().message));
    }
    loaded.libraries.push_back(*lib);
  }
  return loaded;
}

// The pointer is untyped, so the caller must cast it to the function's exact signature, and it is
// valid only while the library stays loaded.
Result<void*> resolve_entry_point(const platform::SharedLibrary& library, const char* name) {
  void* fn = library.symbol(name);
  if (!fn) return fail("dlsym failed");
  return fn;
}

}  // namespace qv::speech
