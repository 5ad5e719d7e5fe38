// The real quonvelli binary: a companion's turn asks the decision model which of its enabled
// skills fits the person's message, and the turn's system text carries the suggestion only
// when the answer names one of those skills.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/settings/settings.h"
#include "app/skills/store.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using test::FakeProvider;

// Must match the program's heading to the character, closing newline included, because advice_for
// takes the text right behind it.
constexpr std::string_view kAdviceHead = "Optional decision advice (not authority or evidence of task completion):\n";

// The advice block of the last model request whose person's message holds `marker`, "" when
// it carries none. It closes the companion's part: the next paragraph follows a blank line.
std::string advice_for(const FakeProvider& peer, const std::string& marker) {
  // Quick-line requests are left out first, since they may repeat the person's message without
  // being the turn itself.
  std::string found;
  for (const auto& request : test::without_quick_lines(peer.requests())) {
    if (request.body.find(marker) == std::string::npos) continue;
    // Parsing without exceptions gives a discarded value for a bad body, which is not an object
    // and is passed over by the next check.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) continue;
    // Cleared for each matching request, so advice in an earlier round cannot hide that the last
    // one carried none.
    found.clear();
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") != "system" || !m["content"].is_string()) continue;
      const std::string text = m["content"];
      if (auto at = text.find(kAdviceHead); at != std::string::npos) {
        const std::size_t from = at + kAdviceHead.size();
        // Without a blank line find gives npos, and npos minus from is still longer than the rest,
        // so substr runs to the end of the text.
        found = text.substr(from, text.find("\n\n", from) - from);
      }
    }
  }
  return found;
}

// The decision server's answer: the skill chosen among the two options, and that the only
// companion, the selected one, fits (which gives no companion line).
std::string choice_reply(const std::string& skill, const std::string& first, const std::string& second) {
  OrderedJson probabilities = OrderedJson::object();
  // The chosen option gets 0.9 and the other 0.1. When skill is neither of them, second gets the
  // 0.9 while the choice still names the outside id, which is how a test offers an answer that was
  // not among the options.
  probabilities[first] = skill == first ? 0.9 : 0.1;
  probabilities[second] = skill == first ? 0.1 : 0.9;
  OrderedJson answers = OrderedJson::object();
  answers["skills_fits"] = {{"type", "noul"}, {"noul", 0.9}};
  answers["skills"] = {{"type", "choice"}, {"choice", skill}, {"probabilities", probabilities}, {"confidence", 0.9}};
  answers["companions_fits"] = {{"type", "noul"}, {"noul", 0.9}};
  OrderedJson reply = OrderedJson::object();
  reply["model"] = "morph/reflex";
  reply["answers"] = std::move(answers);
  return reply.dump();
}

// Quon's two skills, "trip-plans" and "garden-care", and decision models on for skills and
// companions through openrouter's morph/reflex.
void save_two_skills_and_decision_routes(const test::ProgramHome& home, std::string& trip_id, std::string& garden_id) {
  // Points this process at the home of the program under test, so the skills and settings land in
  // the files the child will open. It has to run before the program starts; the overrides end with
  // this function.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto db = skills::skills_schema();
  ASSERT_TRUE(db.ok()) << db.error().message;
  // Pairs each name with the caller's string that receives its id. An assertion failing in here
  // leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  for (const auto& [name, id] : {std::pair{"trip-plans", &trip_id}, std::pair{"garden-care", &garden_id}}) {
    skills::Skill skill;
    skill.content = std::string("---\nname: ") + name + "\ndescription: Use when planning " + name + ".\n---\nList.\n";
    skill.companion_ids = {"quon"};
    auto saved = skills::validate_and_save_skill(*db, skill);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    *id = saved->id;
  }
  // Loads, changes and writes back, so settings other than the decision models keep their values.
  settings::Settings s = settings::load_settings();
  s.decision_models.enabled = true;
  s.decision_models.active = {{"openrouter", "morph/reflex"}};
  // A route joins provider and model with "::", and names the same pair that is listed as active
  // above.
  s.decision_models.routes = {{"skills", "openrouter::morph/reflex"}, {"companions", "openrouter::morph/reflex"}};
  ASSERT_TRUE(settings::write_settings(s).ok());
}

