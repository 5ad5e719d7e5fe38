/*
 * Turns text into IPA lines by running espeak-ng as a child process. Phonemes::ensure finds a
 * usable installation or unpacks one under a lock, and its result is what phonemize needs. Request
 * text should go through phoneme_request_text first. phonemize then writes the text to the child's
 * input while OutputReader drains the output on a second thread, waits for the exit and splits the
 * output into lines.
 */
#include "app/speech/phonemes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/core/code_points.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "app/platform/installer.h"
#include "app/platform/process.h"
#include "app/platform/program_search.h"
#include "app/speech/native_runtime.h"

namespace qv::speech {

namespace fs = std::filesystem;

namespace {

#if defined(__aarch64__)
// Names the folder under lib that holds the data. Any target other than 64-bit ARM takes the
// x86-64 name.
constexpr const char* kMultiarch = "aarch64-linux-gnu";
#else
constexpr const char* kMultiarch = "x86_64-linux-gnu";
#endif

constexpr std::uint64_t kAnswerLimitMs = 30'000;

std::string system_text(int err) { return std::strerror(err); }

// Covers 0x00 to 0x1F, and 0x7F to 0x9F. Tab (0x09) and U+0085 count as controls, the space (0x20)
// does not.
bool is_control(std::int32_t c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

// Reads a pipe to its end on a thread of its own, so the child never blocks on a full pipe
// while its input is still being written.
struct OutputReader {
  // The thread fills bytes and error without a lock, so read them only after join().
  std::string bytes;
  int error = 0;
  std::thread thread;

  // The thread keeps this object's address and borrows fd. The object can be neither copied nor
  // moved, and the owner must keep fd open until the join.
  explicit OutputReader(int fd) {
    thread = std::thread([this, fd] {
      char buffer[8192];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          bytes.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        return;
      }
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  // Destroying a joinable std::thread ends the program, so the early returns in phonemize rely on
  // this join.
  ~OutputReader() { join(); }
};

}  // namespace

std::optional<EspeakInstall> find_espeak_install(const fs::path& folder) {
  std::error_code ec;
  EspeakInstall install{folder / "bin" / "espeak-ng", folder / "lib" / kMultiarch / "espeak-ng-data"};
  // Only a program no other account could have put in the folder runs.
  if (!platform::is_trusted_program(install.program) || !fs::is_directory(install.data, ec) ||
      !fs::is_regular_file(install.data / "pt_dict", ec))
    return std::nullopt;
  return install;
}

Result<std::string> phoneme_request_text(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = code_point_at(text, at);
    // A space replaces the control, so "bom\ndia" becomes "bom dia" and not "bomdia". Negative
    // values are not controls and their bytes pass unchanged.
    if (c.value >= 0 && is_control(c.value)) spaced.push_back(' ');
    else spaced.append(text.substr(at, c.size));
    at += c.size;
  }
  std::string cleaned = trim(spaced);
  // The limit counts characters after trimming: 2,000 times "á" is 4,000 bytes and still fits.
  if (cleaned.empty() || utf8_length(cleaned) > kPhonemeTextLimit) return fail("Nothing to read aloud.");
  return cleaned;
}

namespace {

// The system's installer unpacker (an administrative install).
class SystemUnpacker final : public InstallerUnpacker {
 public:
  Result<int> unpack(const fs::path& installer, const fs::path& staging) const override {
    return platform::unpack_installer(installer, staging);
  }
};

}  // namespace

PhonemeSources default_phoneme_sources() {
  PhonemeSources s;
  s.install_folder = local_app_dir() / "espeak-ng" / std::string(kEspeakVersion);
  s.installer_url = fmt::format("https://github.com/espeak-ng/espeak-ng/releases/download/{}/espeak-ng.msi", kEspeakVersion);
  // Not pinned: without a digest the installer is never downloaded, and the system's
  // espeak-ng package is what runs.
  s.installer_sha256 = "";
  s.unpacker = std::make_shared<SystemUnpacker>();
  return s;
}

Phonemes::Phonemes(PhonemeSources sources, Clock clock) : sources_(std::move(sources)), clock_(std::move(clock)) {}

Result<EspeakInstall> Phonemes::ensure() {
  // Held through download and unpacking, so a second caller waits and then finds the first one's
  // installation in the lookup below.
  std::lock_guard hold(install_mu_);
  const fs::path& install = sources_.install_folder;
  if (auto found = find_espeak_install(install)) return *found;
  if (auto found = find_espeak_install(sources_.system_root)) return *found;

  // Installer, staging folder and final folder are siblings here, which keeps the later rename
  // within one directory.
  const fs::path parent = install.parent_path();
  if (parent.empty()) return fail("The phoneme folder has no parent.");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  const fs::path installer = parent / fmt::format("espeak-ng-{}.msi", kEspeakVersion);
  if (auto r = download_verified(sources_.installer_url, installer, sources_.installer_sha256, kEspeakInstallerLimit,
                                 sources_.options);
      !r)
    return std::move(r).error();

  const fs::path staging = parent / fmt::format("{}.partial", kEspeakVersion);
  // Clears what an interrupted run left, so old files cannot mix with the new ones.
  fs::remove_all(staging, ec);
  if (ec) return fail(ec.message());
  fs::create_directories(staging, ec);
  if (ec) return fail(ec.message());
  auto unpacked = sources_.unpacker ? sources_.unpacker->unpack(installer, staging) : Result<int>(fail("no unpacker"));
  if (!unpacked) {
    fs::remove_all(staging, ec);
    return fail(fmt::format("Could not unpack espeak-ng: {}", unpacked.error().message));
  }
  // Staging must pass the same lookup as a finished installation before the old folder is touched.
  if (*unpacked != 0 || !find_espeak_install(staging)) {
    fs::remove_all(staging, ec);
    return fail("Could not unpack espeak-ng for the Portuguese voice.");
  }
  // An administrative install leaves a copy of the package at the top; it is not needed.
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    std::string ext = to_lower(entry.path().extension().string());
    std::error_code ignored;
    if (ext == ".msi") fs::remove(entry.path(), ignored);
  }
  // A directory cannot be renamed onto one that has contents, so the old folder goes first.
  fs::remove_all(install, ec);
  if (ec) return fail(ec.message());
  fs::rename(staging, install, ec);
  if (ec) return fail(ec.message());
  fs::remove(installer, ec);
  // Looked up again because the paths must point into the final folder, not staging.
  if (auto found = find_espeak_install(install)) return *found;
  return fail("espeak-ng is missing after unpacking.");
}

Result<std::vector<std::string>> Phonemes::phonemize(const EspeakInstall& install, std::string_view text) const {
  // espeak-ng expects the folder that contains espeak-ng-data, for example
  // /usr/lib/x86_64-linux-gnu.
  const fs::path data_parent = install.data.has_parent_path() ? install.data.parent_path() : install.data;
  platform::SpawnOptions options;
  // The text is not among the arguments but goes through the input pipe, so a text starting with a
  // dash is not taken for an option.
  options.argv = {install.program.string(), "--path=" + data_parent.string(), "-q", "-v", "pt-br", "--ipa", "--tie=^"};
  options.in = platform::Stdio::pipe;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::null;
  auto spawned = platform::spawn_process(options);
  if (!spawned) {
    std::string reason = spawned.error().message;
    // The platform words it "Could not start {program}: {reason}"; keep only the reason.
    if (auto colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    return fail(fmt::format("Could not start espeak-ng: {}", reason));
  }
  auto child = std::move(*spawned);
  platform::UniqueFd out = std::move(child->stdout_pipe());
  // Declared after out, so it is destroyed, and joined, before the descriptor closes.
  OutputReader reader(out.get());
  {
    // Closing this pipe at the end of the block tells the child that the text is complete;
    // otherwise it would go on waiting for more.
    platform::UniqueFd in = std::move(child->stdin_pipe());
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(in.get(), text.data() + written, text.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 sets no errno, so EIO stands in. The value is saved before the reset, which
      // may change errno.
      const int err = n < 0 ? errno : EIO;
      child.reset();  // kills the child, so the reader sees the end of its output
      return fail(system_text(err));
    }
  }
  const std::uint64_t start = clock_.now_ms();
  std::optional<platform::ExitStatus> status;
  for (;;) {
    status = child->try_wait();
    if (status) break;
    if (clock_.now_ms() - start > kAnswerLimitMs) {
      // Ending the child closes its output, which lets the reader's destructor finish its join.
      child->kill();
      child.reset();
      return fail("espeak-ng stopped answering.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child has exited, but its last output may still be in the pipe; the join waits for it.
  reader.join();
  if (reader.error != 0) return fail(system_text(reader.error));
  if (!status->success()) return fail("espeak-ng could not read this text.");

  std::vector<std::string> lines;
  const std::string output = lossy_utf8(reader.bytes);
  std::size_t from = 0;
  // For "a\nb\n" the starts are 0, 2 and 4. The last one gives an empty line, which is dropped.
  while (from <= output.size()) {
    std::size_t end = output.find('\n', from);
    if (end == std::string::npos) end = output.size();
    std::string line = trim(std::string_view(output).substr(from, end - from));
    if (!line.empty()) lines.push_back(std::move(line));
    from = end + 1;
  }
  return lines;
}

}  // namespace qv::speech
