/*
 * Keeps a live meeting's final segments on disk so that the newest whole draft can be read back. A
 * save strips the snapshot, turns it into text, writes and flushes a temporary file, then renames
 * it over one slot, holding the shared lock throughout. Reading parses both slots and compares
 * revisions; discarding goes through that same read to learn whose draft is newest.
 */
#include "app/meetings/meeting_draft.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/meetings/listening_snapshot.h"

namespace qv::meetings {
namespace {

bool is_final(const OrderedJson& segment) {
  auto it = segment.find("final");
  return it != segment.end() && it->is_boolean() && it->get<bool>();
}

// Anything but an unsigned integer counts as 0, which sends the save to slot `a` and loses to any
// higher revision on reading.
std::uint64_t revision_of(const OrderedJson& snapshot) {
  auto it = snapshot.find("revision");
  return it != snapshot.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

Error os_error() { return fail(std::strerror(errno)); }

// The whole text on disk before the caller renames it into place, so a crash right after the
// rename never leaves an empty or partial slot.
Result<void> write_flushed(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is taken before `close`, which may overwrite `errno`.
      auto failed = os_error();
      ::close(fd);
      return failed;
    }
    // A write may take fewer bytes than asked for; the next round goes on from there.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto failed = os_error();
    ::close(fd);
    return failed;
  }
  if (::close(fd) != 0) return os_error();
  return ok();
}

// Flushes the folder's entry, so the rename itself lasts through a power loss. Best effort: the
// draft is already in place, so a failure is not reported.
void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::array<std::filesystem::path, 2> meeting_draft_paths() {
  const auto dir = app_data_dir();
  return {dir / "meeting-draft-a.json", dir / "meeting-draft-b.json"};
}

Result<void> save_meeting_draft_task(MeetingDraftSaves& saves, OrderedJson snapshot) {
  MutexLock lock(saves.mu);
  const auto paths = meeting_draft_paths();
  auto id = snapshot.find("meetingId");
  if (id == snapshot.end() || id->is_null()) return ok();
  auto segments = snapshot.find("segments");
  if (segments == snapshot.end() || !segments->is_array()) return ok();
  OrderedJson kept = OrderedJson::array();
  for (auto& segment : *segments)
    if (is_final(segment)) kept.push_back(std::move(segment));
  if (kept.empty()) return ok();
  *segments = std::move(kept);

  const std::string text = listening_snapshot_json(snapshot);
  if (text.size() > kMeetingDraftLimit) return fail("The meeting draft is too large to save locally.");

  // Revision 7 gives 7 % 2 = 1, slot `b`; revision 8 gives slot `a`. Consecutive revisions
  // alternate, so the previous draft stays while the new one is written.
  const std::filesystem::path& slot = paths[revision_of(snapshot) % 2];
  const auto folder = slot.parent_path();
  if (folder.empty()) return fail("The meeting draft folder is unavailable.");
  if (auto made = create_private_dirs(folder); !made) return made;

  std::filesystem::path temporary = slot;
  // Gives `meeting-draft-a.json.tmp` beside the slot; rename(2) cannot cross filesystems.
  temporary.replace_extension("json.tmp");
  if (auto wrote = write_flushed(temporary, text); !wrote) return wrote;
  // rename(2) replaces the slot in one step: a reader sees the old draft or the new one,
  // never no draft at all.
  if (::rename(temporary.c_str(), slot.c_str()) != 0) return os_error();
  flush_folder(folder);
  return ok();
}

std::optional<OrderedJson> read_newest_meeting_draft() {
  std::optional<OrderedJson> newest;
  for (const auto& path : meeting_draft_paths()) {
    auto text = read_file_limited(path, kMeetingDraftLimit, Links::refuse);
    if (!text) continue;
    auto read = read_listening_snapshot_text(*text);
    if (!read) continue;
    // `b` is read second and wins a tie.
    if (!newest || revision_of(*read) >= revision_of(*newest)) newest = std::move(*read);
  }
  return newest;
}

void discard_meeting_draft_files(std::string_view meeting_id) {
  auto newest = read_newest_meeting_draft();
  if (!newest) return;
  auto id = newest->find("meetingId");
  if (id == newest->end() || !id->is_string() || id->get_ref<const std::string&>() != meeting_id) return;
  // Both go, or the older draft would become the newest one found.
  for (const auto& path : meeting_draft_paths()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace qv::meetings
