#include "app/meetings/meeting_draft.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/core/files.h"
#include "app/core/paths.h"
#include "app/meetings/listening_snapshot.h"

namespace qv::meetings {
namespace {

bool is_final(const OrderedJson& segment) {
  auto it = segment.find("final");
  return it != segment.end() && it->is_boolean() && it->get<bool>();
}

Result<void> write_whole(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::strerror(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return fail(std::strerror(errno));
  return ok();
}

}  // namespace

std::array<std::filesystem::path, 2> meeting_draft_paths() {
  const auto dir = app_data_dir();
  return {dir / "meeting-draft-a.json", dir / "meeting-draft-b.json"};
}

Result<void> save_meeting_draft_task(MeetingDraftSaves& saves, OrderedJson snapshot) {
  std::lock_guard lock(saves.mu);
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

  auto revision = snapshot.find("revision");
  const std::uint64_t number = revision != snapshot.end() && revision->is_number_unsigned() ? revision->get<std::uint64_t>() : 0;
  const std::filesystem::path& slot = paths[number % 2];
  const auto folder = slot.parent_path();
  if (folder.empty()) return fail("The meeting draft folder is unavailable.");
  if (auto made = create_private_dirs(folder); !made) return made;

  std::filesystem::path temporary = slot;
  temporary.replace_extension("json.tmp");
  if (auto wrote = write_whole(temporary, text); !wrote) return wrote;
  std::error_code ec;
  if (std::filesystem::exists(slot, ec)) {
    std::filesystem::remove(slot, ec);
    if (ec) return fail(ec.message());
  }
  std::filesystem::rename(temporary, slot, ec);
  if (ec) return fail(ec.message());
  return ok();
}

}  // namespace qv::meetings