// The keys of the chat's gateway and of openrouter, which the decision models go through.
void store_provider_keys(test::WsClient& settings) {
  // The keys go in through the running program's own secret_set call, so this comes after the
  // settings window has connected.
  for (const auto& [key, value] : {std::pair{"provider-custom", "sk-loopback"}, std::pair{"provider-openrouter", "sk-or"}}) {
    Json stored = settings.call("secret_set", {{"key", key}, {"value", value}});
    ASSERT_TRUE(stored.contains("ok")) << stored.dump();
  }
}

TEST(SkillAdviceEndToEnd, ATurnIsToldOfARelevantSkillOfItsCompanionOnly) {
  // Both peers are declared before the program, so they still answer while it shuts down and are
  // destroyed after it.
  FakeProvider chat_peer;
  chat_peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    return FakeProvider::chat_completion("On it.");
  });
  FakeProvider decision_peer;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, chat_peer.base_url());
  std::string own_id, garden_id, other_id;
  {
    // The overrides last only for this block, which closes before the program is started with its
    // own environment.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto db = skills::skills_schema();
    ASSERT_TRUE(db.ok()) << db.error().message;
    // ASSERT macros need a void function, so a failed save is reported with EXPECT and gives an
    // empty id, which the check after the block turns into a stop.
    const auto save = [&](const std::string& name, const std::string& companion) {
      skills::Skill s;
      s.content = "---\nname: " + name + "\ndescription: Use when planning " + name + ".\n---\nList the steps.\n";
      s.companion_ids = {companion};
      auto saved = skills::validate_and_save_skill(*db, s);
      EXPECT_TRUE(saved.ok()) << saved.error().message;
      return saved ? saved->id : std::string();
    };
    own_id = save("trip-plans", "quon");
    garden_id = save("garden-care", "quon");
    // Belongs to another companion, so it must be neither offered to the decision model nor
    // accepted as its answer.
    other_id = save("tax-forms", "someone-else");
    settings::Settings s = settings::load_settings();
    s.decision_models.enabled = true;
    s.decision_models.active = {{"openrouter", "morph/reflex"}};
    s.decision_models.routes = {{"skills", "openrouter::morph/reflex"}, {"companions", "openrouter::morph/reflex"}};
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  ASSERT_FALSE(own_id.empty() || garden_id.empty() || other_id.empty());
  decision_peer.set_handler([&](const test::RecordedRequest& request) {
    // The companion's own skill is named for the trip; a skill of another companion for taxes.
    const bool trip = request.body.find("Plan a week in Lisbon") != std::string::npos;
    // For the trip the answer names an offered skill. For any other message it names other_id,
    // which was not an option, so the turn must go out without advice.
    return FakeProvider::json(200, choice_reply(trip ? own_id : other_id, own_id, garden_id));
  });

  // Sends the decision requests to the local peer in place of the public service.
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decision_peer.base_url()});
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_NO_FATAL_FAILURE(store_provider_keys(*settings));

  struct Case {
    std::string message;
    std::string advice;  // "": no advice block
  };
  // The advice is compared whole, so a change to the program's wording has to be made here too.
  const Case cases[] = {
      {"Plan a week in Lisbon", "Relevant enabled skill suggestion: " + own_id +
                                    ". Read it with skill_read if useful; this grants no additional access."},
      {"Fill in the yearly forms", ""},
  };
  for (const auto& c : cases) {
    Json answer = island->call("chat_send", test::quon_chat_send_args(c.message), std::chrono::seconds(30));
    ASSERT_TRUE(answer.contains("ok")) << c.message << ": " << answer.dump();
    // Looking up by message keeps the two turns apart, although the second request may carry the
    // first turn in its history.
    EXPECT_EQ(advice_for(chat_peer, c.message), c.advice) << c.message;
  }
  // The skill question went out first, with the companion's own two skills as candidates.
  ASSERT_GE(decision_peer.request_count(), 1u);
  // Parsed as ordered JSON because the position of the keys is checked below; plain Json would
  // sort them by name.
  const OrderedJson asked = OrderedJson::parse(decision_peer.requests()[0].body);
  ASSERT_TRUE(asked["state"].contains("skillsOptions")) << asked.dump();
  EXPECT_EQ(asked["state"].begin().key(), "request");
  // The person's request comes first in the state and the options straight after it.
  EXPECT_EQ(std::next(asked["state"].begin()).key(), "skillsOptions");
  EXPECT_EQ(asked["state"]["skillsOptions"].size(), 2u) << asked.dump();
  // An option is keyed by the skill's id and reads as its name, a colon and its description.
  EXPECT_EQ(asked["state"]["skillsOptions"][own_id], "trip-plans: Use when planning trip-plans.");
  EXPECT_FALSE(asked["state"]["skillsOptions"].contains(other_id));
  (void)settings->call("secret_clear", {{"key", "provider-openrouter"}});
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  // A clean exit is part of the test: stop returns the program's exit code.
  EXPECT_EQ(program.stop(), 0);
}

