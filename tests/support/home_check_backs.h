#pragma once
// Check-backs of a program home, stored and read straight in its routines.db from the test.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "app/checkbacks/record.h"
#include "app/core/clock.h"
#include "app/routines/store.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

// A clock watch of `companion` over `conversation`, due in an hour; its id, or "" with the
// test failed.
inline std::string store_watch(const ProgramHome& home, const std::string& companion, const std::string& conversation) {
  ScopedEnv appdata("APPDATA", home.data().string());
  ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto db = routines::RoutinesStore().open();
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return "";
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  checkbacks::NewCheckBack w;
  w.next_at = now + 3'600'000;
  w.about = "the release of " + conversation;
  w.done_when = "it is out";
  w.every_ms = 3'600'000;
  w.until_at = now + 86'400'000;
  w.max_checks = 12;
  auto made = checkbacks::create_check_back(*db, companion, conversation, "call-" + conversation, w, now);
  EXPECT_TRUE(made) << made.error().message;
  return made ? made->id : std::string();
}

// The watch's state ("open", "cancelled", ...), or "" with the test failed.
inline std::string watch_state(const ProgramHome& home, const std::string& id) {
  ScopedEnv appdata("APPDATA", home.data().string());
  ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto db = routines::RoutinesStore().open();
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return "";
  auto w = checkbacks::load_check_back(*db, id);
  EXPECT_TRUE(w && *w) << id;
  return w && *w ? (*w)->state : std::string();
}

}  // namespace qv::test
