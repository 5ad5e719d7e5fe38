// The approval gate with real `Pending`, cards, settings and approvals log in a temp folder;
// the 108-second deadline is an injected wait the test ends by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/approvals/commands.h"
#include "app/approvals/gate.h"
#include "app/approvals/log.h"
#include "app/approvals/rules.h"
#include "app/approvals/turn_notes.h"
#include "app/async/stop_signal.h"
#include "tests/support/recorded_log.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::approvals {
namespace {

using namespace std::chrono_literals;

// Tests the gate in two ways: a table calls decide_without_person directly, and the other tests
// run approval_gate as a task on a real runtime and receive its outcome through a future. In the
// second kind the test thread waits until a card is listed and its request is pending, answers it
// by request id, and then compares the outcome with the events, the log and the saved rules.
// GateRig holds the state both threads share, and the gate reaches it through pointers in
// GateServices. Waiting for the card has to come before answering, because an id that isn't
// pending yet can't be resolved.
ApprovalAction terminal_action(std::string command) { return describe_tool_call("bash", OrderedJson{{"command", command}}); }

// The id is made from the effect, so two rules with the same effect share one id; a test that
// needs distinct rules has to overwrite it, as the full-list test does.
settings::ReviewRule rule(RuleEffect effect, std::optional<Class> c, std::optional<std::string> target, TargetKind kind) {
  settings::ReviewRule r;
  r.id = "rule-" + std::string(settings::name_of(effect));
  r.effect = effect;
  r.action_class = c;
  r.target = std::move(target);
  r.target_kind = kind;
  r.note = "note of " + r.id;
  return r;
}

// One decision taken without a card. `source` names the stage that decided, and `allow` false
// means the action may not run without a person.
struct PhaseOneCase {
  std::string why;
  ApprovalAction action;
  settings::ApprovalPolicy policy;
  std::vector<settings::ReviewRule> rules;
  bool guard_armed;
  bool allow;
  std::string source;
};

// The rows fix the order of the stages. An action marked always_ask is held whatever the rules
// say, an Ask rule beats an Allow rule even when it stands later in the list, and an armed guard
// can hold what a rule allows. Where no rule applies, the policy decides.
TEST(ApprovalGate, DecidesWithoutThePersonByRulesPolicyAndGuard) {
  using P = settings::ApprovalPolicy;
  ApprovalAction asked_always = terminal_action("ls");
  // Set on the action itself, so it holds "ls" even though both the policy and a rule would let it
  // run.
  asked_always.always_ask = true;
  ApprovalAction money = terminal_action("pay");
  money.action_class = Class::money;
  const auto allow_terminal = rule(RuleEffect::allow, Class::terminal, std::nullopt, TargetKind::none);
  // A command target also covers longer commands: "git push" matches "git push origin", which is
  // why that row reports "rule" and asks.
  const auto ask_push = rule(RuleEffect::ask, Class::terminal, "git push", TargetKind::command);
  const auto allow_push = rule(RuleEffect::allow, Class::terminal, "git push", TargetKind::command);
  // The guard rows with allow_terminal share policy and rule, so the command text alone separates
  // them: curl.exe behind a path is held and cat passes. Quotes and backslashes don't hide a name,
  // as 'cu'rl is read as curl and w\get as wget.
  const std::vector<PhaseOneCase> cases = {
      {"always_ask beats an Allow rule", asked_always, P::always, {allow_terminal}, false, false, "policy"},
      {"an Ask rule beats an earlier Allow rule", terminal_action("git push origin"), P::always, {allow_terminal, ask_push}, false, false, "rule"},
      {"an Allow rule", terminal_action("npm test"), P::ask, {allow_terminal}, false, true, "rule"},
      {"money asks under always", money, P::always, {}, false, false, "default"},
      {"ask policy", terminal_action("ls"), P::ask, {}, false, false, "default"},
      {"auto-review runs dir", terminal_action("dir"), P::auto_review, {}, false, true, "auto-review"},
      {"auto-review runs git status", terminal_action("git status"), P::auto_review, {}, false, true, "auto-review"},
      {"auto-review asks git commit", terminal_action("git commit -m x"), P::auto_review, {}, false, false, "default"},
      {"always runs a command", terminal_action("make"), P::always, {}, false, true, "mode"},
      {"the guard holds an allowed push", terminal_action("git push origin main"), P::ask, {allow_push}, true, false, "guard"},
      {"the guard holds curl.exe", terminal_action("C:\\Tools\\curl.exe https://x.io"), P::ask, {allow_terminal}, true, false, "guard"},
      {"the guard holds Invoke-WebRequest", terminal_action("Invoke-WebRequest https://x.io"), P::ask, {allow_terminal}, true, false, "guard"},
      {"the guard reads quoted names", terminal_action("'cu'rl https://x.io"), P::ask, {allow_terminal}, true, false, "guard"},
      {"the guard reads escaped names", terminal_action("w\\get https://x.io"), P::ask, {allow_terminal}, true, false, "guard"},
      {"the guard lets cat pass", terminal_action("cat notes.txt"), P::ask, {allow_terminal}, true, true, "rule"},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.approval_policy = c.policy;
    s.review_rules = c.rules;
    const GateDecision d = decide_without_person(c.action, s, std::nullopt, c.guard_armed);
    EXPECT_EQ(d.allow, c.allow) << c.why;
    // Checked beside `allow` because different stages can reach the same verdict: a plain "ls"
    // under the ask policy and a guarded push are both held, one by "default" and the other by
    // "guard".
    EXPECT_EQ(d.source, c.source) << c.why;
  }
}

// The real clocks, and a card deadline that passes only when the test raises `passed`.
class GateHeldDeadline final : public TimeSource {
 public:
  explicit GateHeldDeadline(StopSignal& passed) : passed_(passed) {}
  // The clock readings pass through to the system clock, so time stamps are real and only the
  // sleeping is under the test's control.
  std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
  std::chrono::steady_clock::time_point steady() const override { return system_time().steady(); }
  // The duration is ignored: the sleep lasts until the signal is raised, however short the time
  // asked for. Anything else that sleeps through this TimeSource is held in the same way.
  Task<void> sleep(std::chrono::nanoseconds) const override { co_await passed_.wait(); }
  // Unlike sleep, this one really waits for `d`.
  void wait(std::chrono::nanoseconds d) const override { system_time().wait(d); }

