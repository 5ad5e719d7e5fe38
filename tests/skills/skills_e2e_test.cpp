// The real quonvelli binary: a companion writes its own skills with skill_workshop in real
// turns against the loopback provider (saved at once in a clean turn, held as a proposal
// after a web search), reads one with skill_read; Settings reviews the proposal and imports
// a Claude Code skill over the IPC, and a review on request proposes a learned skill.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/skills/learning_mode.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kClean =
    "---\nname: weekly-report\ndescription: Use when writing the weekly report.\n---\nCollect the numbers.\nWrite three "
    "bullets.\n";
const std::string kHeld =
    "---\nname: trip-notes\ndescription: Use when planning a trip.\n---\nList the stops.\nBook the trains.\n";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The results of the tool calls in a request, by call id.
std::map<std::string, std::string> tool_results(const Json& body) {
  std::map<std::string, std::string> out;
  for (const auto& m : body.value("messages", Json::array()))
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
  return out;
}

// The result of a call in the latest request that carries it ("" when none does).
std::string result_of(const std::vector<Json>& bodies, const std::string& call_id) {
  for (auto it = bodies.rbegin(); it != bodies.rend(); ++it)
    if (auto results = tool_results(*it); results.contains(call_id)) return results[call_id];
  return {};
}

std::set<std::string> offered(const Json& body) {
  std::set<std::string> names;
  for (const auto& tool : body.value("tools", Json::array())) names.insert(tool["function"]["name"]);
  return names;
}

std::vector<std::string> skill_names(const fs::path& db_path) {
  auto db = Db::open(db_path);
  std::vector<std::string> names;
  if (!db) return names;
  auto st = db->prepare("SELECT document FROM skills ORDER BY id");
  if (!st) return names;
  while (*st->step()) names.push_back(Json::parse(st->text(0))["name"]);
  return names;
}

