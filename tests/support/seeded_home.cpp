/*
 * Writes settings and companion records into a test home so that the program finds them in place
 * when it starts. Each function first points APPDATA and LOCALAPPDATA at that home, because the
 * stores are opened without being given a path. Failures are reported as non-fatal test failures,
 * so callers still have to check the returned value.
 */
#include "tests/support/seeded_home.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/settings/settings.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

std::optional<companions::Companion> seed_companion(const ProgramHome& home, const CompanionSeed& seed) {
  ScopedEnv appdata("APPDATA", home.data().string());
  ScopedEnv local("LOCALAPPDATA", home.local().string());
  companions::CompanionSettings settings;
  settings.chat_provider = seed.chat_provider;
  auto db = companions::CompanionsStore().lend();
  if (!db) {
    ADD_FAILURE() << "companions.db: " << db.error().message;
    return std::nullopt;
  }
  // The record has to exist before the load below can find "quon"; the same `settings` go to the
  // seeding, the load and the save.
  if (auto seeded = companions::seed_initial_companion(*db, settings); !seeded) {
    ADD_FAILURE() << "seeding the companion: " << seeded.error().message;
    return std::nullopt;
  }
  auto companion = companions::load_companion(companions::CompanionsStore(), "quon", settings);
  if (!companion) {
    ADD_FAILURE() << "loading the companion: " << companion.error().message;
    return std::nullopt;
  }
  if (!seed.provider && !seed.model && !seed.connectors) return std::move(*companion);
  if (seed.provider) companion->provider = *seed.provider;
  if (seed.model) companion->model = *seed.model;
  // An empty list still counts as given: it switches MCP tools on and admits no connector.
  if (seed.connectors) {
    companion->mcp_tools = true;
    companion->connector_ids = *seed.connectors;
  }
  if (auto saved = companions::save_companion(companions::CompanionsStore(), *companion, settings); !saved) {
    ADD_FAILURE() << "saving the companion: " << saved.error().message;
    return std::nullopt;
  }
  return std::move(*companion);
}

namespace {

// The home's settings.json with `change` made to it.
bool change_settings(const ProgramHome& home, const std::function<void(settings::Settings&)>& change) {
  ScopedEnv appdata("APPDATA", home.data().string());
  ScopedEnv local("LOCALAPPDATA", home.local().string());
  // Loading first keeps the fields `change` leaves alone, so the seeding functions can be called
  // one after another on the same home.
  settings::Settings s = settings::load_settings();
  change(s);
  if (auto written = settings::write_settings(s); !written) {
    ADD_FAILURE() << "settings.json: " << written.error().message;
    return false;
  }
  return true;
}

}  // namespace

bool seed_gateway_settings(const ProgramHome& home, std::string_view base_url) {
  return change_settings(home, [&](settings::Settings& s) {
    s.custom_base_url = std::string(base_url) + "/v1";
    s.custom_model = "scripted-model";
    s.custom_dialect = settings::Dialect::openai;
  });
}

bool seed_chat_provider(const ProgramHome& home, const std::string& provider, const std::string& model) {
  return change_settings(home, [&](settings::Settings& s) {
    s.chat_provider = provider;
    s.provider_models[provider] = model;
  });
}

}  // namespace qv::test
