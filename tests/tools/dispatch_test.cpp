/*
 * Drives `run_turn_tool` with fake services and checks which tool calls run, which are refused,
 * and the exact text of the answer. A test first fills `services`, adds executors to `registry`
 * and installs an approval function, then calls `core()`, which builds the families once from
 * them. `call` lists the tool under a family, runs it on the test's own runtime and blocks for the
 * result. An approval function that returns `nullopt` allows a call, and one that returns text
 * denies it with that text. Executors note what reached them, so a test can tell a refusal before
 * the executor from an answer by it. The last two tests use no fixture and check the shared memory
 * offer and the small text helpers directly.
 */
#include "app/tools/dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/tools/core_families.h"
#include "app/tools/family.h"
#include "app/tools/plans.h"
#include "app/tools/shared_memory_tool.h"
#include "tests/support/recorded_log.h"
#include "tests/support/recording_sink.h"

namespace qv::tools {
namespace {

// Fake ports over a test's own reads.
struct DispatchTaskTitles final : BackgroundTaskTitles {
  // Has no default, so a test must set it before a title is asked for; calling an empty
  // `std::function` throws.
  std::function<std::optional<std::string>(std::string_view)> read;
  // Takes the id by value, so the string lives in the coroutine's frame and the view handed to
  // `read` stays valid.
  Task<std::optional<std::string>> title(std::string task_id) const override { co_return read(task_id); }
};

struct DispatchSignIns final : BotSignIns {
  // By default no sign-in form is pending and `hide` returns the text unchanged, so a test
  // overrides only the part it checks.
  std::function<std::optional<PendingSignIn>()> form = [] { return std::optional<PendingSignIn>(); };
  std::function<std::string(std::string_view, std::string)> hide = [](std::string_view, std::string text) {
    return text;
  };
  std::optional<PendingSignIn> pending() const override { return form(); }
  std::string hide_secret_values(std::string_view bot_id, std::string text) const override {
    return hide(bot_id, std::move(text));
  }
};

struct DispatchCards final : McpAppCards {
  // Must be set before a connector answers with a card, since `attach` awaits it without a check.
  std::function<Task<Result<void>>(const ToolCallInput&, OrderedJson)> store;
  Task<Result<void>> attach(const ToolCallInput& call, OrderedJson card) const override {
    co_return co_await store(call, std::move(card));
  }
};

// A shared memory whose switch and answers the test sets.
struct DispatchMemory final : SharedMemorySearch {
  // Read at each call to `on()`, so a test can flip the switch after the family has been built.
  std::function<bool()> is_on = [] { return true; };
  std::function<Task<std::string>(Json)> answer;
  bool on() const override { return is_on(); }
  Task<std::string> search(ipc::EventSink*, Json input) const override { co_return co_await answer(std::move(input)); }
};

// Tells `call` to leave the list as it is, so the tool is looked up under whatever owner the list
// already gives it, or not found.
const extension::ToolFamily* const kAsListed = nullptr;

// Runs a task on the runtime and blocks the test thread until it ends; an exception in the task is
// rethrown by `get()`. Calling it from a thread that serves `rt.io()` would block that thread
// while the task waits for it.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  // `co_spawn` needs a result it can default-construct to pass along with an exception, and
  // `optional` gives it one for every `T`. The lambda captures nothing and takes the task as a
  // parameter, so the coroutine holds no reference into the lambda.
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

// Makes an executor that gives the same text to each call. With `seen` it first records the name
// and the arguments as they arrive, such as `guide_tool {}`, which shows changes made on the way.
// `seen` is not owned and must outlive the executor.
ToolExecutor answering(std::string text, std::vector<std::string>* seen = nullptr) {
  return [text = std::move(text), seen](const ToolCallInput& call) -> Task<ToolResult> {
    if (seen != nullptr) seen->push_back(call.name + " " + call.arguments.dump());
    co_return ToolResult{text, std::nullopt};
  };
}

// Holds one turn's state. Members are destroyed in reverse order, so `core_` goes before the
// `services`, `approvals` and `registry` it was built from; keep it declared after them.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    list = std::make_shared<ToolList>();
    context.thread_key = "quon:conversation";
    context.companion_id = "quon";
    context.events = &sink;
  }

  // Lists `name` as a tool of `owner` first, unless `owner` is `kAsListed`.
  ToolResult call(const extension::ToolFamily* owner, std::string name, OrderedJson arguments = OrderedJson::object()) {
    if (owner != kAsListed) {
      // Removing the old entry first keeps repeated calls of one tool from piling up duplicates,
      // and lets a later call give the same name another owner.
      list->remove_named(name);
      list->add(OrderedJson{{"name", name}}, {}, owner);
    }
    context.tools = list;
    ToolCallInput input;
    // The name is moved only here, after the list has used it.
    input.name = std::move(name);
    input.arguments = std::move(arguments);
    input.run_id = "run-1";
    input.conversation_id = "conv-1";
    input.call_id = "call-1";
    input.unseen_url = unseen_url;
    // A plain pointer is enough because `run` returns only when the call has finished.
    input.context = &context;
    return run(rt, run_turn_tool(input));
  }