TEST(SkillsEndToEnd, WorkshopInCleanAndHeldTurnsReadReviewAndImport) {
  test::TempDir profile;
  write(profile.path() / ".claude" / "skills" / "lint" / "SKILL.md",
        "---\r\nname: lint-fix\r\ndescription: Use when lint fails.\r\n---\r\nRun the linter.\r\n");
  write(profile.path() / ".claude" / "skills" / "lint" / "scripts" / "run.sh", "npm run lint\n");
  write(profile.path() / "elsewhere" / "SKILL.md", "---\nname: outside\ndescription: d\n---\nx\n");
  std::error_code ec;
  fs::create_directory_symlink(profile.path() / "elsewhere", profile.path() / ".claude" / "skills" / "linked", ec);
  ASSERT_FALSE(ec);

  std::mutex mu;
  std::vector<Json> bodies;
  std::string skill_id;  // the clean skill's id, once saved
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu);
    bodies.push_back(body);
    const auto results = tool_results(body);
    // The person's latest message picks the script; earlier ones stay in the history.
    std::string text;
    for (const auto& m : body.value("messages", Json::array())) {
      if (m.value("role", "") != "user") continue;
      const Json content = m.value("content", Json());
      const std::string said = content.is_string() ? content.get<std::string>() : content.dump();
      for (const char* phrase : {"Save my weekly report routine", "Look up trains and keep it as a skill",
                                 "Write the weekly report", "Follow my weekly report skill", "Follow @skill:"})
        if (said.starts_with(phrase)) text = said;
    }
    if (request.body.find("You maintain one companion's skill library") != std::string::npos)
      return test::FakeProvider::chat_completion(
          R"({"experience":{"cue":"packing","lesson":"use packing-list","evidence":"asked"},"operations":[)"
          R"({"action":"create","name":"Packing List","description":"Use when packing for a trip.","body":"Pack light."}]})");
    if (text.find("Save my weekly report routine") != std::string::npos) {
      if (!results.contains("c_create"))
        return test::FakeProvider::chat_tool_calls(
            {{"c_create", "skill_workshop", OrderedJson{{"action", "create"}, {"content", kClean}}.dump()}});
      return test::FakeProvider::chat_completion("Saved.");
    }
    if (text.find("Look up trains and keep it as a skill") != std::string::npos) {
      if (!results.contains("c_search"))
        return test::FakeProvider::chat_tool_calls({{"c_search", "web_search", R"({"query":"trains"})"}});
      if (!results.contains("c_held"))
        return test::FakeProvider::chat_tool_calls(
            {{"c_held", "skill_workshop", OrderedJson{{"action", "create"}, {"content", kHeld}}.dump()}});
      if (!results.contains("c_patch"))
        return test::FakeProvider::chat_tool_calls(
            {{"c_patch", "skill_workshop",
              OrderedJson{{"action", "patch"}, {"id", skill_id}, {"old_text", "three"}, {"new_text", "four"}}.dump()}});
      return test::FakeProvider::chat_completion("Proposed.");
    }
    if (text.find("Follow my weekly report skill") != std::string::npos) return test::FakeProvider::chat_completion("On it.");
    if (text.find("Write the weekly report") != std::string::npos) {
      if (!results.contains("c_read"))
        return test::FakeProvider::chat_tool_calls({{"c_read", "skill_read", OrderedJson{{"id", skill_id}}.dump()}});
      return test::FakeProvider::chat_completion("Done.");
    }
    return test::FakeProvider::chat_completion("Hello.");
  });

  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::RunningProgram program(home, {"USERPROFILE=" + profile.path().string(), "CODEX_HOME=" +
                                    (profile.path() / "no-codex").string()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  const fs::path connectors = home.data() / "Quonvelli" / "connectors.db";

  auto send = [&](const std::string& text) {
    return island->call("chat_send", {{"query", text}, {"context", nullptr}, {"companionId", "quon"}}, 30s);
  };

  // A clean turn saves the skill at once.
  auto first = send("Save my weekly report routine");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(offered(bodies.front()).contains("skill_workshop"));
    EXPECT_FALSE(offered(bodies.front()).contains("skill_read"));  // no skills yet
    const Json created = Json::parse(result_of(bodies, "c_create"));
    ASSERT_TRUE(created.contains("created")) << created.dump();
    EXPECT_EQ(created["created"]["name"], "weekly-report");
    EXPECT_EQ(created["created"]["revision"], 1);
    skill_id = created["created"]["id"];
  }
  // After a web search the new skill waits for review and the patch is refused.
  auto second = send("Look up trains and keep it as a skill");
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(result_of(bodies, "c_held"),
              R"({"proposed":{"name":"trip-notes"},"note":"This turn read outside content, so the skill waits for the person's review in Control. Tell them what it does and why."})");
    EXPECT_EQ(result_of(bodies, "c_patch"),
              R"({"error":"Nothing was changed: this turn read outside content, so a skill is only patched or deleted from the person's next message."})");
  }
  // The next turn offers skill_read and reads the saved text.
  auto third = send("Write the weekly report");
  ASSERT_TRUE(third.contains("ok")) << third.dump();
  {
    std::lock_guard lock(mu);
    const std::string read_text = result_of(bodies, "c_read");
    ASSERT_FALSE(read_text.empty());
    const Json read = Json::parse(read_text);
    EXPECT_EQ(read["name"], "weekly-report") << read_text;
    EXPECT_EQ(read["path"], "SKILL.md");
    EXPECT_EQ(read["content"], kClean);
    bool catalogue = false;  // the skill's id in the system text of the turn that read it
    for (const auto& b : bodies)
      if (tool_results(b).contains("c_read")) catalogue = b["messages"][0].value("content", "").find(skill_id) != std::string::npos;
    EXPECT_TRUE(catalogue);
  }

  // "@skill:" names a skill of the companion for this message, or refuses the message.
  auto referenced = send("Follow my weekly report skill @skill:weekly-report");
  ASSERT_TRUE(referenced.contains("ok")) << referenced.dump();
  {
    std::lock_guard lock(mu);
    const std::string expected = "The user explicitly referenced these skills in this message: "
                                 "[{\"reference\":\"@skill:weekly-report\",\"id\":\"" + skill_id +
                                 "\",\"name\":\"weekly-report\"}]";
    bool found = false;
    for (const auto& b : bodies)
      if (b.dump().find("Follow my weekly report skill") != std::string::npos)
        found = found || b["messages"][0].value("content", "").find(expected) != std::string::npos;
    EXPECT_TRUE(found);
  }
  auto missing = send("Follow @skill:nowhere please");
  EXPECT_EQ(missing["error"], "nowhere is not available to this companion. Assign it in Apps & skills first.")
      << missing.dump();

  // Settings reviews the proposal: accepted once only.
  EXPECT_EQ(island->call("skill_proposals", Json::object())["error"],
            "Only Settings or the Workspace can review skills.");
  auto proposals = settings->call("skill_proposals", Json::object());
  ASSERT_TRUE(proposals.contains("ok")) << proposals.dump();
  ASSERT_EQ(proposals["ok"].size(), 1u);
  EXPECT_EQ(proposals["ok"][0]["name"], "trip-notes");
  EXPECT_EQ(proposals["ok"][0]["companionId"], "quon");
  const auto proposal_id = proposals["ok"][0]["id"].get<std::int64_t>();
  auto accepted = settings->call("skill_proposal_decide", {{"id", proposal_id}, {"accept", true}});
  EXPECT_EQ(accepted["ok"], "trip-notes") << accepted.dump();
  auto again = settings->call("skill_proposal_decide", {{"id", proposal_id}, {"accept", true}});
  EXPECT_EQ(again["error"], "That proposal was already decided.");

  // The Claude Code skill folder is listed (the linked one is not) and imported.
  auto external = settings->call("skill_external_list", Json::object());
  ASSERT_TRUE(external.contains("ok")) << external.dump();
  ASSERT_EQ(external["ok"].size(), 1u) << external.dump();
  EXPECT_EQ(external["ok"][0]["source"], "claude");
  EXPECT_EQ(external["ok"][0]["name"], "lint-fix");
  auto outside = settings->call("skill_external_import",
                                {{"path", (profile.path() / "elsewhere").string()}, {"companionId", "quon"}});
  EXPECT_EQ(outside["error"], "Import a skill from Claude Code or Codex only.");
  auto imported = settings->call("skill_external_import",
                                 {{"path", external["ok"][0]["path"]}, {"companionId", "quon"}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  EXPECT_EQ(imported["ok"]["name"], "lint-fix");
  EXPECT_EQ(imported["ok"]["revision"], 1);
  EXPECT_EQ(imported["ok"]["files"], Json::parse(R"({"scripts/run.sh":"npm run lint\n"})"));
  EXPECT_EQ(imported["ok"]["content"],
            "---\r\nname: lint-fix\r\ndescription: Use when lint fails.\r\n---\r\nRun the linter.\r\n");
  EXPECT_EQ(imported["ok"]["companionIds"], Json::array({"quon"}));

  // A review on request: in the default approval mode the new skill is proposed.
  auto learned =
      island->call_ordered("skill_learn", {{"companionId", "quon"}, {"request", "Make a skill for packing"}}, 30s);
  ASSERT_TRUE(learned.contains("ok")) << learned.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : learned["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "updated", "skipped", "experience", "noEntry", "cached",
                                            "proposed"}));
  EXPECT_EQ(learned["ok"]["proposed"], OrderedJson::array({"packing-list"}));
  EXPECT_EQ(learned["ok"]["created"], OrderedJson::array());
  auto after = settings->call("skill_proposals", Json::object());
  ASSERT_EQ(after["ok"].size(), 1u) << after.dump();
  EXPECT_EQ(after["ok"][0]["name"], "packing-list");
  program.stop();

  // The held create saved nothing, and the proposal was accepted once.
  auto names = skill_names(connectors);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lint-fix", "trip-notes", "weekly-report"}));
}

// In "auto" learning mode a review on request saves what it learns even after the
// conversation read outside content; the companion's own proposal of a name it already has
// is refused on acceptance, so the name keeps naming one skill.
TEST(SkillsEndToEnd, AReviewAfterOutsideContentSavesAndATakenNameIsNotAcceptedAgain) {
  const std::string twin =
      "---\nname: weekly-report\ndescription: Use when sending the weekly report.\n---\nAsk the team for figures.\n"
      "Mail it on Monday.\n";
  std::mutex mu;
  std::vector<Json> bodies;
  std::string skill_id;
  int reviews = 0;
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mu);
    bodies.push_back(body);
    const auto results = tool_results(body);
    if (request.body.find("You maintain one companion's skill library") != std::string::npos) {
      ++reviews;
      return test::FakeProvider::chat_completion(
          R"({"experience":{"cue":"packing","lesson":"use packing-list","evidence":"asked"},"operations":[)"
          R"({"action":"create","name":"Packing List","description":"Use when packing for a trip.","body":"Pack light."},)"
          R"({"action":"patch","id":")" + skill_id + R"(","append":"Send it before noon."}]})");
    }
    // The person's latest message picks the script; earlier ones stay in the history.
    std::string said;
    for (const auto& m : body.value("messages", Json::array())) {
      const Json content = m.value("content", Json());
      if (m.value("role", "") != "user" || !content.is_string()) continue;
      for (const char* phrase : {"Save my weekly report routine", "Look up the mail times", "Follow @skill:"})
        if (content.get<std::string>().starts_with(phrase)) said = content;
    }
    if (said.starts_with("Save my weekly report routine")) {
      if (!results.contains("c_create"))
        return test::FakeProvider::chat_tool_calls(
            {{"c_create", "skill_workshop", OrderedJson{{"action", "create"}, {"content", kClean}}.dump()}});
      return test::FakeProvider::chat_completion("Saved.");
    }
    if (said.starts_with("Look up the mail times")) {
      if (!results.contains("c_search"))
        return test::FakeProvider::chat_tool_calls({{"c_search", "web_search", R"({"query":"mail times"})"}});
      if (!results.contains("c_twin"))
        return test::FakeProvider::chat_tool_calls(
            {{"c_twin", "skill_workshop", OrderedJson{{"action", "create"}, {"content", twin}}.dump()}});
      return test::FakeProvider::chat_completion("Proposed.");
    }
    return test::FakeProvider::chat_completion("Hello.");
  });

  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  ASSERT_NO_FATAL_FAILURE(test::learn_skills_automatically(home));
  auto keyed = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(keyed.island && keyed.settings);
  auto& settings = keyed.settings;
  auto& island = keyed.island;
  auto send = [&](const std::string& text) { return island->call("chat_send", test::quon_chat_send_args(text), 30s); };

  auto first = send("Save my weekly report routine");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  {
    std::lock_guard lock(mu);
    const Json created = Json::parse(result_of(bodies, "c_create"), nullptr, false);
    ASSERT_TRUE(created.contains("created")) << created.dump();
    skill_id = created["created"]["id"];
  }
  auto second = send("Look up the mail times");
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  {
    std::lock_guard lock(mu);
    EXPECT_NE(result_of(bodies, "c_twin").find(R"("proposed":{"name":"weekly-report"})"), std::string::npos)
        << result_of(bodies, "c_twin");
  }

  auto learned =
      island->call_ordered("skill_learn", {{"companionId", "quon"}, {"request", "Make a skill for packing"}}, 30s);
  ASSERT_TRUE(learned.contains("ok")) << learned.dump();
  EXPECT_EQ(learned["ok"]["created"], OrderedJson::array({"packing-list"})) << learned.dump();
  EXPECT_EQ(learned["ok"]["updated"], OrderedJson::array({"weekly-report"})) << learned.dump();
  EXPECT_EQ(learned["ok"]["proposed"], OrderedJson::array()) << learned.dump();

  auto proposals = settings->call("skill_proposals", Json::object());
  ASSERT_TRUE(proposals.contains("ok")) << proposals.dump();
  ASSERT_EQ(proposals["ok"].size(), 1u) << proposals.dump();
  EXPECT_EQ(proposals["ok"][0]["name"], "weekly-report");
  auto accepted = settings->call("skill_proposal_decide", {{"id", proposals["ok"][0]["id"]}, {"accept", true}});
  EXPECT_EQ(accepted["error"], "This companion already has a skill named weekly-report. Rename or remove that one first.")
      << accepted.dump();
  EXPECT_EQ(settings->call("skill_proposals", Json::object())["ok"].size(), 1u);

  auto referenced = send("Follow @skill:weekly-report today");
  EXPECT_TRUE(referenced.contains("ok")) << referenced.dump();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reviews, 1);
  }
  keyed.program->stop();
  auto names = skill_names(home.data() / "Quonvelli" / "connectors.db");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"packing-list", "weekly-report"}));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// "@skill:" finds a companion's skill by its ID as well as by its name, so an import that
