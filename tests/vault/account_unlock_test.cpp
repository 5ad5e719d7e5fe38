// The account-password unlock with a scripted prompt and check: three tries with the
// wrong-password state, a cancel that leaves the state alone, the failures' sentences, the
// one open prompt, and the session lock refused before any prompt.
#include "app/vault/account_unlock.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "app/platform/session_lock.h"
#include "app/vault/unlock.h"

namespace qv::vault {
namespace {

// The unlock runs against a prompt that pops queued answers and a check that looks passwords up in
// a map, so each outcome is decided by the test's data alone. Every prompt records the previous
// error it was given, which lets a test count the prompts and see what state each one showed.
// Fixture wires both to an UnlockState over a scripted session, and run() flattens the result to
// one string.
struct ScriptedPrompt final : platform::CredentialPrompt {
  std::deque<platform::PromptAnswer> answers;
  std::vector<int> previous_errors;
  std::vector<std::string> captions;
  std::function<void()> while_open;
  platform::PromptAnswer ask(std::string_view, std::string_view caption, int previous) override {
    previous_errors.push_back(previous);
    captions.emplace_back(caption);
    // The hook runs while the unlock is still waiting for this answer, which is what lets a test
    // start a second unlock in the middle of the first.
    if (while_open) while_open();
    // An exhausted queue counts as a cancel, so an unexpected extra prompt ends the run instead of
    // reading an empty deque.
    if (answers.empty()) return {platform::kPromptCancelled, {}};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

struct Fixture {
  platform::ScriptedSessionLock session;
  UnlockState state{&session};
  ScriptedPrompt prompt;
  std::map<std::string, platform::AccountCheck> accounts;  // password -> answer
  // Declared last because it refers to the state, the prompt and the accounts above. A password
  // missing from the map is a wrong one.
  AccountUnlock unlock{state, prompt, [this](std::string_view pw) {
                         auto it = accounts.find(std::string(pw));
                         if (it != accounts.end()) return it->second;
                         return platform::AccountCheck{platform::kLogonWrongPassword, "ana", std::nullopt};
                       }};
  // The SID has to be the current user's: a successful check for another SID ends as "other
  // account", as the "theirs" entry shows.
  Fixture() { accounts["right"] = {0, "ana", platform::current_user_sid()}; }
  std::string run() {
    auto r = unlock.unlock(std::nullopt);
    if (!r) return r.error().message;
    return *r ? "verified" : "not verified";
  }
};

platform::PromptAnswer typed(std::string pw) { return {0, std::move(pw)}; }

TEST(VaultAccountUnlock, OutcomesOfThePrompt) {
  struct Case {
    const char* name;
    std::vector<platform::PromptAnswer> answers;
    std::string outcome;
    std::vector<int> previous_errors;
  } cases[] = {
      {"right at once", {typed("right")}, "verified", {0}},
      {"right on the third try", {typed("a"), typed("b"), typed("right")}, "verified", {0, 1326, 1326}},
      {"wrong three times", {typed("a"), typed("b"), typed("c")}, "That password did not match this Linux account.",
       {0, 1326, 1326}},
      {"cancelled after a wrong one", {typed("a"), {platform::kPromptCancelled, {}}}, "not verified", {0, 1326}},
      {"prompt failed", {{-1, {}}}, "The Linux credential prompt failed.", {0}},
      {"empty password", {typed("")},
       "This account has no Linux password. Set a password for this account (passwd in a terminal) to unlock the "
       "vault.",
       {0}},
      {"other account", {typed("theirs")},
       "That password belongs to another account. Use the password for the account this PC signs in with.", {0}},
      {"other failure", {typed("expired")},
       "Linux could not verify this account. Use the password for the account this PC signs in with.", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.accounts["theirs"] = {0, "bo", std::string("99999")};
    f.accounts["expired"] = {2000 + 13, "ana", std::nullopt};
    f.prompt.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(f.run(), c.outcome);
    // The list proves the number of prompts too: three wrong tries give {0, 1326, 1326}, so there
    // is no fourth prompt, and the other failures stop after one.
    EXPECT_EQ(f.prompt.previous_errors, c.previous_errors);
    EXPECT_EQ(f.state.is_unlocked(), c.outcome == "verified");
    for (const auto& caption : f.prompt.captions) EXPECT_EQ(caption, "Quonvelli");
  }
}

TEST(VaultAccountUnlock, CancelKeepsAnOpenVaultOpen) {
  Fixture f;
  f.state.mark_unlocked();
  EXPECT_EQ(f.run(), "not verified");
  EXPECT_TRUE(f.state.is_unlocked());
}

TEST(VaultAccountUnlock, OnePromptAtATimeAndNoneOnALockedSession) {
  Fixture f;
  std::string second;
  // The inner run starts on the same thread from inside the open prompt, so it has to return at
  // once rather than wait for the outer one.
  f.prompt.while_open = [&] { second = f.run(); };
  f.prompt.answers = {typed("right")};
  EXPECT_EQ(f.run(), "verified");
  EXPECT_EQ(second, "An unlock prompt is already open.");
  // Without this reset the next prompt would start another nested run. The queue is empty by now,
  // so that prompt cancels.
  f.prompt.while_open = nullptr;
  EXPECT_EQ(f.run(), "not verified") << "the flag was cleared";

  Fixture locked;
  locked.session.set(true);
  EXPECT_EQ(locked.run(), "Your Linux session is locked. Sign back in to unlock the vault.");
  // No recorded error means that ask() was never called.
  EXPECT_TRUE(locked.prompt.previous_errors.empty());
  locked.session.set(false);
  EXPECT_EQ(locked.run(), "not verified") << "the flag was cleared on the error path";
}

}  // namespace
}  // namespace qv::vault
