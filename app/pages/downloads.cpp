/*
 * Turns a name and content supplied by a page into a new file in the downloads folder.
 * save_download reduces the name to one path part, decodes the content if needed and checks its
 * size before it touches the disk. It then offers write_new one candidate name after another until
 * one is free. Creating the file is itself the test for a free name, so two saves at once cannot
 * end up in the same file.
 */
#include "app/pages/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/core/base64.h"

namespace qv::pages {

namespace {

// Leaves room for the number added later: 200 bytes plus " (999)" make 206, below the 255 that
// common Linux file systems allow.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxDownloadBytes = 50u * 1024u * 1024u;

// Created new, so an existing file (or a link planted under the name) is never written.
Result<bool> write_new(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the check and the creation one step. False means the name is taken and the caller
  // may try another; an error ends the save.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(fmt::format("The file could not be saved: {}.", std::strerror(errno)));
  }
  std::size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from done; empty content skips it
  // and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept because close and unlink can change errno before the sentence is made. The partly
      // written file is removed.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(fmt::format("The file could not be saved: {}.", std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(fmt::format("The file could not be saved: {}.", std::strerror(errno)));
  return true;
}

}  // namespace

std::filesystem::path downloads_folder() {
  if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir != nullptr && dir[0] == '/')
    return std::filesystem::path(dir);
  const char* home = std::getenv("HOME");
  // With HOME unset or empty this becomes /tmp/Downloads.
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/tmp") / "Downloads";
}

Result<std::string> download_file_name(std::string_view name) {
  // Both kinds of slash separate: "a\b/c.txt" gives "c.txt", while "a/" leaves nothing and is
  // refused below.
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  const auto first = out.find_first_not_of(' ');
  out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(' ') - first + 1);
  // If a three-byte character fills bytes 199 to 201, byte 200 is a continuation byte, so the cut
  // moves back to 199 and drops the whole character.
  if (out.size() > kMaxNameBytes) {
    // Cut on a character boundary.
    std::size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  if (out.empty() || out == "." || out == "..") return fail("Give the file a name.");
  return out;
}

Result<std::filesystem::path> save_download(const std::filesystem::path& folder, std::string_view name,
                                            std::string_view content, bool base64) {
  auto file = download_file_name(name);
  if (!file) return std::move(file).error();
  std::string decoded;
  if (base64) {
    auto bytes = base64_decode(content);
    if (!bytes) return fail("The file's content is not valid base64.");
    decoded = std::move(*bytes);
    content = decoded;
  }
  // Measured after decoding, so the limit applies to the file's real size and not to the longer
  // base64 text.
  if (content.size() > kMaxDownloadBytes) return fail("A page can save files of at most 50 MB.");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("The downloads folder could not be made: {}.", ec.message()));
  const std::filesystem::path plain(*file);
  // Only the last extension is split off: "a.tar.gz" becomes "a.tar (2).gz", and ".env", which has
  // none, becomes ".env (2)".
  const std::string stem = plain.stem().string();
  const std::string extension = plain.extension().string();
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? *file : fmt::format("{} ({}){}", stem, n, extension);
    const auto path = folder / candidate;
    auto written = write_new(path, content);
    if (!written) return std::move(written).error();
    if (*written) return path;
  }
  return fail("The file could not be saved: too many files of that name.");
}

}  // namespace qv::pages
