// The real quonvelli binary finding the program that asks for the account password: a zenity
// in a folder every user may write to is never run, a machine without a usable one says what
// is missing in both vault_unlock and vault_status, and without a PAM service file of its own
// the check is PAM's "other" service's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"
#include "tests/vault/account_peers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AccountPeers;

constexpr std::string_view kNoZenity =
    "The Linux credential prompt needs zenity, and none was found on PATH where only root or this account can "
    "change it: install the zenity package.";
constexpr std::string_view kNoSession =
    "The Linux credential prompt needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.";

std::string error_of(const Json& answer) { return answer.contains("error") ? answer["error"].get<std::string>() : ""; }

// A zenity that answers the right password, in a folder every user may write to.
struct PlantedZenity {
  test::TempDir dir;
  fs::path ran() const { return dir.path() / "ran"; }
  fs::path bin() const { return dir.path() / "bin"; }
  PlantedZenity() {
    test::write_peer_file(bin() / "zenity", "#!/bin/sh\n/usr/bin/touch '" + ran().string() + "'\necho right-pass\n",
                          fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(bin(), fs::perms::all);
  }
};

// `env` with PATH set to `path`, and without DISPLAY when `display` is false.
std::vector<std::string> with(std::vector<std::string> env, const std::string& path, bool display) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with("PATH=") || (!display && e.starts_with("DISPLAY=")); });
  env.push_back("PATH=" + path);
  return env;
}

TEST(VaultPromptProgram, OnlyATrustedZenityAsksAndAMissingOneIsNamed) {
  if (!fs::exists(test::kPamMatrix)) GTEST_FAIL() << "libpam-wrapper is missing: run scripts/install-deps --tests";
  struct Case {
    std::string name;
    bool trusted_zenity;  // the peers' own zenity on PATH after the planted one
    bool display;
    std::string error;  // "" when the right password unlocks
  };
  const std::vector<Case> cases = {
      {"a planted zenity first, the trusted one after", true, true, ""},
      {"only a planted zenity", false, true, std::string(kNoZenity)},
      {"a trusted zenity but no desktop session", true, false, std::string(kNoSession)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountPeers peers;
    PlantedZenity planted;
    std::string path = planted.bin().string();
    // The peers' zenity runs head and tail; without it no folder of the system is on PATH, so
    // a zenity installed there is not found either.
    if (c.trusted_zenity) path += ":" + (peers.dir.path() / "bin").string() + ":/usr/bin:/bin";
    test::ProgramHome home;
    test::RunningProgram program(home, with(peers.env(), path, c.display));
    ASSERT_TRUE(program.started());
    auto island = program.connect("island");
    ASSERT_TRUE(island);

    const Json status = island->call("vault_status");
    EXPECT_EQ(status["ok"]["available"], c.error.empty()) << status.dump();
    peers.answer({"right-pass"});
    const Json unlocked = island->call("vault_unlock", Json::object(), 60s);
    EXPECT_EQ(error_of(unlocked), c.error) << unlocked.dump();
    if (c.error.empty()) {
      EXPECT_EQ(unlocked["ok"]["unlocked"], true) << unlocked.dump();
    }
    EXPECT_FALSE(fs::exists(planted.ran())) << "the planted zenity ran";
    EXPECT_EQ(program.stop(), 0);
  }
}

// Linux-PAM reads /etc/pam.d/other for a service without a file of its own, so an
// installation that adds no /etc/pam.d/quonvelli checks the password as that file says.
TEST(VaultPromptProgram, WithoutItsOwnPamServiceTheOtherServiceChecks) {
  if (!fs::exists(test::kPamMatrix)) GTEST_FAIL() << "libpam-wrapper is missing: run scripts/install-deps --tests";
  AccountPeers peers;
  fs::rename(peers.services() / "quonvelli", peers.services() / "other");
  test::ProgramHome home;
  test::RunningProgram program(home, peers.env());
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  peers.answer({"wrong-1", "right-pass"});
  const Json unlocked = island->call("vault_unlock", Json::object(), 60s);
  EXPECT_EQ(error_of(unlocked), "") << unlocked.dump();
  EXPECT_EQ(unlocked["ok"]["unlocked"], true) << unlocked.dump();
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