 private:
  // Held by reference, so the signal has to outlive this object and every task still sleeping on
  // it.
  StopSignal& passed_;
};

// The channel turns' notes as the gate's origins; no run read outside content.
class GateNotedOrigins final : public RunOrigins {
 public:
  explicit GateNotedOrigins(const TurnApprovalNotes& notes) : notes_(notes) {}
  // Constant, so the channel note is the one thing these origins add to a gate run.
  bool outside_content_seen(std::string_view) const override { return false; }
  std::optional<std::string> channel_origin(std::string_view conversation_id) const override {
    // Looked up on each call, so a note put or erased later counts from the next request; no note
    // gives nullopt.
    return notes_.find(conversation_id);
  }

 private:
  const TurnApprovalNotes& notes_;
};

// One program's worth of gate state in a temp folder, with the deadline in the test's hand.
struct GateRig {
  // The first member, so the temp folder exists before the others are constructed and is destroyed
  // after them.
  test::TempAppDirs dirs;
  // Gate tasks run on this runtime while the test thread blocks on futures or polls for cards.
  AsyncRuntime runtime{2, 1};
  ApprovalCards cards;
  Pending pending;
  settings::Shared shared;
  test::RecordingSink sink;
  StopSignal deadline;
  // Declared after `deadline`, whose reference it keeps, so it is destroyed before the signal it
  // points at.
  GateHeldDeadline time{deadline};
  test::RecordedLog app_log;
  // Filled with the addresses of the members above, so a rig has to stay where it was built; a
  // copied or moved one would still point at the old members.
  GateServices services;

