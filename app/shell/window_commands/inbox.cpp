/*
 * Turns dropped paths and pasted Base64 into private copies in one folder, and lists, previews,
 * resolves and copies them out again. Both ingest routes check the window and the input first,
 * then make the folder, reserve a name, write through the descriptor that reservation returned,
 * and prune old copies last. The reading side goes the other way: a path from a window is resolved
 * against the folder before it is opened. No state is held between calls, so the folder on disk is
 * the sole record, and exclusive creation is what keeps concurrent ingests apart.
 */
#include "app/shell/window_commands/inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"

namespace qv::shell::window_commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAttachRefusal = "Only the island and the workspace can attach a file.";
constexpr std::string_view kNotAvailable = "Not available here.";
constexpr std::string_view kNotInInbox = "That file is no longer in the inbox.";

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// Whole milliseconds since the epoch; 12 s and 345,678,901 ns give 12,345. A time before 1970
// becomes 0, because casting a negative second count to unsigned would make it look far in the
// future.
std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
}

// Creates the local folder and the inbox inside it.
Result<void> make_inbox(const fs::path& dir) {
  // Only a failure to create the folders is reported. The results of the two privacy calls that
  // follow are dropped, so they cannot stop an ingest.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  // What lands in the inbox is the person's own material: the folder and its files stay private.
  (void)create_private_dirs(dir.parent_path());
  (void)create_private_dirs(dir);
  return ok();
}

// A write may take fewer bytes than asked, so the view shrinks by what was accepted until nothing
// is left. An interrupted call is repeated, not reported. Empty input succeeds without a write.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Copies from the current offset to end of file in 64 KiB pieces. A read of 0 is the one
// successful way out; an error can leave part of the data in `to`, so callers decide what happens
// to the target.
Result<void> copy_fd(int from, int to) {
  std::string buffer(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return ok();
    if (auto w = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w;
  }
}

// Opens a regular file for reading without ever blocking on a FIFO or a device.
Result<platform::UniqueFd> open_regular(const fs::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once, and O_NOFOLLOW makes a symbolic link in the
  // last component fail. The type is then checked on the descriptor, not the path, so the file
  // tested is the file read. Blocking mode is restored for the reads that follow.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotInInbox));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Compares the part before the first dot, with ASCII letters upper-cased, so "com1.tar.gz" is
// tested as "COM1" and matches while "COM10" does not.
bool is_windows_device_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == reserved) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// One UTF-8 character at `i` (an invalid byte counts as one character).
std::size_t char_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the expected length, for example 0xC3 gives 2 and 0xE2 gives 3. A sequence
  // cut off by the end of the text, or lacking a continuation byte, falls back to 1 so that
  // callers still move forward.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// `n` must come from char_len for the same position, which guarantees that the bytes read here
// exist. For C3 A9 the result is (0x03 << 6) | 0x29 = 0xE9.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Stem and extension of a name the way a path splits them: ".env" is all stem.
std::pair<std::string, std::string> stem_and_extension(std::string_view name) {
  fs::path p{std::string(name)};
  std::string stem = p.stem().string();
  std::string ext = p.extension().string();
  return {stem, ext};
}

}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

// Worked out anew on each call; make_inbox is what creates it.
fs::path inbox_dir() { return local_app_dir() / "inbox"; }