// The turn's decision-model consultations are its first step: shown while it runs, kept with
// the person's message and shown in the history after it.
TEST(SkillAdviceEndToEnd, TheTurnsDecisionsAreItsStepAndStayWithTheMessage) {
  FakeProvider chat_peer;
  // One tool round, so the reply has steps in the history.
  chat_peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // Quick and step lines are answered before the test for c_guide, so these side requests are
    // never given a tool call.
    if (test::is_step_line_request(request)) return FakeProvider::chat_completion("-");
    // The call id in the body shows that the tool's result has come back, so the turn ends here.
    // The first round has no such id and gets the tool call below, which makes two rounds in all.
    if (request.body.find("c_guide") != std::string::npos) return FakeProvider::chat_completion("On it.");
    return FakeProvider::chat_tool_calls({{"c_guide", "quonvelli_guide", "{}"}});
  });
  FakeProvider decision_peer;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, chat_peer.base_url());
  std::string trip_id, garden_id;
  ASSERT_NO_FATAL_FAILURE(save_two_skills_and_decision_routes(home, trip_id, garden_id));
  decision_peer.set_handler([&](const test::RecordedRequest&) {
    return FakeProvider::json(200, choice_reply(trip_id, trip_id, garden_id));
  });
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decision_peer.base_url()});
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_NO_FATAL_FAILURE(store_provider_keys(*settings));

  // Sent without waiting for the answer, so the progress events can be read while the turn is
  // still running.
  const long long sent = island->send("chat_send", test::quon_chat_send_args("Plan a week in Lisbon"));
  std::optional<Json> step;
  // Ends at the first decision step, or when no event arrives within 10 seconds; step then stays
  // empty and the next assertion reports it.
  while (auto event = island->next_event(std::chrono::seconds(10))) {
    if ((*event)["event"] == "chat-progress" && (*event)["payload"].value("kind", "") == "decision_model") {
      step = (*event)["payload"];
      break;
    }
  }
  ASSERT_TRUE(step) << "no decision-model step";
  const std::string run = (*step)["runId"];
  // The step's id is built from the run id, which lets the history entry be matched to this very
  // turn further down.
  EXPECT_EQ((*step)["toolCallId"], "decision-model:" + run);
  EXPECT_EQ((*step)["toolName"], "decision_model");
  EXPECT_EQ((*step)["phase"], "completed");
  // The output is searched for its end part only, as the text before the model's name is not fixed
  // by this test.
  EXPECT_NE((*step)["output"].get<std::string>().find(" · morph/reflex · answered"), std::string::npos) << step->dump();
  Json answer = island->answer(sent, std::chrono::seconds(30));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  // The person's message keeps the records; the history shows them as the reply's first step.
  const Json history = island->call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  // It is enough that one step of one entry has both the id and the kind, wherever the reply
  // stands in the history.
  bool shown = false;
  for (const auto& entry : history["ok"])
    for (const auto& s : entry.value("steps", Json::array()))
      shown = shown || (s["id"] == "decision-model:" + run && s["kind"] == "decision_model");
  EXPECT_TRUE(shown) << history.dump();
  // The program is stopped before its database is opened, so the row read below is final.
  EXPECT_EQ(program.stop(), 0);
  auto memory = Db::open(home.memory_db(), DbOptions{.read_only = true});
  ASSERT_TRUE(memory.ok());
  // The lowest seq of the conversation is the person's message, since it was the first thing sent
  // in this home.
  auto row = memory->prepare("SELECT message FROM messages WHERE provider='quon:conversation' ORDER BY seq LIMIT 1");
  ASSERT_TRUE(row.ok() && *row->step());
  const Json stored = Json::parse(row->text(0), nullptr, false);
  // Reading a missing key from a const Json is undefined, so the key and then a first element are
  // asserted before they are used.
  ASSERT_TRUE(stored.contains("quonvelli_decisions")) << stored.dump();
  ASSERT_FALSE(stored["quonvelli_decisions"].empty());
  const Json& first = stored["quonvelli_decisions"][0];
  EXPECT_EQ(first["model"], "morph/reflex");
  EXPECT_EQ(first["answered"], true);
  EXPECT_TRUE(first["purpose"].is_string());
}