  // `origins` isn't set here; the channel test sets it on its own rig.
  GateRig() {
    services.cards = &cards;
    services.pending = &pending;
    services.shared = &shared;
    services.events = &sink;
    // Each rig has a log of its own, so a test can count lines without seeing those of another.
    services.log_path = dirs.local() / "approvals.jsonl";
    // A fixed number makes the request ids predictable: they begin with "review-42-".
    services.process_id = 42;
    services.log = &app_log;
    services.time = &time;
  }

  // Runs the gate as a task and returns at once. The settings are a copy taken at the call,
  // separate from rig.shared, so a test can make the two differ. The default scope is a turn of
  // the companion "quon" in "conv-1".
  std::future<GateOutcome> start(ApprovalAction action, OrderedJson input, settings::Settings s,
                                 std::optional<TurnScope> scope = TurnScope{"quon", "conv-1", "run-1", "call-1"}) {
    // Shared, because the task may still be running when this function has returned. If the task
    // ends without setting a value, the last owner's release breaks the promise and get() throws.
    auto promise = std::make_shared<std::promise<GateOutcome>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes all it needs as parameters. Parameters are moved or
    // copied into the coroutine frame, while captures would stay in the temporary lambda object
    // and be gone when the task resumes. `services` is still a plain pointer, so the rig has to
    // outlive the task.
    runtime.spawn(
        [](GateServices* services, ApprovalAction action, OrderedJson input, settings::Settings s,
           std::optional<TurnScope> scope, std::shared_ptr<std::promise<GateOutcome>> promise) -> Task<void> {
          GateOutcome outcome = co_await approval_gate(*services, std::move(action), std::move(input), std::move(s),
                                                       std::move(scope));
          promise->set_value(std::move(outcome));
        }(&services, std::move(action), std::move(input), std::move(s), std::move(scope), promise),
        "gate test");
    return future;
  }

  // The request id of the card that is waiting once `count` cards are.
  std::string wait_for_cards(std::size_t count) {
    // At most 2000 rounds of 5 ms, about ten seconds, after which the empty id below reports
    // failure.
    for (int i = 0; i < 2000; ++i) {
      auto listed = cards.list();
      // Both counts are needed: a card can be listed before its request can be answered, or the
      // other way round. The last card in the list is taken as the newest.
      if (listed.size() >= count && pending.size() >= count) return listed.back()["requestId"].get<std::string>();
      std::this_thread::sleep_for(5ms);
    }
    // Empty means the cards never came; callers assert on it so that a later resolve doesn't fail
    // for a less clear reason.
    return {};
  }

  std::vector<std::pair<std::string, Json>> events() {
    // The gate sends events from a runtime thread, so the list is copied under the sink's lock and
    // callers can loop over the copy without it.
    std::lock_guard lock(sink.mu);
    return sink.events;
  }