std::string clean_paste_name(std::string_view name) {
  // Both separators count, so a Windows path pasted as a name also loses its folders:
  // "C:\tmp\a?.txt" becomes "a?.txt" here and "a_.txt" after the loop.
  auto slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);

  std::string cleaned;
  std::size_t chars = 0;
  // The limit counts characters, not bytes, and `i` moves by whole characters, so the cut at 200
  // never splits one.
  for (std::size_t i = 0; i < last.size() && chars < kMaxPasteNameChars; ++chars) {
    std::size_t n = char_len(last, i);
    // A lone byte of 0x80 or above is invalid UTF-8. It is mapped to U+FFFD here and written out
    // as that character's three bytes below, so it does not reach the file name raw.
    char32_t c = n == 1 && static_cast<unsigned char>(last[i]) >= 0x80 ? 0xFFFD : decode_at(last, i, n);
    bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
               c == '?' || c == '|';
    if (bad) cleaned += '_';
    else if (c == 0xFFFD && n == 1) cleaned += "\xEF\xBF\xBD";
    else cleaned.append(last.substr(i, n));
    i += n;
  }

  // Trimming comes after the replacement loop, when the name holds whole characters that can be
  // decoded from the front. Leading Unicode white space goes, then trailing dots and spaces in any
  // mix: " a.txt. ." ends as "a.txt".
  std::size_t start = 0;
  while (start < cleaned.size()) {
    std::size_t n = char_len(cleaned, start);
    if (!is_white_space(decode_at(cleaned, start, n))) break;
    start += n;
  }
  cleaned.erase(0, start);
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();

  if (cleaned.empty() || cleaned.find_first_not_of('.') == std::string::npos) return "pasted file";
  // The prefix changes the stem, so "nul.txt" is stored as "_nul.txt" and no longer matches a
  // device name.
  if (is_windows_device_stem(cleaned)) return "_" + cleaned;
  return cleaned;
}

Result<ReservedFile> reserve_inbox_file(const fs::path& dir, std::string_view wanted, std::string_view numbered_from) {
  auto try_create = [](const fs::path& p) {
    // O_EXCL makes the check for a free name and its creation one step, and mode 0600 keeps the
    // file to its owner from the start.
    return platform::UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  };
  fs::path first = dir / std::string(wanted);
  platform::UniqueFd fd = try_create(first);
  if (fd) return ReservedFile{first, std::move(fd)};
  // Only a taken name leads on to numbering. Other errors, such as a full disk or a denied folder,
  // would recur for each candidate, so they end the search at once.
  if (errno != EEXIST) return fail(os_error_text(errno));
  auto [stem, ext] = stem_and_extension(numbered_from);
  // Numbering starts at 2 because the plain name counts as the first: "report.pdf" is followed by
  // "report (2).pdf", and ".env" by ".env (2)". With 2 to 999 that makes 999 names in total.
  for (int n = 2; n <= kLastNumberedName; ++n) {
    fs::path candidate = dir / fmt::format("{} ({}){}", stem, n, ext);
    fd = try_create(candidate);
    if (fd) return ReservedFile{candidate, std::move(fd)};
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(fmt::format("The inbox already holds {} files named {}; remove some and try again.", kLastNumberedName,
                          lossy_utf8(wanted)));
}

void prune_inbox(const fs::path& dir, const Clock& clock) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  const std::uint64_t now = clock.now_ms();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // lstat looks at a link itself, so a link is aged and removed on its own account and its
    // target stays untouched. An entry that cannot be examined is passed over.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::uint64_t modified = mtime_ms(st);
    // A time ahead of the clock must be skipped before the unsigned subtraction below, which would
    // otherwise wrap to a huge age and delete the file.
    if (modified > now) continue;
    // The comparison is strict: an age of exactly 604,800,000 ms is kept and one millisecond more
    // is removed. Directories stay whatever their age.
    if (now - modified > kInboxRetentionSeconds * 1000u) {
      if (!S_ISDIR(st.st_mode)) ::unlink(it->path().c_str());
    }
  }
}

Result<fs::path> resolve_inbox_path(std::string_view path) {
  std::error_code ec;
  // Both sides are made canonical, so ".." and symbolic links are resolved before the comparison
  // and cannot lead outside the folder unnoticed. canonical fails on a path that does not exist,
  // which gives the same refusal.
  fs::path inbox = fs::canonical(inbox_dir(), ec);
  if (ec) return fail(std::string(kNotInInbox));
  fs::path file = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return fail(std::string(kNotInInbox));
  // The comparison goes by path component, not by character, so a sibling folder "inbox2" does not
  // count as inside "inbox". The whole inbox path must match and something must follow it, which
  // rules out the folder itself.
  auto [inbox_end, file_it] = std::mismatch(inbox.begin(), inbox.end(), file.begin(), file.end());
  if (inbox_end != inbox.end() || file_it == file.end()) return fail(std::string(kNotInInbox));
  if (!fs::is_regular_file(file, ec)) return fail(std::string(kNotInInbox));
  return file;
}

