// The order of a draft save's disk operations, seen by taking the place of fsync and rename in
// this test program: the temporary file is on disk before it is renamed over the slot, the
// rename is the only change to the slot, and the folder is flushed after it.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/meetings/listening_snapshot.h"
#include "app/meetings/meeting_draft.h"
#include "tests/support/temp_dir.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_calls;
bool g_recording = false;

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  return std::filesystem::read_symlink(link, ec).string();
}

void note(std::string call) {
  std::lock_guard lock(g_mu);
  if (g_recording) g_calls.push_back(std::move(call));
}

}  // namespace

extern "C" int fsync(int fd) {
  note("fsync " + fd_path(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  note(std::string("rename ") + from + " -> " + to);
  return static_cast<int>(::syscall(SYS_rename, from, to));
}

extern "C" int unlink(const char* path) {
  note(std::string("unlink ") + path);
  return static_cast<int>(::syscall(SYS_unlink, path));
}

namespace qv::meetings {
namespace {

TEST(DraftFlush, TheTemporaryFileIsFlushedThenRenamedOverTheSlotInOneStep) {
  test::TempAppDirs dirs;
  Json segment = {{"id", "s1"},   {"source", "mic"}, {"startedAt", 1},        {"endedAt", 2},
                  {"text", "hi"}, {"final", true},   {"translation", ""},     {"translatedSource", ""},
                  {"translatedLanguage", ""}};
  Json s = {{"revision", 4},      {"meetingId", "m1"}, {"status", "listening"},
            {"sources", {{"system", "idle"}, {"mic", "idle"}}},
            {"segments", Json::array({segment})}, {"error", ""}, {"speechModel", "base"},
            {"translationLanguage", ""}, {"translating", false}};
  MeetingDraftSaves saves;
  ASSERT_TRUE(save_meeting_draft_task(saves, *read_listening_snapshot(s)));  // the slot exists now
  {
    std::lock_guard lock(g_mu);
    g_recording = true;
  }
  s["revision"] = 6;
  ASSERT_TRUE(save_meeting_draft_task(saves, *read_listening_snapshot(s)));
  std::vector<std::string> calls;
  {
    std::lock_guard lock(g_mu);
    g_recording = false;
    calls = g_calls;
  }
  const auto folder = std::filesystem::canonical(dirs.data());
  const auto slot = meeting_draft_paths()[0];
  auto temporary = slot;
  temporary.replace_extension("json.tmp");
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync " + (folder / "meeting-draft-a.json.tmp").string(),
                                             "rename " + temporary.string() + " -> " + slot.string(),
                                             "fsync " + folder.string()}));
}

}  // namespace
}  // namespace qv::meetings