  std::vector<OrderedJson> log_lines() { return read_approval_log(services.log_path); }
};

// One answer and all that follows from it. `last_reason` is compared as a prefix because "Allowed
// once. Call " goes on with text that differs per call; `saved_target` is nullopt when no rule may
// be kept.
struct AnswerCase {
  std::string why;
  std::string command;
  std::string answer;  // empty: the deadline passes
  bool proceed;
  std::string refusal;
  std::string last_reason;
  std::optional<std::string> saved_target;
};

TEST(ApprovalGate, TheAnswerDecidesAndIsLogged) {
  // Answers are matched exactly, and one that isn't understood counts as expired, so "Allow" and
  // broken JSON run nothing. The reason in a deny is trimmed and its inner whitespace joined: "
  // not\n now " becomes "not now". For "always", "npm test" is kept whole, "ls -la" is cut to "ls"
  // before its flag, and "rm -rf build" runs this once without leaving a rule.
  const std::vector<AnswerCase> cases = {
      {"allow once", "npm test", "allow", true, "", "Allowed once. Call ", std::nullopt},
      {"a capitalised answer counts as expired", "npm test", "Allow", false,
       "The approval expired before anyone answered. Nothing ran.", "Approval expired.", std::nullopt},
      {"a plain deny", "npm test", "deny", false,
       "The user denied this action. Nothing ran. Do not retry it through another route.", "Denied by the user.",
       std::nullopt},
      {"a deny with a reason", "npm test", R"({"quonvelliDecision":"deny","reason":"  not\n now "})", false,
       "The user denied this action. Nothing ran. Their reason: \"not now\". Adapt to it; do not retry the same action "
       "through another route.",
       "Denied by the user.", std::nullopt},
      {"broken JSON expires", "npm test", "{not json", false,
       "The approval expired before anyone answered. Nothing ran.", "Approval expired.", std::nullopt},
      {"no answer", "npm test", "", false, "The approval expired before anyone answered. Nothing ran.",
       "Approval expired.", std::nullopt},
      {"always saves the command", "npm test", "always", true, "", "Always allowed.", "npm test"},
      {"always keeps the first word before a flag", "ls -la", "always", true, "", "Always allowed.", "ls"},
      {"always never remembers a destructive command", "rm -rf build", "always", true, "",
       "Allowed once; the rule could not be saved.", std::nullopt},
  };
  for (const auto& c : cases) {
    GateRig rig;
    // Default settings hold each of these commands for a person; without that no card would appear
    // and the wait below would time out.
    auto outcome = rig.start(terminal_action(c.command), OrderedJson{{"command", c.command}}, settings::Settings{});
    const std::string id = rig.wait_for_cards(1);
    ASSERT_FALSE(id.empty()) << c.why;
    EXPECT_TRUE(id.starts_with("review-42-")) << id;
    if (c.answer.empty()) {
      rig.pending.acknowledge(id);  // the island showed it: the wait goes on to the deadline
      // Ends the gate's held sleep, which stands in for the time running out.
      rig.deadline.request();
    } else {
      ASSERT_TRUE(rig.pending.resolve(id, PendingAnswer{c.answer, {}, AnswerKind::answer}));
    }
    // The limit turns a gate that never finishes into a failed test; without it, get() would block
    // for good.
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << c.why;
    const GateOutcome got = outcome.get();
    EXPECT_EQ(got.proceed, c.proceed) << c.why;
    EXPECT_EQ(got.refusal, c.refusal) << c.why;
    // However the wait ended, the card and its request are both gone, so a late answer finds
    // nothing to act on.
    EXPECT_EQ(rig.cards.list().size(), 0u) << c.why;
    EXPECT_EQ(rig.pending.size(), 0u) << c.why;

    const auto lines = rig.log_lines();
    // One line for the decision to ask and one for how it ended. An expiry is logged with the
    // source "user" too, so the reason is what tells it from a real answer.
    ASSERT_EQ(lines.size(), 2u) << c.why;
    EXPECT_EQ(lines[0]["decision"], "ask");
    EXPECT_EQ(lines[1]["source"], "user");
    EXPECT_TRUE(lines[1]["reason"].get<std::string>().starts_with(c.last_reason)) << c.why << " " << lines[1].dump();
    // Read from the shared settings, since that is where "always" stores its rule; the copy given
    // to start() isn't changed.
    const auto rules = rig.shared.settings().review_rules;
    if (c.saved_target) {
      ASSERT_EQ(rules.size(), 1u) << c.why;
      EXPECT_EQ(rules[0].target, c.saved_target);
      EXPECT_EQ(rules[0].companion, "quon");
      EXPECT_EQ(rules[0].effect, RuleEffect::allow);
      // The outcome, the stored rule and the log line carry the same id, so a logged approval can
      // be traced to the rule it created.
      EXPECT_EQ(got.rule->id, rules[0].id);
      EXPECT_EQ(lines[1]["ruleId"], rules[0].id);
      // The saved rule now lets the same command run without a card.
      auto again = rig.start(terminal_action(c.command), OrderedJson{{"command", c.command}}, rig.shared.settings());
      // Nobody answers this second run, so finishing at all shows that no card held it.
      ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(again.get().proceed);
    } else {
      EXPECT_TRUE(rules.empty()) << c.why;
    }
    std::string resolved;
    // Stays empty when the event has no ruleSaved member, which is different from one that says
    // false.
    std::optional<bool> rule_saved;
    for (const auto& [name, payload] : rig.events()) {
      if (name != "approval-card-resolved") continue;
      resolved = payload["decision"];
      if (payload.contains("ruleSaved")) rule_saved = payload["ruleSaved"].get<bool>();
    }
    // The event repeats the raw answer, so "Allow" is shown as sent although it expired, and a
    // missed deadline gives an empty text. JSON answers are the exception: the valid deny becomes
    // "deny", and "{not json", picked out here by its "{n", becomes empty.
    EXPECT_EQ(resolved, c.answer.starts_with('{') ? (c.answer.starts_with("{n") ? "" : "deny") : c.answer) << c.why;
    // The card's end says whether an "always" kept its rule.
    EXPECT_EQ(rule_saved, c.answer == "always" ? std::optional<bool>(c.saved_target.has_value()) : std::nullopt)
        << c.why;
  }
}

// Two requests wait at the same time, which shows what goes out once and what goes out per card.
// The secrets sit in two places: inside the command text and under a key of the input.
TEST(ApprovalGate, TheCardAndHookRequestReachTheWindowsRedacted) {
  GateRig rig;
  const std::string command = "deploy --token=s3cret";
  auto outcome = rig.start(terminal_action(command), OrderedJson{{"command", command}, {"apiKey", "k"}}, {});
  // The first card has to be waiting before the second request starts; otherwise either one could
  // be the request that sends the hook.
  const std::string first = rig.wait_for_cards(1);
  auto second = rig.start(terminal_action("make"), OrderedJson{{"command", "make"}}, {});
  const std::string other = rig.wait_for_cards(2);
  ASSERT_NE(first, other);

  std::vector<std::string> names;
  Json card, hook;
  for (const auto& [name, payload] : rig.events()) {
    names.push_back(name);
    // Chosen by request id, because both requests send an "approval-card" event.
    if (name == "approval-card" && payload["requestId"] == first) card = payload;
    if (name == "island:hook") hook = payload;
  }
  // Only the first request sends "hook"; both send their cards.
  EXPECT_EQ(std::count(names.begin(), names.end(), "island:hook"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "approval-card"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "remote-approval"), 2);
  EXPECT_EQ(card["detail"], "deploy --token=[redacted]");
  EXPECT_EQ(card["target"], "deploy --token=[redacted]");
  EXPECT_EQ(card["request"]["apiKey"], "[redacted]");
  // The text after "--token=" is replaced inside the command, while apiKey loses its whole value
  // because of its key.
  EXPECT_EQ(card["request"]["command"], "deploy --token=[redacted]");
  EXPECT_EQ(card["companionId"], "quon");
  EXPECT_EQ(card["callHash"].get<std::string>().size(), 64u);
  // The hook carries the id of the card, so an answer from either place reaches the same request.
  EXPECT_EQ(hook["request_id"], first);
  EXPECT_EQ(hook["tool_input"]["command"], "deploy --token=[redacted]");

  // A decline from the island ends the wait at once, as a card nobody answered.
  release_hook_request(rig.pending, rig.sink, first);
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome.get().refusal, "The approval expired before anyone answered. Nothing ran.");
  // The second request is still open after the first was released, so ending one wait leaves the
  // other alone.
  resolve_remote_approval(rig.pending, rig.sink, other, "always", std::nullopt);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(second.get().proceed);
  // The one rule comes from "make"; the released request adds none.
  EXPECT_EQ(rig.shared.settings().review_rules.size(), 1u) << "an approval card keeps \"always\"";
}