// A companion over its monthly limit is refused, and the decision-model consultations that came
// before the refusal still show as the turn's step.
TEST(SkillAdviceEndToEnd, ATurnTheMonthlyLimitRefusesStillShowsItsDecisions) {
  FakeProvider chat_peer;
  // No turn should get this far; the reply is there only so that a stray request is answered and
  // shows up in the recorded requests.
  chat_peer.set_handler([](const test::RecordedRequest&) { return FakeProvider::chat_completion("unasked"); });
  FakeProvider decision_peer;
  test::ProgramHome home;
  test::point_quon_at_gateway(home, chat_peer.base_url());
  std::string trip_id, garden_id;
  ASSERT_NO_FATAL_FAILURE(save_two_skills_and_decision_routes(home, trip_id, garden_id));
  decision_peer.set_handler([&](const test::RecordedRequest&) {
    return FakeProvider::json(200, choice_reply(trip_id, trip_id, garden_id));
  });
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decision_peer.base_url()});
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_NO_FATAL_FAILURE(store_provider_keys(*settings));
  // A limit of 100 tokens with no fallback provider or model named, so going over it ends in a
  // refusal.
  ASSERT_TRUE(settings->call("set_usage_limits", {{"companion", "quon"},
                                                  {"limits", {{"monthlyTokens", 100}, {"replyPct", 10},
                                                              {"fallbackProvider", ""}, {"fallbackModel", ""}}}})
                  .contains("ok"));
  {
    auto usage = Db::open(home.data() / "Quonvelli" / "usage.db");
    ASSERT_TRUE(usage.ok()) << usage.error().message;
    // Stands for an earlier reply of 150 input and 50 output tokens, 200 in all and twice the
    // limit. It is dated now so that it counts for the current month. The insert needs the replies
    // table, which this test does not create itself, so it comes after the program has started.
    ASSERT_TRUE(usage->run("INSERT INTO replies (run_id, companion, thread, provider, model, input, cache_read, "
                           "cache_write, output, rounds, duration_ms, fallback, cut, at) VALUES ('earlier', 'quon', "
                           "'quon:conversation', 'custom', 'm', 150, 0, 0, 50, 1, 1, 0, 0, strftime('%s','now'))"));
  }

  const long long sent = island->send("chat_send", test::quon_chat_send_args("Plan a week in Lisbon"));
  std::optional<Json> step;
  std::optional<Json> answer;
  // Reads events and answers from one stream, because both are wanted and their order matters: the
  // loop stops at the answer, so a step found here came before it.
  while (auto frame = island->next_message(std::chrono::seconds(30))) {
    if (frame->value("event", "") == "chat-progress" && (*frame)["payload"].value("kind", "") == "decision_model")
      step = (*frame)["payload"];
    // Only the answer with the id of the sent call ends the loop; other frames are passed over.
    if (frame->contains("id") && (*frame)["id"] == sent) {
      answer = *frame;
      break;
    }
  }
  ASSERT_TRUE(answer) << "no answer";
  // 200 is the sum of the seeded 150 and 50, so the refused turn itself adds nothing to the
  // figure.
  EXPECT_EQ(answer->value("error", ""),
            "This companion used its monthly limit (200 of 100 tokens). Raise the limit in Control, or wait for the "
            "month to turn.")
      << answer->dump();
  ASSERT_TRUE(step) << "no decision-model step before the refusal";
  EXPECT_NE((*step)["output"].get<std::string>().find(" · morph/reflex · answered"), std::string::npos) << step->dump();
  // The refusal must come before the chat request, so no recorded body may hold the message; quick
  // lines are left out since they are not the turn.
  for (const auto& r : test::without_quick_lines(chat_peer.requests()))
    EXPECT_EQ(r.body.find("Plan a week in Lisbon"), std::string::npos) << "the refused turn reached the model";
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
