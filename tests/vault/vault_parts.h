#pragma once
// The parts of a vault for tests inside the process: a memory credential store, the data
// folder under `dir`, an unlocked desktop session, a prompt the person always cancels, an
// account check that always refuses, and the test's own monotonic clock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/platform/credentials.h"
#include "app/platform/session_lock.h"
#include "app/vault/service.h"

namespace qv::vault {

struct CancelledPrompt final : platform::CredentialPrompt {
  platform::PromptAnswer ask(std::string_view, std::string_view, int) override { return {platform::kPromptCancelled, {}}; }
};

inline VaultParts test_vault_parts(const std::filesystem::path& dir, std::function<std::chrono::steady_clock::time_point()> now) {
  VaultParts parts;
  parts.credentials = settings::Credentials(platform::make_memory_credential_store());
  parts.data_dir = dir / "data";
  parts.session = std::make_shared<platform::ScriptedSessionLock>();
  parts.prompt = std::make_shared<CancelledPrompt>();
  parts.check_account = [](std::string_view) { return platform::AccountCheck{1326, "x", std::nullopt}; };
  parts.monotonic = std::move(now);
  return parts;
}

}  // namespace qv::vault