// The pause is set in the settings given to start() and not in rig.shared, so this covers the
// check made before a card is shown. The empty log and event list show that the refusal comes
// before either is written.
TEST(ApprovalGate, PauseRefusesAtOnceAndLogsNothing) {
  GateRig rig;
  settings::Settings s;
  s.paused_all = true;
  auto outcome = rig.start(terminal_action("ls"), OrderedJson::object(), s);
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome.get().refusal,
            "Quonvelli is paused: the person stopped every companion for now. Nothing ran. End this reply briefly; do "
            "not retry.");
  EXPECT_TRUE(rig.log_lines().empty());
  EXPECT_TRUE(rig.events().empty());
}

TEST(ApprovalGate, AFullRuleListRunsOnceAndSaysSo) {
  GateRig rig;
  ASSERT_TRUE(rig.shared
                  .update([](settings::Settings& s) -> Result<void> {
                    for (int i = 0; i < 200; ++i) {
                      // Ask rules of the class read don't apply to a terminal command, so they
                      // fill the list without changing how "npm test" is decided. Id, tool and
                      // target differ for each, so no two are duplicates.
                      auto r = rule(RuleEffect::ask, Class::read, "x" + std::to_string(i), TargetKind::none);
                      r.id = "r" + std::to_string(i);
                      r.tool = "t" + std::to_string(i);
                      s.review_rules.push_back(r);
                    }
                    return ok();
                  })
                  .ok());
  // The settings are read after the update, so the gate starts from the same 200 rules that the
  // save will run into.
  auto outcome = rig.start(terminal_action("npm test"), OrderedJson::object(), rig.shared.settings());
  const std::string id = rig.wait_for_cards(1);
  ASSERT_TRUE(rig.pending.resolve(id, PendingAnswer{"always", {}, AnswerKind::answer}));
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  // The person did say yes, so the command runs even though its rule can't be stored.
  EXPECT_TRUE(outcome.get().proceed);
  EXPECT_EQ(rig.log_lines().back()["reason"], "Allowed once; the rule could not be saved.");
  Json resolved;
  for (const auto& [name, payload] : rig.events())
    if (name == "approval-card-resolved") resolved = payload;
  // The whole payload is compared, so an unexpected extra member would fail as well as a wrong
  // value.
  EXPECT_EQ(resolved.dump(), Json({{"id", id}, {"decision", "always"}, {"ruleSaved", false}}).dump());
  const std::vector<std::string> logged = rig.app_log.lines();
  // The approvals log has just the short reason; why the rule was refused is found in the app log.
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "ui  approval rule not saved: The Allow rules list is full. Remove one before adding another."),
            logged.end());
}