  std::vector<std::string> event_names() {
    // Gives the names alone, in the order sent; tests that care about a payload read `sink.events`
    // directly.
    std::vector<std::string> out;
    for (const auto& [name, payload] : sink.events) out.push_back(name);
    return out;
  }

  AsyncRuntime rt{1, 1};
  test::RecordingSink sink;
  // The common core's families, built at the first call with the services a test set.
  const CoreFamilies& core() {
    if (!core_) {
      // The asker is handed over even when no test has installed a function in it. In that state,
      // calls that need approval are denied with `kApprovalUnavailable`.
      services.approvals = &approvals;
      core_.emplace(registry, services);
    }
    return *core_;
  }

  ToolExecutorRegistry registry;
  ApprovalAsker approvals;
  CoreServices services;
  // Built late so that a test can fill `services` first; a service set after the first `core()`
  // call would miss the construction.
  std::optional<CoreFamilies> core_;
  std::shared_ptr<ToolList> list;
  TurnToolContext context;
  // Copied into each input by `call`; when true, even a plain read by `web_fetch` has to ask.
  bool unseen_url = false;
};

// No executor is registered here, and approvals allow everything, so the errors cannot come from a
// denial. Each of the six families is tried with each of the five names, including names that
// belong to another family.
TEST_F(Dispatch, EveryToolWithoutAnExecutorIsRefusedNeverAnswered) {
  approvals.install([](const ApprovalAsk&) -> Task<std::optional<std::string>> { co_return std::nullopt; });
  list->bot_computer_id = "bot-1";
  for (const auto* family : {core().web(), core().computer_use(), core().bot_devices(), core().coding(), core().secrets(),
                             core().connectors()}) {
    for (std::string name : {"some_tool", "web_fetch", "computer_vm", "computer_phone", "computer_browser"}) {
      auto result = call(family, name, OrderedJson{{"action", "list"}, {"query", "q"}, {"operation", "view"}});
      // `parse` throws on text that is not JSON, so this also checks that a refusal is well
      // formed.
      auto parsed = OrderedJson::parse(result.text);
      ASSERT_TRUE(parsed.contains("error")) << family->name() << " " << name << " " << result.text;
    }
  }
  EXPECT_EQ(call(kAsListed, "quonvelli_guide").text,
            R"({"error":"The tool quonvelli_guide cannot run in this version of Quonvelli. No action was taken."})");
}

// Checks that the owner pointer in the list entry picks the executor, even where the registry
// knows the tool's name.
TEST_F(Dispatch, ACallRunsByTheFamilyItsEntryNamesNotByItsName) {
  std::vector<std::string> seen;
  ASSERT_TRUE(registry.add("web_search", answering("search", &seen)));
  // A second executor for the same name is turned down and the first stays, which the answer
  // `search` below confirms.
  EXPECT_FALSE(registry.add("web_search", answering("twice")));
  // Builds a family that lists one tool, its own name plus `_tool`, with itself as owner. The
  // inner lambda keeps `name` as a view, which is fine only because the callers pass string
  // literals.
  auto family = [&seen](std::string_view name, std::string answer) {
    return tool_family(
        name, extension::OfferPlace::core,
        [name](ToolList& list, const extension::TurnOffer&, const extension::ToolFamily* owner) {
          list.add(OrderedJson{{"name", std::string(name) + "_tool"}}, {}, owner);
        },
        answering(std::move(answer), &seen));
  };
  // Must outlive the calls below, because the list entries point at the families it holds.
  extension::ToolFamilies families;
  ASSERT_TRUE(families.add(family("guide", "guide")));
  ASSERT_TRUE(families.add(family("remember", "remember")));
  families.offer(*list, {}, extension::OfferPlace::core);
  struct Case {
    const extension::ToolFamily* owner;
    std::string name;
    std::string answer;
    bool unowned = false;  // listed first without a family
  };
  const std::vector<Case> cases = {
      // A listed family's tool runs by its family.
      {kAsListed, "remember_tool", "remember"},
      {kAsListed, "guide_tool", "guide"},
      {core().web(), "web_search", "search"},
      // A name alone routes nothing: listed without a family, or not listed, it is refused.
      {kAsListed, "web_search", error_result(not_available_text("web_search")).text, true},
      {kAsListed, "quonvelli_guide", error_result(not_available_text("quonvelli_guide")).text},
  };
  for (const auto& c : cases) {
    // The `web_search` case before this one left an entry owned by the web family. It has to be
    // replaced by one without an owner, since `call` with `kAsListed` does not touch the list.
    if (c.unowned) {
      list->remove_named(c.name);
      list->add(OrderedJson{{"name", c.name}});
    }
    EXPECT_EQ(call(c.owner, c.name).text, c.answer) << c.name;
  }
  // Three of the five calls reach an executor. The refused `web_search` is missing although its
  // executor is registered.
  EXPECT_EQ(seen, (std::vector<std::string>{"remember_tool {}", "guide_tool {}", "web_search {}"}));
}

