#pragma once
// Skill learning that saves what a review learns (the "auto" learning mode), written into a
// program home before the program starts.

#include <gtest/gtest.h>

#include "app/settings/settings.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

inline void learn_skills_automatically(const ProgramHome& home) {
  ScopedEnv appdata("APPDATA", home.data().string());
  ScopedEnv local("LOCALAPPDATA", home.local().string());
  settings::Settings s = settings::load_settings();
  s.skill_learning_mode = "auto";
  ASSERT_TRUE(settings::write_settings(s).ok());
}

}  // namespace qv::test