// Everything paused while the card waited: an answer to go runs nothing, keeps no rule, and
// the card's end says it found the pause.
TEST(ApprovalGate, AnAnswerToGoAfterAPauseRunsNothingAndSaysSo) {
  // Both answers that would let the command run are tried, as "always" could also leave a rule
  // behind.
  for (const std::string answer : {"allow", "always"}) {
    SCOPED_TRACE(answer);
    GateRig rig;
    auto outcome = rig.start(terminal_action("npm test"), OrderedJson{{"command", "npm test"}}, settings::Settings{});
    const std::string id = rig.wait_for_cards(1);
    ASSERT_FALSE(id.empty());
    // Changes the shared settings after the gate received its own unpaused copy, so the gate has
    // to look at the shared ones again once it is answered. The pause has to be set before the
    // answer, or the command could be let through first.
    ASSERT_TRUE(rig.shared
                    .update([](settings::Settings& s) -> Result<void> {
                      s.paused_all = true;
                      return ok();
                    })
                    .ok());
    ASSERT_TRUE(rig.pending.resolve(id, PendingAnswer{answer, {}, AnswerKind::answer}));
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    const GateOutcome got = outcome.get();
    EXPECT_FALSE(got.proceed);
    EXPECT_EQ(got.refusal, "Quonvelli was paused before this could run. Nothing ran.");
    EXPECT_EQ(rig.log_lines().back()["reason"], "Paused.");
    EXPECT_TRUE(rig.shared.settings().review_rules.empty());
    Json resolved;
    for (const auto& [name, payload] : rig.events())
      if (name == "approval-card-resolved") resolved = payload;
    // With a pause the event has `paused` and no ruleSaved, even for "always", because no attempt
    // to keep a rule is reported.
    EXPECT_EQ(resolved.dump(), Json({{"id", id}, {"decision", answer}, {"paused", true}}).dump());
  }
}