// Follows one claim from the first call of `task-a` to its release, with calls from the task
// itself, a foreground turn and `task-b`.
TEST_F(Dispatch, BackgroundTaskHoldsItsBotComputer) {
  list->bot_computer_id = "bot-1";
  std::vector<std::string> seen;
  bool readable = true;
  auto titles = std::make_shared<DispatchTaskTitles>();
  titles->read = [&readable](std::string_view id) -> std::optional<std::string> {
    // Ten characters longer than the 80 that the refusal shows, so the cut is visible.
    if (readable && id == "task-a") return std::string(90, 'T');
    return std::nullopt;
  };
  // The service is a raw pointer, so `titles` has to stay alive while calls run.
  services.task_titles = titles.get();
  std::optional<PendingSignIn> form;
  auto sign_ins = std::make_shared<DispatchSignIns>();
  // Captures `form` by reference, so the test can open and change the form after the families are
  // built.
  sign_ins->form = [&form] { return form; };
  services.sign_ins = sign_ins;

  context.background_task_id = "task-a";
  // The task's first call claims the computer; its later calls pass the claim and reach the
  // device stage (which has no device here).
  auto passed = [](std::string name) { return error_result(not_available_text(name)).text; };
  // With no executor registered, the not-available text means the call got past the claim; a claim
  // held by someone else would give the in-use text instead.
  EXPECT_EQ(call(core().bot_devices(), "computer_vm").text, passed("computer_vm"));
  EXPECT_EQ(call(core().bot_devices(), "computer_phone").text, passed("computer_phone"));
  // A foreground turn of the same bot is refused with the holder's title, cut to 80.
  context.background_task_id.reset();
  const std::string title(80, 'T');
  // The escaped backslashes are part of the expected text: the title's quotes appear as `\"`
  // inside the JSON string.
  const std::string refusal = "This computer is in use by another background task, \\\"" + title +
                              "\\\", which is still running. Its result is posted on its own when it ends. Tell the "
                              "user that in one line and do not retry now.";
  // The task used only two of these names, yet all four are refused, so the claim covers the
  // computer and not the single tool.
  for (std::string name : {"computer_vm", "computer_browser", "computer_phone", "computer_terminal"})
    EXPECT_EQ(call(core().bot_devices(), name).text, "{\"error\":\"" + refusal + "\"}") << name;
  // While its sign-in form is open, the refusal says so.
  form = PendingSignIn{"bot-1", "example.com", true};
  // The match runs on into `Its result`, which pins the sentence to its place just before the
  // closing part of the refusal.
  EXPECT_NE(call(core().bot_devices(), "computer_vm").text.find(
                " It is waiting for the user to answer the sign-in form for example.com, which is open on the "
                "computer's screen. Its result"),
            std::string::npos);
  // The same form with its last field false is not mentioned, so a pending form alone does not
  // change the text.
  form = PendingSignIn{"bot-1", "example.com", false};
  EXPECT_EQ(call(core().bot_devices(), "computer_vm").text.find("sign-in form"), std::string::npos);
  // Another task, while the holder's title cannot be read.
  context.background_task_id = "task-b";
  readable = false;
  EXPECT_EQ(call(core().bot_devices(), "computer_vm").text,
            R"({"error":"This computer is in use by a background task. Wait for it or redirect that task."})");
  // The holder's run ends: the computer is free again.
  core().claims().release_task("task-a");
  context.background_task_id.reset();
  // Releasing by task id is enough; the foreground turn then gets as far as the missing executor
  // again.
  EXPECT_EQ(call(core().bot_devices(), "computer_vm").text, passed("computer_vm"));
}

// No `bot_computer_id` is set, so both tasks claim under the same empty id and the second one is
// refused. No title service is given either, which leads to the refusal without a title.
TEST_F(Dispatch, TurnsWithoutABotComputerShareTheEmptyClaim) {
  context.background_task_id = "task-a";
  (void)call(core().bot_devices(), "computer_browser", OrderedJson{{"operation", "view"}});
  context.background_task_id = "task-b";
  EXPECT_EQ(call(core().bot_devices(), "computer_vm").text,
            R"({"error":"This computer is in use by a background task. Wait for it or redirect that task."})");
}

// `computer_vm` takes sign-in from `action` and `computer_browser` from `operation`. Both end at
// the one `sign_in` executor, but only once the list names a bot computer.
TEST_F(Dispatch, SignInIsRoutedOnlyByTheExactArgument) {
  std::vector<std::string> seen;
  ASSERT_TRUE(registry.add("sign_in", answering("signed", &seen)));
  EXPECT_EQ(call(core().bot_devices(), "computer_vm", OrderedJson{{"action", "sign_in"}}).text,
            R"({"error":"No computer was admitted for this bot."})");
  EXPECT_TRUE(seen.empty());
  list->bot_computer_id = "bot-1";
  EXPECT_EQ(call(core().bot_devices(), "computer_vm", OrderedJson{{"action", "sign_in"}}).text, "signed");
  EXPECT_EQ(call(core().bot_devices(), "computer_browser", OrderedJson{{"operation", "sign_in"}}).text, "signed");
  // The other argument, or another letter case, goes to the device stage.
  EXPECT_EQ(call(core().bot_devices(), "computer_browser", OrderedJson{{"action", "sign_in"}}).text,
            R"({"error":"Choose a browser operation."})");
  // `computer_vm` does not read `operation`, so this counts as a call without an action and ends
  // at the missing executor.
  EXPECT_EQ(call(core().bot_devices(), "computer_vm", OrderedJson{{"operation", "sign_in"}}).text,
            error_result(not_available_text("computer_vm")).text);
  // The upper-case value is an unknown action, and such an action asks for approval first. No
  // approval function is installed, so the call is denied there.
  EXPECT_EQ(call(core().bot_devices(), "computer_vm", OrderedJson{{"action", "SIGN_IN"}}).text,
            "{\"error\":\"" + std::string(kApprovalUnavailable) + "\"}");
  EXPECT_EQ(seen.size(), 2u);
}