Result<void> copy_inbox_file(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // This must come before the open below: O_TRUNC on the source's own file, perhaps reached
  // through another name, would empty it before a byte was read.
  if (fs::exists(destination, ec) && fs::equivalent(source, destination, ec)) return ok();
  auto from = open_regular(source);
  if (!from) return std::move(from).error();
  // The source is already open by now, so one that cannot be read leaves an existing destination
  // untouched. Mode 0666 is narrowed by the umask, giving the copy ordinary permissions, unlike
  // the 0600 files in the inbox.
  platform::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!out) return fail(os_error_text(errno));
  return copy_fd(from->get(), out.get());
}

Result<OrderedJson> ingest_file(std::string_view window, std::string_view path, const Clock& clock) {
  if (window != "island" && window != "workspace") return fail(std::string(kAttachRefusal));
  const fs::path source{std::string(path)};
  struct stat st {};
  // stat follows links, and the later open does too, so a dropped link is stored as a copy of its
  // target under the link's own name. Refusals here happen before any folder is created.
  if (::stat(source.c_str(), &st) != 0) return fail(fmt::format("cannot read {}: {}", path, os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return fail("Folders can't be dropped yet.");
  if (!S_ISREG(st.st_mode)) return fail("Only files can be dropped.");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  const fs::path dir = inbox_dir();
  if (auto made = make_inbox(dir); !made) return std::move(made).error();

  // Opened before a name is taken, so an unreadable source leaves the inbox as it was.
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!in) return fail(fmt::format("cannot copy: {}", os_error_text(errno)));
  struct stat opened {};
  // The path may name something else by now, so the type is checked again on the open descriptor,
  // which is the one copied from.
  if (::fstat(in.get(), &opened) != 0) return fail(fmt::format("cannot copy: {}", os_error_text(errno)));
  if (S_ISDIR(opened.st_mode)) return fail("Folders can't be dropped yet.");
  if (!S_ISREG(opened.st_mode)) return fail("Only files can be dropped.");
  if (int flags = ::fcntl(in.get(), F_GETFL); flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string name = source.has_filename() ? path_text(source.filename()) : std::string("file");
  if (name.empty() || name == "." || name == "..") name = "file";
  auto reserved = reserve_inbox_file(dir, name, name);
  if (!reserved) return std::move(reserved).error();
  // On failure the reserved file is removed, so no partial copy stays listed or holds the name.
  if (auto copied = copy_fd(in.get(), reserved->fd.get()); !copied) {
    ::unlink(reserved->path.c_str());
    return fail("cannot copy: " + copied.error().message);
  }
  ::futimens(reserved->fd.get(), nullptr);

  // Reached only after a complete copy, whose fresh modification time keeps it out of the pruning.
  prune_inbox(dir, clock);
  OrderedJson answer = OrderedJson::object();
  // This is the source's name, while `path` carries the reserved one; a second "a.txt" answers
  // name "a.txt" with a path ending in "a (2).txt".
  answer["name"] = name;
  answer["path"] = path_text(reserved->path);
  answer["size"] = size;
  return answer;
}

Result<OrderedJson> ingest_paste(std::string_view window, std::string_view name, std::string_view data_base64,
                                 const Clock& clock) {
  if (window != "island" && window != "workspace") return fail(std::string(kAttachRefusal));
  auto bytes = decode_base64_strict(data_base64);
  // Undecodable text and valid but empty text are told apart: the decoder returns none for the
  // first and an empty string for the second.
  if (!bytes) return fail("That paste could not be read as a file.");
  if (bytes->empty()) return fail("The clipboard held no file data.");
  // The limit applies to decoded bytes, and exactly 52,428,800 is accepted. The message shifts by
  // 20 bits to show whole MiB, so the limit reads as 50.
  if (bytes->size() > kMaxPasteBytes)
    return fail(fmt::format("That paste is {} MB; the limit is {} MB.", bytes->size() >> 20, kMaxPasteBytes >> 20));

  const std::string cleaned = clean_paste_name(name);
  const fs::path dir = inbox_dir();
  if (auto made = make_inbox(dir); !made) return std::move(made).error();
  auto reserved = reserve_inbox_file(dir, cleaned, cleaned);
  if (!reserved) return std::move(reserved).error();
  if (auto written = write_all(reserved->fd.get(), *bytes); !written) {
    ::unlink(reserved->path.c_str());
    return fail("cannot store the paste: " + written.error().message);
  }

  prune_inbox(dir, clock);
  OrderedJson answer = OrderedJson::object();
  // Unlike a dropped file, a paste is answered with the name it was stored under, including any
  // cleaning or number.
  answer["name"] = path_text(reserved->path.filename());
  answer["path"] = path_text(reserved->path);
  answer["size"] = static_cast<std::uint64_t>(bytes->size());
  return answer;
}

OrderedJson list_inbox_files(std::string_view window) {
  OrderedJson list = OrderedJson::array();
  // Other windows get an empty list, not an error, and so does a folder that cannot be opened,
  // such as one not created yet.
  if (window != "workspace") return list;
  const fs::path dir = inbox_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return list;
  struct Entry {
    std::string name;
    std::uint64_t size;
    std::uint64_t modified;
  };
  std::vector<Entry> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // Links and folders are left out, and a file removed since the directory was read is skipped
    // without ending the listing.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({path_text(it->path().filename()), static_cast<std::uint64_t>(st.st_size), mtime_ms(st)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  // Cutting after the sort keeps the 200 newest; cutting earlier would keep whichever the
  // directory returned first.
  if (entries.size() > kInboxListLimit) entries.resize(kInboxListLimit);
  for (auto& e : entries) {
    OrderedJson item = OrderedJson::object();
    item["name"] = e.name;
    item["path"] = path_text(dir / fs::path(e.name));
    item["size"] = e.size;
    item["modified"] = e.modified;
    list.push_back(std::move(item));
  }
  return list;
}

Result<OrderedJson> read_inbox_text(std::string_view window, std::string_view path) {
  if (window != "workspace") return fail(std::string(kNotAvailable));
  auto file = resolve_inbox_path(path);
  if (!file) return std::move(file).error();
  auto in = open_regular(*file);
  if (!in) return std::move(in).error();
  // The one extra byte shows whether more follows: a file of 262,144 bytes is complete, while one
  // of 262,145 fills the buffer and is marked truncated. The extra byte is never part of the text.
  std::string buffer(kInboxPreviewBytes + 1, '\0');
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(in->get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool truncated = got > kInboxPreviewBytes;
  OrderedJson answer = OrderedJson::object();
  answer["text"] = lossy_utf8(std::string_view(buffer.data(), std::min(got, kInboxPreviewBytes)));
  answer["truncated"] = truncated;
  return answer;
}

std::optional<std::string> decode_base64_strict(std::string_view raw) {
  // A paste may come wrapped in any white space a page or a clipboard adds, no-break and
  // line separators included; only inside the text is none allowed.
  const std::string trimmed = trim(raw);
  std::string_view text = trimmed;
  // Padding is required, so the length must be a multiple of 4. Empty text passes and decodes to
  // an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  // Built once, on first use, and only read afterwards. Bytes outside the alphabet hold -1, '='
  // included, so padding in a wrong place is refused by the lookup.
  static const auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  auto value = [](char c) -> int { return table[static_cast<unsigned char>(c)]; };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the final group. In "TQ=A" the 'A' then
      // follows padding and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 2 && text[i + 2] != '=') return std::nullopt;
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // With two pads only 8 of the 12 bits carry data, and the other 4 must be zero: "TQ==" gives
    // "M", while "TR==" is refused. With one pad the last 2 of 18 bits must be zero, as in "TWE="
    // for "Ma".
    if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;  // stray bits
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace qv::shell::window_commands