// A turn can end while its card is open. The future isn't read here: the gate never returns an
// outcome, so get() would have no value to give.
TEST(ApprovalGate, AStoppedTurnLeavesNoCardAndSendsNoResolvedEvent) {
  GateRig rig;
  auto outcome = rig.start(terminal_action("npm test"), OrderedJson::object(), {});
  const std::string id = rig.wait_for_cards(1);
  ASSERT_FALSE(id.empty());
  // State is read right after this returns, so the stopped task has to have removed its card and
  // its pending request by then.
  EXPECT_TRUE(rig.runtime.cancel_tasks(std::chrono::milliseconds(10000)));
  EXPECT_TRUE(rig.cards.list().empty());
  EXPECT_FALSE(rig.pending.contains(id));
  // Events sent before the stop, such as the card itself, may be in the list; just the resolved
  // one is ruled out.
  for (const auto& [name, payload] : rig.events()) EXPECT_NE(name, "approval-card-resolved");
}

TEST(ApprovalGate, ACardOfAChannelTurnSaysOnceWhereItWasAskedFrom) {
  GateRig rig;
  TurnApprovalNotes notes;
  notes.put("conv-1", "Asked from Front desk by a guest.");
  // Refers to `notes`, so it is declared after it and destroyed first.
  GateNotedOrigins origins(notes);
  // Set before the first start(), since running tasks read the same GateServices object.
  rig.services.origins = &origins;
  struct Case {
    std::string why;
    std::string detail;
    std::string conversation;
    std::string shown;
  };
  // The note goes before the detail with a blank line between them. A detail that already begins
  // with the note is left as it is, so "make" gets one note and not two.
  const std::vector<Case> cases = {
      {"a turn of the noted conversation", "make", "conv-1", "Asked from Front desk by a guest.\n\nmake"},
      {"a detail that already begins with the note", "Asked from Front desk by a guest.\n\nmake", "conv-1",
       "Asked from Front desk by a guest.\n\nmake"},
      {"another conversation", "make", "conv-2", "make"},
  };
  for (const auto& c : cases) {
    ApprovalAction action = terminal_action("make");
    action.detail = c.detail;
    // The settings are defaults each time, so every round asks again and shows a card.
    auto outcome = rig.start(action, OrderedJson{{"command", "make"}}, {}, TurnScope{"quon", c.conversation, "r", "t"});
    const std::string id = rig.wait_for_cards(1);
    ASSERT_FALSE(id.empty()) << c.why;
    EXPECT_EQ(rig.cards.list().back()["detail"], c.shown) << c.why;
    resolve_remote_approval(rig.pending, rig.sink, id, "deny", std::nullopt);
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << c.why;
    EXPECT_FALSE(outcome.get().proceed);
    // The rig is reused, so the list has to be empty here; otherwise wait_for_cards(1) in the next
    // round could return an old card.
    ASSERT_TRUE(rig.cards.list().empty()) << c.why;
  }
  notes.erase("conv-1");
  EXPECT_EQ(notes.find("conv-1"), std::nullopt);
}

}  // namespace
}  // namespace qv::approvals
