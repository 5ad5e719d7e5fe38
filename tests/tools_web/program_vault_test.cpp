// The vault as the running program hands it to an authenticated request: the item with the
// names of its kind's secret fields, so every one of them is scrubbed from what comes back.
#include <gtest/gtest.h>

#include <memory>

#include "app/ipc/state.h"
#include "app/tools/web/authenticated_internal.h"
#include "app/vault/service.h"
#include "app/web_tools/web_services.h"
#include "tests/support/temp_dir.h"
#include "tests/vault/vault_parts.h"

namespace qv::tools::web {
namespace {

TEST(ProgramVault, AnItemComesWithTheNamesOfItsSecretFields) {
  test::TempDir dir;
  auto vault = std::make_shared<vault::Vault>(
      vault::test_vault_parts(dir.path(), [] { return std::chrono::steady_clock::now(); }));
  ipc::StateRegistry registry;
  ASSERT_TRUE(registry.manage(vault));
  vault->unlock().mark_unlocked();
  vault::Item login{"", "login", "Weather", "", {}, ""};
  login.fields = {{"username", "ana"}, {"password", "pw-1"}, {"totp", "JBSWY3DP"}, {"website", "https://api.example"}};
  auto saved = vault->save(login);
  ASSERT_TRUE(saved.ok()) << saved.error().message;

  auto services = web_tools::make_web_services(settings::Credentials(platform::make_memory_credential_store()), &registry);
  ASSERT_TRUE(services && services->vault);
  auto item = services->vault->find_item(saved->id);
  ASSERT_TRUE(item.ok()) << item.error().message;
  EXPECT_EQ(item->secret_fields, (std::set<std::string>{"password", "totp"}));
  EXPECT_EQ(item->site, "https://api.example");
  EXPECT_EQ(redact_vault_secret(*item, "Bearer pw-1", "ana's seed JBSWY3DP, Bearer pw-1"),
            "ana's seed [redacted], [redacted]");
}

}  // namespace
}  // namespace qv::tools::web