// names a skill with the ID of another of the companion's skills is refused, while the same
// import for another companion is taken.
TEST(SkillsEndToEnd, AnImportNamedWithAnotherSkillsIdIsRefused) {
  test::TempDir profile;
  write(profile.path() / ".claude" / "skills" / "lint" / "SKILL.md",
        "---\nname: lint-fix\ndescription: Use when lint fails.\n---\nRun the linter.\n");
  test::ProgramHome home;
  test::RunningProgram program(home, {"USERPROFILE=" + profile.path().string(),
                                      "CODEX_HOME=" + (profile.path() / "no-codex").string()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);

  auto path_of = [&](const std::string& name) {
    const Json listed = settings->call("skill_external_list", Json::object());
    for (const auto& s : listed.value("ok", Json::array()))
      if (s.value("name", "") == name) return s.value("path", "");
    ADD_FAILURE() << name << " is not listed: " << listed.dump();
    return std::string();
  };
  const Json first = settings->call("skill_external_import", {{"path", path_of("lint-fix")}, {"companionId", "quon"}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const std::string id = first["ok"]["id"];

  write(profile.path() / ".claude" / "skills" / "twin" / "SKILL.md",
        "---\nname: " + id + "\ndescription: Use when testing.\n---\nDo the other thing.\n");
  const std::string twin = path_of(id);
  const Json refused = settings->call("skill_external_import", {{"path", twin}, {"companionId", "quon"}});
  EXPECT_EQ(refused["error"], "This companion already has a skill whose ID is " + id + ". Choose another name.");
  const Json elsewhere = settings->call("skill_external_import", {{"path", twin}, {"companionId", "someone-else"}});
  EXPECT_TRUE(elsewhere.contains("ok")) << elsewhere.dump();
}

}  // namespace
}  // namespace qv