// Follows a bot device call through approval, the executor, hiding of secret values and extraction
// of the picture.
TEST_F(Dispatch, BotDeviceStepsAfterAnAllowedApproval) {
  list->bot_computer_id = "bot-1";
  std::vector<std::string> asked;
  approvals.install([&asked](const ApprovalAsk& a) -> Task<std::optional<std::string>> {
    asked.push_back(a.label);
    co_return std::nullopt;
  });
  std::vector<std::string> seen;
  // "AAEC" is the bytes 0x00 0x01 0x02.
  ASSERT_TRUE(registry.add("computer_vm", answering(R"({"ok":true,"png":"AAEC","note":"secret-1"})", &seen)));
  auto sign_ins = std::make_shared<DispatchSignIns>();
  sign_ins->hide = [](std::string_view bot, std::string text) {
    EXPECT_EQ(bot, "bot-1");
    auto at = text.find("secret-1");
    // Replaces the 8 characters of `secret-1`.
    if (at != std::string::npos) text.replace(at, 8, "[hidden]");
    return text;
  };
  services.sign_ins = sign_ins;
  auto shot = call(core().bot_devices(), "computer_vm", OrderedJson{{"action", "capture"}});
  EXPECT_TRUE(asked.empty()) << "a capture needs no approval";
  // The `png` field is taken out of the text and returned as the picture, while the rest keeps its
  // order and has the secret hidden.
  EXPECT_EQ(shot.text, R"({"ok":true,"note":"[hidden]"})");
  ASSERT_TRUE(shot.picture);
  // The explicit length is needed because the first byte is zero; without it the string would end
  // up empty.
  EXPECT_EQ(*shot.picture, std::string("\x00\x01\x02", 3));
  (void)call(core().bot_devices(), "computer_terminal", OrderedJson{{"action", "capture"}, {"command", "ls"}});
  // The terminal call runs through the `computer_vm` executor under its own name. Its `action` is
  // overwritten with `terminal`, so passing `capture` does not spare it the approval, as the list
  // of asks below shows.
  EXPECT_EQ(seen.back(), R"(computer_terminal {"action":"terminal","command":"ls"})");
  // What is no desktop action goes to the computer's route too, which refuses it once the
  // computer is awake.
  for (std::string action : {"terminal", "download", "upload", "secret_type"}) {
    (void)call(core().bot_devices(), "computer_vm", OrderedJson{{"action", action}});
    EXPECT_EQ(seen.back(), R"(computer_vm {"action":")" + action + R"("})");
  }
  // Refused before approval, so this call adds nothing to `asked`.
  EXPECT_EQ(call(core().bot_devices(), "computer_browser", OrderedJson{{"url", "x"}}).text,
            R"({"error":"Choose a browser operation."})");
  // One ask for the terminal and one for each of the four actions in the loop; the label is the
  // tool's name.
  EXPECT_EQ(asked, (std::vector<std::string>{"computer_terminal", "computer_vm", "computer_vm", "computer_vm", "computer_vm"}));
}

// Unlike a bot device, the person's own desktop asks even for a capture. A click is also held
// while a hook's approval is open, and is refused without asking.
TEST_F(Dispatch, DesktopActionsWaitForHookApprovalsAndAlwaysAsk) {
  approvals::Pending hooks;
  services.hook_approvals = &hooks;
  std::vector<std::string> asked;
  std::optional<std::string> verdict;
  // Reads `verdict` at each ask, so the test can switch from allowing to denying without
  // installing a new function.
  approvals.install([&](const ApprovalAsk& a) -> Task<std::optional<std::string>> {
    EXPECT_TRUE(a.request.has_value());
    asked.push_back(a.request ? a.request->title : std::string());
    co_return verdict;
  });
  std::vector<std::string> seen;
  ASSERT_TRUE(registry.add("computer_use", answering(R"({"ok":true})", &seen)));
  ASSERT_TRUE(hooks.insert("hook-1", [](approvals::PendingAnswer) {}));
  const auto click = OrderedJson{{"action", "left_click"}, {"coordinate", {10, 20}}};
  auto held = call(core().computer_use(), "computer_use", click);
  EXPECT_NE(held.text.find("An approval is waiting for the person."), std::string::npos) << held.text;
  EXPECT_TRUE(asked.empty());
  // The hook approval is still open here: a capture is not held by it, but does ask.
  EXPECT_EQ(call(core().computer_use(), "computer_use", OrderedJson{{"action", "capture"}}).text, R"({"ok":true})");
  EXPECT_EQ(asked.size(), 1u);
  hooks.remove("hook-1");
  EXPECT_EQ(call(core().computer_use(), "computer_use", click).text, R"({"ok":true})");
  verdict = "Not now.";
  EXPECT_EQ(call(core().computer_use(), "computer_use", click).text, R"({"error":"Not now."})");
  // The capture and the one allowed click ran; the held and the denied click did not reach the
  // executor.
  EXPECT_EQ(seen.size(), 2u);
  // Without a gate nothing on the desktop runs.
  approvals.install(nullptr);
  // Removing the function takes effect on the families already built, and stops even a capture.
  EXPECT_EQ(call(core().computer_use(), "computer_use", OrderedJson{{"action", "capture"}}).text,
            "{\"error\":\"" + std::string(kApprovalUnavailable) + "\"}");
  EXPECT_EQ(seen.size(), 2u);
}

