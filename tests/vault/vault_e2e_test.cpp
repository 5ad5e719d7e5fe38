// The real quonvelli binary with the account checked by PAM (libpam-wrapper's pam_matrix,
// confirmed with pamtester first) and the hidden prompt a scripted zenity: unlock with a
// wrong, a cancelled and the right password; save, list, reveal and remove items over the
// IPC; the vault password set, used and removed; every refusal's sentence.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/core/json.h"
#include "app/platform/process.h"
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
using test::file_text;
using test::kPamMatrix;
using test::user_name;

// The answer's error text, or "" when it succeeded.
std::string error_of(const Json& answer) { return answer.contains("error") ? answer["error"].get<std::string>() : ""; }

// One program and one vault serve the whole test, and each step builds on the state left by the
// one before: the lock, the item's id and its revision. A step that is moved or removed changes
// what the later ones should expect.
TEST(VaultEndToEnd, AccountUnlockItemsAndVaultPassword) {
  // Fails instead of skipping, so a machine without the library cannot report the test as passed.
  if (!fs::exists(kPamMatrix)) GTEST_FAIL() << "libpam-wrapper is missing: run scripts/install-deps --tests";
  AccountPeers peers;
  {
    // The peer itself, checked with pamtester before the program relies on it.
    platform::SpawnOptions spawn;
    // Checks the same PAM service and user, under the same environment, that the program gets
    // below. If this fails, the fault lies in the test's setup and not in the vault.
    spawn.argv = {"pamtester", "quonvelli", user_name(), "authenticate"};
    // Splits each entry at its first "=", so a value may contain further ones: "A=b=c" becomes "A"
    // and "b=c".
    for (const auto& e : peers.env()) spawn.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    auto out = platform::run_process(std::move(spawn), "right-pass\n", 30s);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->status.success()) << out->err;
  }

  // Declared before the program, so the folder is destroyed after the process that uses it.
  test::ProgramHome home;
  test::RunningProgram program(home, peers.env());
  ASSERT_TRUE(program.started());
  // Each client connects under a window's name. The second is there to be refused, as the vault's
  // commands are open just to certain windows.
  auto island = program.connect("island");
  auto settings = program.connect("settings");
  ASSERT_TRUE(island && settings);

  // "method" tells how the account is checked; the boolean "password" tells whether the vault has
  // a password of its own, and turns true once one is set further down.
  EXPECT_EQ(island->call("vault_status")["ok"].dump(),
            R"({"available":true,"method":"password","password":false,"unlocked":false})");
  // The vault is locked at this point, yet the answer is about the window: that check comes before
  // the lock is looked at.
  for (const char* cmd : {"vault_list", "vault_lock", "vault_unlock", "vault_remove_password"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(error_of(settings->call(cmd)), "Only the island or Workspace can read the vault.");
  }
  EXPECT_EQ(error_of(island->call("vault_list")), "The vault is locked. Unlock it to continue.");
  // The password is long enough, so the refusal can come only from the lock. Otherwise anybody at
  // the window could set a password for a vault they cannot open.
  EXPECT_EQ(error_of(island->call("vault_set_password", {{"password", "long enough"}})),
            "The vault is locked. Unlock it to continue.");

  // Three wrong passwords are queued for a single vault_unlock call, which asks again after a
  // wrong one. The prompt's recorded arguments show the retry text.
  peers.answer({"wrong-1", "wrong-2", "wrong-3"});
  EXPECT_EQ(error_of(island->call("vault_unlock", Json::object(), 60s)),
            "That password did not match this Linux account.");
  const std::string asked = file_text(peers.queue().string() + ".asked");
  EXPECT_NE(asked.find("--title=Quonvelli"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Unlock your Quonvelli vault"), std::string::npos) << asked;
  EXPECT_NE(asked.find("That password was not right."), std::string::npos) << "no wrong-password state: " << asked;

  // Cancelling is an answer, not an error: the call succeeds and reports that the vault is still
  // locked.
  peers.answer({"CANCEL"});
  Json cancelled = island->call("vault_unlock", {{"reason", "Open the vault"}}, 60s);
  ASSERT_EQ(error_of(cancelled), "");
  EXPECT_EQ(cancelled["ok"]["unlocked"], false);

  peers.answer({"right-pass"});
  Json unlocked = island->call("vault_unlock", Json::object(), 60s);
  ASSERT_EQ(error_of(unlocked), "");
  EXPECT_EQ(unlocked["ok"]["unlocked"], true);

  // Items through the commands.
  Json login = {{"id", ""}, {"kind", "login"}, {"title", "Bank"}, {"notes", ""},
                {"fields", {{"username", "ana"}, {"password", "pw-secret-1"}, {"website", "https://bank.test"}}},
                {"revision", "anything"}};
  // An empty id asks for a new item. The revision sent along is ignored and replaced, and the
  // password comes back blank, with just its name listed under "secretFields".
  Json saved = island->call("vault_save", {{"item", login}});
  ASSERT_EQ(error_of(saved), "");
  const std::string id = saved["ok"]["id"];
  const std::string rev1 = saved["ok"]["revision"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(rev1, "anything");
  EXPECT_EQ(saved["ok"]["fields"]["password"], "");
  EXPECT_EQ(saved["ok"]["secretFields"], Json::array({"password"}));
  EXPECT_EQ(island->call("vault_list")["ok"],
            Json::parse(R"([{"id":")" + id + R"(","kind":"login","title":"Bank","subtitle":"ana"}])"));
  EXPECT_EQ(island->call("vault_reveal", {{"id", id}, {"field", "password"}})["ok"], "pw-secret-1");
  // Two different refusals: "username" is a plain field and cannot be revealed at all, while
  // "totp" is a secret field that this login never had.
  EXPECT_EQ(error_of(island->call("vault_reveal", {{"id", id}, {"field", "username"}})), "That field is not a secret field.");
  EXPECT_EQ(error_of(island->call("vault_reveal", {{"id", id}, {"field", "totp"}})), "That secret field is empty.");
  EXPECT_EQ(error_of(island->call("vault_get", {{"id", "0123"}})), "Vault item was not found.");

  // A form that leaves the untouched secret out keeps it; a stale revision is refused.
  Json edit = login;
  edit["id"] = id;
  edit["revision"] = rev1;
  // The fields are sent as a whole and replace the old ones. A secret left out is kept, because
  // the form never received its value, but a plain field left out is deleted, as happens to the
  // website here.
  edit["fields"] = {{"username", "ana2"}};
  Json edited = island->call("vault_save", {{"item", edit}});
  ASSERT_EQ(error_of(edited), "");
  EXPECT_EQ(island->call("vault_reveal", {{"id", id}, {"field", "password"}})["ok"], "pw-secret-1");
  EXPECT_FALSE(edited["ok"]["fields"].contains("website")) << "an omitted plain field is dropped";
  // The same edit again still carries the first revision, which the save above has replaced, so an
  // outdated form cannot overwrite newer data.
  EXPECT_EQ(error_of(island->call("vault_save", {{"item", edit}})),
            "This item changed since you opened it. Reopen it before saving.");
  Json retyped = edit;
  // Takes the current revision, so that the refusal comes from the changed kind and not from a
  // stale form.
  retyped["revision"] = edited["ok"]["revision"];
  retyped["kind"] = "card";
  retyped["fields"] = {{"brand", "Visa"}};
  EXPECT_EQ(error_of(island->call("vault_save", {{"item", retyped}})), "An existing item's type cannot be changed.");

  // The view sent back unchanged carries the secret as "" and so clears it.
  Json view = island->call("vault_get", {{"id", id}})["ok"];
  // The view shows the password as "". Sent back, that is a value and clears the secret, unlike a
  // key left out, so a form has to omit secrets the user did not touch.
  ASSERT_EQ(view["secretFields"], Json::array({"password"}));
  Json cleared = island->call("vault_save", {{"item", view}});
  ASSERT_EQ(error_of(cleared), "");
  EXPECT_EQ(cleared["ok"]["secretFields"], Json::array());
  // A cleared secret is revealed as an empty string without an error, unlike "totp" above, which
  // was never stored.
  EXPECT_EQ(island->call("vault_reveal", {{"id", id}, {"field", "password"}})["ok"], "");

  struct Limit {
    const char* name;
    std::string title;
    std::string notes;
    std::string message;
  } limits[] = {
      {"title of 256 bytes", std::string(256, 't'), "", ""},
      {"title of 257 bytes", std::string(257, 't'), "", "The vault item has an invalid or oversized field."},
      {"notes of 32768 bytes", "n", std::string(32768, 'n'), ""},
      {"notes of 32769 bytes", "n", std::string(32769, 'n'), "The vault item has an invalid or oversized field."},
      {"blank title", " ", "", "Choose an item type and enter a title."},
  };
  // An empty `message` means the save succeeds, as error_of() then returns "". The limits count
  // bytes and include their last value: 256 passes and 257 fails. The two accepted notes stay in
  // the vault.
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    Json note = {{"id", ""}, {"kind", "note"}, {"title", l.title}, {"notes", l.notes}, {"fields", Json::object()},
                 {"revision", ""}};
    EXPECT_EQ(error_of(island->call("vault_save", {{"item", note}})), l.message);
  }
  // A single field has the same limit as the notes: 32,769 bytes is one too many.
  Json field_limit = login;
  field_limit["fields"] = {{"username", std::string(32769, 'u')}};
  EXPECT_EQ(error_of(island->call("vault_save", {{"item", field_limit}})),
            "The vault item has an invalid or oversized field.");
  EXPECT_NE(error_of(island->call("vault_save", {{"item", {{"kind", "note"}}}})), "");

  // A key the item gives twice is refused, in the item and in its fields, and nothing is saved.
  const auto listed = island->call("vault_list")["ok"];
  // Sent as raw text because a Json object cannot hold the same key twice. The number in "id" is
  // then used to fetch the matching answer.
  island->send_text(R"({"id":9001,"cmd":"vault_save","args":{"item":{"id":"","kind":"note","title":"A","title":"B",)"
                    R"("notes":"","fields":{},"revision":""}}})");
  EXPECT_EQ(error_of(island->answer(9001)),
            "The argument \"item\" of command \"vault_save\" is invalid: duplicate field `title`.");
  island->send_text(R"({"id":9002,"cmd":"vault_save","args":{"item":{"id":"","kind":"login","title":"A","notes":"",)"
                    R"("fields":{"username":"ana","username":"bob"},"revision":""}}})");
  EXPECT_EQ(error_of(island->answer(9002)),
            "The argument \"item\" of command \"vault_save\" is invalid: duplicate field `username`.");
  // So is an item given twice, and the frame's own keys given twice.
  island->send_text(R"({"id":9003,"cmd":"vault_save","args":{"item":{"id":"","kind":"note","title":"A","notes":"",)"
                    R"("fields":{},"revision":""},"item":{"id":"","kind":"note","title":"B","notes":"","fields":{},)"
                    R"("revision":""}}})");
  EXPECT_EQ(error_of(island->answer(9003)), "The request repeats the key \"item\".");
  // Whichever "cmd" won, the window could have meant the other one, so the request is refused
  // outright.
  island->send_text(R"({"id":9004,"cmd":"vault_list","cmd":"vault_save","args":{"item":{"id":"","kind":"note",)"
                    R"("title":"C","notes":"","fields":{},"revision":""}}})");
  EXPECT_EQ(error_of(island->answer(9004)), "The request repeats the key \"cmd\".");
  island->send_text(R"({"id":9005,"cmd":"vault_save","args":{"item":{"id":"","kind":"note","title":"D","notes":"",)"
                    R"("fields":{},"revision":""}},"args":{}})");
  EXPECT_EQ(error_of(island->answer(9005)), "The request repeats the key \"args\".");
  // Compared with the list taken before the five requests, so a save that happened despite its
  // error would show up.
  EXPECT_EQ(island->call("vault_list")["ok"], listed);

  // The vault password.
  EXPECT_EQ(error_of(island->call("vault_set_password", {{"password", "abcdefg"}})), "Use at least 8 characters.");
  Json with_password = island->call("vault_set_password", {{"password", "vault-pass-1"}}, 60s);
  ASSERT_EQ(error_of(with_password), "");
  EXPECT_EQ(with_password["ok"]["password"], true);
  // Locked on purpose, so that the unlock below has to come from the vault password and not from
  // the account unlock still in force.
  EXPECT_TRUE(island->call("vault_lock")["ok"].is_null());
  EXPECT_EQ(island->call("vault_status")["ok"].dump(),
            R"({"available":true,"method":"password","password":true,"unlocked":false})");
  EXPECT_EQ(error_of(island->call("vault_unlock_password", {{"password", "not it"}}, 60s)), "That password is not right.");
  Json by_password = island->call("vault_unlock_password", {{"password", "vault-pass-1"}}, 60s);
  ASSERT_EQ(error_of(by_password), "");
  EXPECT_EQ(by_password["ok"]["unlocked"], true);

  // Removing answers null, and removing the same id again is an error rather than a silent
  // success.
  EXPECT_TRUE(island->call("vault_remove", {{"id", id}})["ok"].is_null());
  EXPECT_EQ(error_of(island->call("vault_remove", {{"id", id}})), "Vault item was not found.");
  Json removed = island->call("vault_remove_password");
  ASSERT_EQ(error_of(removed), "");
  EXPECT_EQ(removed["ok"]["password"], false);

  const fs::path vault = home.data() / "Quonvelli" / "vault.enc";
  ASSERT_TRUE(fs::exists(vault));
  // The file and the log are searched as plain bytes for the item's password and the account's
  // password.
  EXPECT_EQ(file_text(vault).find("pw-secret-1"), std::string::npos);
  EXPECT_EQ(file_text(home.log()).find("right-pass"), std::string::npos);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
