// The 1Password integration against a fake `op` program on PATH (a real child process): the
// arguments it gets, the token only in its environment, the user's own OP_* variables kept
// from it, its JSON shaped into metadata with the token redacted, and its limits (output
// size, exit code, time). Only the trusted search of PATH finds the program.
#include "app/connectors/onepassword.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "tests/connectors/fake_op.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors {
namespace {

using test::FakeOp;
using test::kToken;
using test::write_program;

using namespace std::chrono_literals;

// The number of members is judged before their names. listItems with {} or with two members gets
// the schema sentence, while exactly one member that is misnamed or not a string gets the sentence
// about query_vault. An unknown operation is refused even when its arguments are an empty object.
TEST(OnePassword, ArgumentsNameOnlyTheVaultOfListItems) {
  struct Case {
    std::string op;
    std::string arguments;
    std::optional<std::string> vault;
    std::string error;  // empty: `vault` is the answer
  };
  const std::string only = "Use only the arguments in this 1Password tool's schema.";
  const std::vector<Case> cases = {
      {"listVaults", "{}", std::nullopt, ""},
      {"listVaults", R"({"query_vault":"x"})", std::nullopt, only},
      {"listItems", R"({"query_vault":"abc"})", "abc", ""},
      {"listItems", R"({"vault":"x"})", std::nullopt, "Choose a vault ID using query_vault."},
      {"listItems", R"({"query_vault":5})", std::nullopt, "Choose a vault ID using query_vault."},
      {"listItems", R"({"query_vault":"a","x":1})", std::nullopt, only},
      {"listItems", "{}", std::nullopt, only},
      {"deleteItem", "{}", std::nullopt, only},
      {"listVaults", "[]", std::nullopt, "Use an argument object."},
  };
  // ASSERT leaves the whole test at the first case with the wrong outcome, so later rows then go
  // unchecked; the trace names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.arguments);
    auto checked = check_onepassword_arguments(c.op, OrderedJson::parse(c.arguments));
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().message;
      // There are two layers here: checked says whether the arguments were accepted, and the value
      // inside is itself optional. For listVaults an accepted answer holds std::nullopt, so
      // testing the outer result alone would not tell a vault from none.
      EXPECT_EQ(*checked, c.vault);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

// The vault ID goes into the program's argument list, so its form is checked first. Letters and
// digits pass, from 1 to 80 characters; a hyphen, an empty string, a non-ASCII letter and 81
// characters are refused.
TEST(OnePassword, ListingArgumentsAndVaultIds) {
  EXPECT_EQ(onepassword_listing_arguments(std::nullopt).value(),
            (std::vector<std::string>{"vault", "list", "--format", "json"}));
  EXPECT_EQ(onepassword_listing_arguments("Ab09").value(),
            (std::vector<std::string>{"item", "list", "--vault", "Ab09", "--format", "json"}));
  for (const std::string& bad : {std::string("a-b"), std::string(81, 'a'), std::string(), std::string("é")})
    EXPECT_EQ(onepassword_listing_arguments(bad).error().message, "Use a vault ID returned by List vaults.") << bad;
  // The longest accepted ID, one character shorter than the refused one in the loop above.
  EXPECT_TRUE(onepassword_listing_arguments(std::string(80, 'a')));
}

TEST(OnePassword, OnlyTheTrustedSearchOfThePathFindsTheProgram) {
  qv::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  // PATH is replaced as a whole, so a real op installed on the machine running the test cannot be
  // found and change the answers.
  qv::test::ScopedEnv path{"PATH", (dir.path() / "bin").string()};
  // The Windows installers' folders, named as there: a program planted in them never runs.
  qv::test::ScopedEnv program_files{"ProgramFiles", (dir.path() / "pf").string()};
  qv::test::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  write_program(dir.path() / "local" / "Microsoft" / "WinGet" / "Links" / "op.exe", "exit 0\n");
  write_program(dir.path() / "local" / "Microsoft" / "WinGet" / "Packages" /
                    "AgileBits.1Password.CLI_Microsoft.Winget.Source_8wekyb3d8bbwe" / "op.exe",
                "exit 0\n");
  write_program(dir.path() / "pf" / "1Password CLI" / "op.exe", "exit 0\n");
  // The folder on PATH exists but is still empty, so the first search fails for want of a program,
  // although three op.exe files stand ready in the installer folders.
  std::filesystem::create_directories(dir.path() / "bin");
  EXPECT_EQ(find_onepassword_program().error().message,
            "Install 1Password CLI (op) and make it available in PATH, then try again.");

  // Adding this one file is the sole change since the failed search, so the success below is owed
  // to PATH.
  write_program(dir.path() / "bin" / "op", "exit 0\n");
  EXPECT_EQ(find_onepassword_program().value(), dir.path() / "bin" / "op");
  // A program on PATH that others may change is not trusted.
  ::chmod((dir.path() / "bin").c_str(), 0777);
  // The program found a moment ago is still there; the folder's mode alone has changed, so this
  // refusal comes from the permission check. The step has to stay last, because the open mode
  // would spoil the earlier lookups.
  EXPECT_FALSE(find_onepassword_program());
}

// The four variables mark the edges of the filter. A name that starts with OP_ in either letter
// case and goes on after it is dropped; the bare name OP_ and unrelated names reach the child.
// They must be set before op.list starts the child, which is when its environment is fixed.
TEST(OnePassword, TheChildGetsTheTokenOnlyInItsEnvironmentAndNoInheritedOpVariables) {
  FakeOp op;
  qv::test::ScopedEnv session{"OP_SESSION_my", "user-session-secret"};
  qv::test::ScopedEnv lower{"op_account", "someone"};
  qv::test::ScopedEnv bare{"OP_", "kept"};
  qv::test::ScopedEnv other{"QV_TEST_KEEP", "yes"};
  auto listed = op.list(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(op.argv(), (std::vector<std::string>{"vault", "list", "--format", "json"}));
  const std::string env = op.env();
  // The closing newline pins the end of the value, so a token with something appended would not
  // match.
  EXPECT_NE(env.find("OP_SERVICE_ACCOUNT_TOKEN=" + std::string(kToken) + "\n"), std::string::npos);
  EXPECT_EQ(env.find("user-session-secret"), std::string::npos);
  EXPECT_EQ(env.find("op_account="), std::string::npos);
  // Newlines on both sides make this a match of the whole entry, not of the tail of a longer name.
  EXPECT_NE(env.find("\nOP_=kept\n"), std::string::npos);
  EXPECT_NE(env.find("QV_TEST_KEEP=yes"), std::string::npos);
  // Arguments of a running process can commonly be read by other users through process listings,
  // which is why the token must not be in them.
  for (const auto& a : op.argv()) EXPECT_EQ(a.find(kToken), std::string::npos) << a;

  // After this second run argv() gives the new arguments, so the checks on the first run have to
  // come before it.
  auto items = op.list("vault42");
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(op.argv(), (std::vector<std::string>{"item", "list", "--vault", "vault42", "--format", "json"}));
}

TEST(OnePassword, OutputIsShapedToMetadataWithTheTokenRedacted) {
  FakeOp op;
  auto listed = op.list(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message;
  // Members outside the metadata are dropped, and an entry left with nothing stays in the list as
  // {}. The token is replaced inside the longer title, not just where it is the entire value.
  EXPECT_EQ(listed->dump(),
            R"([{"id":"i1","title":"Mail","category":"LOGIN"},{"id":"v2","title":"has [redacted] inside"},{}])");
}

TEST(OnePassword, FailuresOfTheProgramAreFixedSentences) {
  struct Case {
    std::string answer;
    std::optional<std::string> size;
    std::string token;
    std::string error;  // empty: succeeds
  };
  // FAKE_SIZE is four less than the size of the output: limit - 4 fills the limit exactly and
  // passes, limit - 3 is one byte over and fails. The ops_wrong row asks for the ordinary list, so
  // its refusal comes from the token alone.
  const std::vector<Case> cases = {
      {"size", std::to_string(kOnePasswordOutputLimit - 4), std::string(kToken), ""},  // exactly the limit
      {"size", std::to_string(kOnePasswordOutputLimit - 3), std::string(kToken),
       "The 1Password metadata response is too large."},
      {"fail", std::nullopt, std::string(kToken),
       "1Password rejected the request. Check the token and its read-only vault access."},
      {"list", std::nullopt, "ops_wrong",
       "1Password rejected the request. Check the token and its read-only vault access."},
      {"text", std::nullopt, std::string(kToken), "1Password returned invalid metadata."},
      {"object", std::nullopt, std::string(kToken), "1Password did not return a metadata list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " " + c.size.value_or(""));
    FakeOp op;
    // The fake is steered through its environment, which works because names outside the OP_
    // prefix are passed on to the child.
    qv::test::ScopedEnv answer{"FAKE_ANSWER", c.answer};
    qv::test::ScopedEnv size{"FAKE_SIZE", c.size};
    auto listed = op.list(std::nullopt, c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().message;
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message, c.error);
    }
  }
}

TEST(OnePassword, AHangingProgramIsKilledAtTheTimeLimit) {
  FakeOp op;
  qv::test::ScopedEnv answer{"FAKE_ANSWER", "hang"};
  const auto started = std::chrono::steady_clock::now();
  auto listed = op.list(std::nullopt, std::string(kToken), 300ms);
  ASSERT_FALSE(listed);
  // The sentence is fixed text: it says 25 seconds although this call allowed 300 ms.
  EXPECT_EQ(listed.error().message, "1Password did not respond within 25 seconds.");
  // Twenty seconds is below the 25 of the sentence, so passing shows that the 300 ms limit ended
  // the wait, with ample slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// No FakeOp is used here, since it would provide a program; the listing is started directly, with
// PATH naming a folder that was never created.
TEST(OnePassword, NoProgramMeansInstallIt) {
  qv::test::TempDir dir;
  qv::test::ScopedEnv path{"PATH", (dir.path() / "nothing").string()};
  qv::test::ScopedEnv program_files{"ProgramFiles", std::nullopt};
  qv::test::ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  AsyncRuntime runtime{2, 1};
  // The coroutine runs on the runtime's threads while get() blocks the test thread until it has
  // finished, so the runtime outlives the work it carries.
  auto listed = asio::co_spawn(runtime.executor(), run_onepassword_listing(runtime, std::string(kToken), std::nullopt),
                               asio::use_future)
                    .get();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "Install 1Password CLI (op) and make it available in PATH, then try again.");
}

}  // namespace
}  // namespace qv::connectors