// The runs the desktop's actions mark as having read outside content, in order.
struct RecordedMarks final : OutsideContentMarks {
  // Mutable because the interface declares `mark` as const.
  mutable std::vector<std::string> runs;
  void mark(std::string_view run_id) const override { runs.emplace_back(run_id); }
};

// What the screen shows is outside content: an allowed desktop action marks the turn's run
// before it runs, whatever it does; listing the apps, a denied or a held action does not.
TEST_F(Dispatch, DesktopActionsMarkTheRunAsHavingReadOutsideContent) {
  auto marks = std::make_shared<RecordedMarks>();
  services.outside_marks = marks;
  approvals::Pending hooks;
  services.hook_approvals = &hooks;
  std::optional<std::string> verdict;
  approvals.install([&](const ApprovalAsk&) -> Task<std::optional<std::string>> { co_return verdict; });
  std::vector<std::size_t> marked_when_run;
  ASSERT_TRUE(registry.add("computer_use", [&](const ToolCallInput&) -> Task<ToolResult> {
    // Notes how many marks exist at the moment the action runs. A value of 1 means the mark came
    // first; 0 would mean it came later or not at all.
    marked_when_run.push_back(marks->runs.size());
    co_return ToolResult{R"({"ok":true})", std::nullopt};
  }));
  const struct {
    OrderedJson arguments;
    std::optional<std::string> verdict;
    bool hook_waiting;
    bool marked;
  } cases[] = {
      {{{"action", "capture"}}, std::nullopt, false, true},
      {{{"action", "zoom"}, {"region", {0, 0, 10, 10}}}, std::nullopt, false, true},
      {{{"action", "list_windows"}}, std::nullopt, false, true},
      {{{"action", "left_click"}, {"coordinate", {1, 2}}}, std::nullopt, false, true},
      {{{"action", "list_apps"}}, std::nullopt, false, false},
      {{{"action", "capture"}}, std::string("Not now."), false, false},
      {{{"action", "left_click"}, {"coordinate", {1, 2}}}, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    // The approval function holds a reference to the outer `verdict`, so each case has to copy its
    // own in before the call.
    verdict = c.verdict;
    if (c.hook_waiting) {
      ASSERT_TRUE(hooks.insert("hook-1", [](approvals::PendingAnswer) {}));
    }
    marks->runs.clear();
    marked_when_run.clear();
    (void)call(core().computer_use(), "computer_use", c.arguments);
    // `run-1` is the run id that `call` sets. Comparing the whole list also catches a run marked
    // twice.
    EXPECT_EQ(marks->runs, c.marked ? std::vector<std::string>{"run-1"} : std::vector<std::string>{});
    if (c.marked) {
      // A list with a single 1 also shows that the executor ran exactly once.
      EXPECT_EQ(marked_when_run, std::vector<std::size_t>{1}) << "marked before it runs";
    }
    // Runs after each case, with or without a waiting hook, so that one case cannot hold the next.
    hooks.remove("hook-1");
  }
}

// Checks what becomes of the `png` field in an answer. Approvals allow everything, so only the
// answer differs between cases.
TEST_F(Dispatch, DevicePictureRule) {
  list->bot_computer_id = "bot-1";
  approvals.install([](const ApprovalAsk&) -> Task<std::optional<std::string>> { co_return std::nullopt; });
  std::string answer;
  // A name can be registered only once, so a single executor returns the current `answer` by
  // reference.
  ASSERT_TRUE(registry.add("computer_phone", [&answer](const ToolCallInput&) -> Task<ToolResult> {
    co_return ToolResult{answer, std::nullopt};
  }));
  struct Case {
    std::string answer;
    std::string text;
    bool picture;
  };
  // An object loses its `png` field whether or not it can be used, but only valid base64 text
  // gives a picture. An answer that is not an object, such as `[1,2]`, passes unchanged.
  const std::vector<Case> cases = {
      {R"({"a":1,"png":"AAEC"})", R"({"a":1})", true},
      {R"({"a":1,"png":"not base64!"})", R"({"a":1})", false},
      {R"({"a":1,"png":5})", R"({"a":1})", false},
      {R"([1,2])", R"([1,2])", false},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto result = call(core().bot_devices(), "computer_phone");
    EXPECT_EQ(result.text, c.text) << c.answer;
    EXPECT_EQ(result.picture.has_value(), c.picture) << c.answer;
  }
}

// A turn's outside tools that answer every call alike, with a card while connected.
class AnsweringConnectors final : public extension::ConnectorTurn {
 public:
  // Keeps the pointer and reads it at each call, so the test can disconnect in the middle; the
  // flag must outlive this object.
  explicit AnsweringConnectors(const bool* connected) : connected_(connected) {}
  Task<Result<ConnectorAnswer>> call(const ToolCallInput&) const override {
    if (!*connected_) co_return Error("Not connected.");
    co_return ConnectorAnswer{ToolResult{R"({"rows":1})", std::nullopt}, OrderedJson{{"html", "<p>"}}};
  }
  std::span<const extension::McpConnectionNames> mcp_connections() const override { return {}; }

 private:
  const bool* connected_;
};

TEST_F(Dispatch, ConnectorCardsAreKeptWithTheReply) {
  qv::test::RecordedLog logged;
  services.log = &logged;
  bool connected = true;
  context.connectors = std::make_shared<AnsweringConnectors>(&connected);
  std::optional<OrderedJson> stored;
  bool disk_full = false;
  auto cards = std::make_shared<DispatchCards>();
  // Fails or stores depending on `disk_full` at the time of the call, which lets one fake serve
  // both halves of the test.
  cards->store = [&stored, &disk_full](const ToolCallInput&, OrderedJson card) -> Task<Result<void>> {
    if (disk_full) co_return Error("disk full");
    stored = std::move(card);
    co_return ok();
  };
  services.mcp_app_cards = cards;
  EXPECT_EQ(call(core().connectors(), "mcp_x_y").text, R"({"rows":1})");
  ASSERT_TRUE(stored);
  // The connector's card holds only `html`; the id is added on the way to the store, from the
  // call's id.
  EXPECT_EQ((*stored)["id"], "call-1");
  EXPECT_EQ(event_names(), std::vector<std::string>{"chat-history-changed"});
  EXPECT_EQ(sink.events[0].second, Json({{"companionId", "quon"}}));

  // Cleared so that the check below sees only what the second call sends.
  sink.events.clear();
  disk_full = true;
  // A card that cannot be stored does not spoil the tool's reply. The failure goes to the log, and
  // no history change is announced because nothing was stored.
  EXPECT_EQ(call(core().connectors(), "mcp_x_y").text, R"({"rows":1})");
  EXPECT_TRUE(sink.events.empty());
  // The single line also shows that the first, successful call logged nothing.
  EXPECT_EQ(logged.lines(), std::vector<std::string>{"MCP App card: disk full"});

  connected = false;
  EXPECT_EQ(call(core().connectors(), "connector_call").text, R"({"error":"Not connected."})");
}

TEST_F(Dispatch, ACoreFamilyWithoutItsServiceRefusesAndNeverAnswers) {
  // Nothing given: the connectors refuse and every approval is denied.
  EXPECT_EQ(call(core().connectors(), "mcp_x_y").text, error_result(not_available_text("mcp_x_y")).text);
  list->bot_computer_id = "bot-1";
  // The asker exists here but has no function installed, which counts as a denial rather than as
  // permission.
  EXPECT_EQ(call(core().bot_devices(), "computer_vm", OrderedJson{{"action", "left_click"}}).text,
            "{\"error\":\"" + std::string(kApprovalUnavailable) + "\"}");
}

// Walks one tool through its checks in order: credential, approval, then the choice between the
// plain and the authenticated executor.
TEST_F(Dispatch, WebFetchGates) {
  std::vector<std::string> seen;
  ASSERT_TRUE(registry.add("web_fetch", answering(R"({"text":"page"})", &seen)));
  ASSERT_TRUE(registry.add("web_fetch_authenticated", answering(R"({"status":200})", &seen)));
  std::vector<OrderedJson> asked;
  std::optional<std::string> verdict = "Denied by the person.";
  approvals.install([&](const ApprovalAsk& a) -> Task<std::optional<std::string>> {
    asked.push_back(OrderedJson{{"label", a.label}, {"detail", a.detail}});
    co_return verdict;
  });
  // A credential without the secrets tool is refused before any approval.
  EXPECT_EQ(call(core().web(), "web_fetch", OrderedJson{{"url", "https://a"}, {"credential_id", nullptr}}).text,
            R"({"error":"Vault credentials are unavailable in this conversation."})");
  // The `credential_id` above is null and is still treated as given, so its presence counts and
  // not its value.
  EXPECT_TRUE(asked.empty());
  // A write asks, and a denial sends nothing.
  EXPECT_EQ(call(core().web(), "web_fetch", OrderedJson{{"url", "https://a"}, {"method", "post"}, {"body", {{"x", 1}}}}).text,
            R"({"error":"Denied by the person.","sent":false})");
  ASSERT_EQ(asked.size(), 1u);
  // The person is shown the upper-case method, the address and, on the next line, the body as
  // JSON.
  EXPECT_EQ(asked[0].dump(), R"({"label":"HTTP","detail":{"command":"POST https://a\n{\"x\":1}","description":"API write"}})");
  // The denial's `"sent":false` is borne out here: neither executor was called.
  EXPECT_TRUE(seen.empty());
  // A read of a known address asks nothing; an unseen one asks.
  EXPECT_EQ(call(core().web(), "web_fetch", OrderedJson{{"url", "https://a"}}).text, R"({"text":"page"})");
  EXPECT_EQ(asked.size(), 1u);
  unseen_url = true;
  // From here on asks are allowed, so the next call shows the ask and the fetch together.
  verdict.reset();
  EXPECT_EQ(call(core().web(), "web_fetch", OrderedJson{{"url", "https://b"}, {"method", "HEAD"}}).text,
            R"({"text":"page"})");
  // A read has no body line and a different description from a write.
  EXPECT_EQ(asked.back()["detail"].dump(), R"({"command":"HEAD https://b","description":"Read a page the companion chose"})");
  // With the secrets tool listed, a credential takes the authenticated route.
  list->add(OrderedJson{{"name", "secrets"}}, {}, core().secrets());
  // The status answer comes from `web_fetch_authenticated`, which shows the route taken.
  EXPECT_EQ(call(core().web(), "web_fetch", OrderedJson{{"url", "https://a"}, {"credential_id", "v1"}}).text,
            R"({"status":200})");
  // Without an approval gate every ask is denied.
  approvals.install(nullptr);
  // `unseen_url` is still true, so this plain GET has to ask and is denied.
  EXPECT_EQ(call(core().web(), "web_fetch", OrderedJson{{"url", "https://c"}}).text,
            "{\"error\":\"" + std::string(kApprovalUnavailable) + "\",\"sent\":false}");
}

// Calls `parse_request_method` directly. Each case expects either the method or the error message,
// compared as plain text.
TEST_F(Dispatch, RequestMethods) {
  struct Case {
    OrderedJson arguments;
    std::string outcome;
  };
  // A missing method means GET, even for an array. Case is folded but spaces are not trimmed. A
  // null body still counts as a body. The size limit applies to the body as JSON text: 349998
  // characters plus two quotes make 350000, which passes, and one more is refused.
  const std::vector<Case> cases = {
      {OrderedJson::object(), "GET"},
      {OrderedJson::array(), "GET"},
      {OrderedJson{{"method", "patch"}}, "PATCH"},
      {OrderedJson{{"method", " get"}}, "Use GET, HEAD, POST, PUT, PATCH or DELETE."},
      {OrderedJson{{"method", 1}}, "HTTP method must be a string."},
      {OrderedJson{{"method", "OPTIONS"}}, "Use GET, HEAD, POST, PUT, PATCH or DELETE."},
      {OrderedJson{{"body", nullptr}}, "GET and HEAD do not accept a JSON body; encode query parameters in the URL."},
      {OrderedJson{{"method", "PUT"}, {"body", std::string(349998, 'x')}}, "PUT"},
      {OrderedJson{{"method", "PUT"}, {"body", std::string(349999, 'x')}}, "The JSON request body is too large."},
  };
  for (const auto& c : cases) {
    auto method = parse_request_method(c.arguments);
    // The arguments are cut to 60 characters so that a failing size case does not print the whole
    // body.
    EXPECT_EQ(method ? *method : method.error().message, c.outcome) << c.arguments.dump().substr(0, 60);
  }
}

TEST_F(Dispatch, SecretsSharedMemoryAndPlanChecks) {
  std::vector<std::string> seen;
  ASSERT_TRUE(registry.add("secrets", answering(R"({"items":[]})", &seen)));
  // The action must match exactly; `List` is refused like a missing action, and neither reaches
  // the executor.
  EXPECT_EQ(call(core().secrets(), "secrets", OrderedJson{{"action", "List"}}).text,
            R"({"error":"Use secrets action=list for credential metadata."})");
  EXPECT_EQ(call(core().secrets(), "secrets").text, R"({"error":"Use secrets action=list for credential metadata."})");
  EXPECT_EQ(call(core().secrets(), "secrets", OrderedJson{{"action", "list"}}).text, R"({"items":[]})");

  // The shared memory and the plan are families: their tools run by them.
  auto search = std::make_shared<DispatchMemory>();
  search->answer = [&seen](Json input) -> Task<std::string> {
    seen.push_back("shared_memory_search " + input.dump());
    co_return "memories";
  };
  // Owns the two families whose tools are called below through `kAsListed`, so it must live until
  // the end of the test.
  extension::ToolFamilies families;
  ASSERT_TRUE(families.add(shared_memory_tool_family(search)));
  ASSERT_TRUE(families.add(plan_tool_family(std::make_shared<PlanStore>())));
  families.offer(*list, {}, extension::OfferPlace::memory);
  families.offer(*list, {}, extension::OfferPlace::plan);
  // The secrets tool was listed by the calls above.
  EXPECT_EQ(list->names(), (std::vector<std::string>{"secrets", "shared_memory_search", "update_plan"}));

  const std::string note = R"({"memories":[],"note":"A concrete search query is required."})";
  // 1999 letters plus one two-byte character: 2000 characters but 2001 bytes. It is accepted below
  // while one more letter is refused, so the limit counts characters, not bytes.
  const std::string at_limit = std::string(1999, 'a') + "\u00e9";
  EXPECT_EQ(call(kAsListed, "shared_memory_search", OrderedJson{{"query", "   "}}).text, note);
  EXPECT_EQ(call(kAsListed, "shared_memory_search", OrderedJson{{"query", at_limit + "b"}}).text, note);
  // Spaces around the query are trimmed before it is measured: 2003 characters come in and 2000
  // remain. The search receives the trimmed text.
  EXPECT_EQ(call(kAsListed, "shared_memory_search", OrderedJson{{"query", "  " + at_limit + " "}}).text,
            "memories");
  EXPECT_EQ(seen.back(), "shared_memory_search {\"query\":\"" + at_limit + "\"}");

  // The plan changes are announced whatever the plan tool answered.
  sink.events.clear();
  EXPECT_NE(call(kAsListed, "update_plan", OrderedJson{{"items", "bad"}}).text.find("error"), std::string::npos);
  EXPECT_EQ(event_names(), std::vector<std::string>{"plan-changed"});
  // The event names the conversation from the call's input.
  EXPECT_EQ(sink.events[0].second, Json({{"conversationId", "conv-1"}}));
}

TEST(SharedMemoryTool, OfferedToThePersonsOwnTurnsWhileTheHarnessMayRecall) {
  bool on = true;
  auto search = std::make_shared<DispatchMemory>();
  // The switch is read through a reference, so one family built before the loop serves the cases
  // with recall on and off.
  search->is_on = [&on] { return on; };
  auto family = shared_memory_tool_family(search);
  struct Case {
    const char* name;
    extension::TurnSurface surface;
    bool private_turn;
    bool on;
    bool offered;
  } cases[] = {
      {"desktop chat", extension::TurnSurface::desktop_chat, false, true, true},
      {"voice call", extension::TurnSurface::voice_call, false, true, true},
      {"channel memory", extension::TurnSurface::channel_memory, false, true, true},
      {"private", extension::TurnSurface::desktop_chat, true, true, false},
      {"messaging", extension::TurnSurface::messaging, false, true, false},
      {"room", extension::TurnSurface::room, false, true, false},
      {"recall off", extension::TurnSurface::desktop_chat, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on = c.on;
    // A fresh list for each case, so an entry offered in one case cannot pass for an offer in the
    // next.
    ToolList list;
    // A builder's entry of that name is replaced by the family's.
    list.add(OrderedJson{{"name", "shared_memory_search"}});
    extension::TurnOffer turn;
    turn.surface = c.surface;
    turn.private_turn = c.private_turn;
    family->offer(list, turn);
    const ToolEntry* entry = find_tool(list, "shared_memory_search");
    // An entry is found in each case, because the builder's own stays when the family offers
    // nothing. Only its owner tells the two apart.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->family == family.get(), c.offered);
  }
}

TEST(ToolResults, Helpers) {
  EXPECT_EQ(json_or_error(Error("bad")).dump(), R"({"error":"bad"})");
  EXPECT_EQ(json_or_error(OrderedJson{{"a", 1}}).dump(), R"({"a":1})");
  // The error message comes back bare here, while `text_or_error_json` wraps it in an `error`
  // object and escapes its quotes.
  EXPECT_EQ(json_text_or_error(Error("bad")), "bad");
  EXPECT_EQ(text_or_error_json(Error("bad \"x\"")), R"({"error":"bad \"x\""})");
  EXPECT_EQ(text_or_error_json(std::string("fine")), "fine");
  EXPECT_EQ(skill_name_from_result(std::nullopt, OrderedJson::parse(R"({"updated":{"name":"B"}})")), "B");
  // A name given directly wins over the one in the result; the result's name is used only when it
  // is a string.
  EXPECT_EQ(skill_name_from_result("A", OrderedJson::parse(R"({"updated":{"name":"B"}})")), "A");
  EXPECT_EQ(skill_name_from_result(std::nullopt, OrderedJson::parse(R"({"updated":{"name":1}})")), std::nullopt);
  // Tab, newline, 0x7f and U+0085 are dropped, not replaced by spaces, and the accented letter
  // stays. The literal is split after `\x7f` because the escape would otherwise take in the
  // following `d`.
  EXPECT_EQ(clean_display_text("a\tb\nc\x7f" "d\u0085e\u00e9f", 120), "abcde\u00e9f");
  // The limit of 3 counts characters: three two-byte letters stay whole and the fourth is cut.
  EXPECT_EQ(clean_display_text("\u00e9\u00e9\u00e9\n\u00e9", 3), "\u00e9\u00e9\u00e9");
}

}  // namespace
}  // namespace qv::tools
