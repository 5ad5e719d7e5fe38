#pragma once
// Companions on the custom provider, saved in the current data folder's companions.db.

#include <string>

#include <gtest/gtest.h>

#include "app/companions/companions.h"

namespace qv::test {

// The settings a custom-provider companion is saved and read with.
inline companions::CompanionSettings custom_provider_settings() {
  companions::CompanionSettings s;
  s.chat_provider = "custom";
  return s;
}

// Saves a new companion `name` on the custom provider; its id, or "" with the test failed.
inline std::string add_custom_companion(const std::string& name, const std::string& model = "m") {
  companions::Companion c;
  c.name = name;
  c.color = "#112233";
  c.theme = "fern";
  c.provider = "custom";
  c.model = model;
  auto saved = companions::save_companion(companions::CompanionsStore(), c, custom_provider_settings());
  EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message);
  return saved.ok() ? saved->id : std::string();
}

// Saves companion "Comp" on the custom provider in `store`, read with the default settings;
// its id, or "" with the test failed.
inline std::string save_comp(const companions::CompanionsStore& store) {
  companions::Companion c;
  c.name = "Comp";
  c.color = "#336699";
  c.theme = "luna";
  c.provider = "custom";
  auto saved = companions::save_companion(store, c, companions::CompanionSettings{});
  EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message);
  return saved.ok() ? saved->id : std::string();
}

}  // namespace qv::test
