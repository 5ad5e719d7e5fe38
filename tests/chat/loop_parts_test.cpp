// Short commands, loop guard, context sizes, model limits, images, editing tools and the
// judging of one answer.

#include <gtest/gtest.h>

#include "app/chat/loop_parts.h"
#include "app/providers/dialect.h"
#include "app/tools/definitions.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

// Checks the small decisions a chat turn is built from, without asking a provider: what a short
// message means, when repeated tool calls are stopped, how much text and output fit a model's
// window, which models get images and edit tools, and how one reply is judged. Cases mostly sit in
// tables that are walked in a loop. The loop guard keeps its counts in a tracker and gets the time
// as an argument, so the order of calls on one tracker matters and no case sleeps. The edit-tool
// filter changes its list in place, so its yes-or-no check is asked first.
TEST(LoopShortCommands, Classifies) {
  struct Case {
    std::string text;
    std::uint8_t want;
  };
  // The length is measured on the text as typed, before blanks are dropped: 14 + 4 + 14 = 32
  // characters still count as "stop", while one more blank makes 33 and the same word is ignored.
  // Case, accents and closing punctuation do not matter, and a run of blanks counts as one. A
  // comma after the word makes it an ordinary sentence, as in "stop, please" and "Wait, what?".
  const Case cases[] = {
      {"Pare!", kShortStop},
      {"  PARE  ", kShortStop},
      {"Par\u00e1", kShortStop},
      {"Espera a\u00ed...", kShortPause},
      {"stop, please", kShortNone},
      {"Pode continuar?", kShortContinue},
      {std::string(14, ' ') + "stop" + std::string(15, ' '), kShortNone},  // 33 characters
      {std::string(14, ' ') + "stop" + std::string(14, ' '), kShortStop},  // 32 characters
      {"para tudo", kShortStop},
      {"para  tudo", kShortStop},
      {"paratudo", kShortNone},
      {"perai", kShortPause},
      {"pera ai", kShortPause},
      {"", kShortNone},
      {"carry on \xF0\x9F\x91\x8D", kShortContinue},
      {"stop\u00a0now", kShortStop},
      {"cancel that", kShortStop},
      {"wait a second", kShortPause},
      {"Wait, what?", kShortNone},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_short_command(c.text), c.want) << c.text;
}

using Clock = std::chrono::steady_clock;

// The guard's verdict depends on what the tracker has already counted, so each block starts a new
// one. Time points are built by adding to a fixed t0, which lets the 20-minute rule be tested to
// the second without waiting.
TEST(LoopGuard, StreaksAndLimits) {
  const auto t0 = Clock::time_point{};
  {  // 59 different web_search calls pass; the 60th stops with the count 60.
    auto t = new_turn_tracker(t0, true);
    // The arguments change with i, so the rule for identical calls stays out of the way and the
    // number of runs of this tool alone brings the stop: q0 to q58 are 59 passes and q59 is the
    // 60th.
    for (int i = 0; i < 59; ++i)
      EXPECT_EQ(loop_guard_check(t, "web_search", "q" + std::to_string(i), false, t0).kind, GuardVerdictKind::kContinue);
    auto v = loop_guard_check(t, "web_search", "q59", false, t0);
    EXPECT_EQ(v.kind, GuardVerdictKind::kStop);
    EXPECT_EQ(v.text,
              "I stopped this turn: `web_search` ran 60 times in it, which looks like a loop rather than progress. What "
              "I found so far is in this conversation; ask me to continue and I will take a different route.");
  }
  {  // The same failing call: reminder at 5, nothing at 6 and 7, stop at 8.
    auto t = new_turn_tracker(t0, true);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(loop_guard_check(t, "terminal", "ls", true, t0).kind, GuardVerdictKind::kContinue);
    // The fifth identical failure. Because the call failed, the reminder speaks of repeated
    // failing; the same count reached by successful calls gives other words, as the block on
    // succeeding repeats checks.
    auto v5 = loop_guard_check(t, "terminal", "ls", true, t0);
    EXPECT_EQ(v5.kind, GuardVerdictKind::kRemind);
    EXPECT_EQ(v5.text,
              "<system-reminder> You have called `terminal` with the SAME arguments 5 times and it keeps failing the "
              "same way. Repeating it will NOT work. STOP \u2014 read the actual error, then try a DIFFERENT command, "
              "inspect more context, or step back and reconsider your plan. Do NOT issue the same call again. "
              "</system-reminder>");
    EXPECT_EQ(loop_guard_check(t, "terminal", "ls", true, t0).kind, GuardVerdictKind::kContinue);
    EXPECT_EQ(loop_guard_check(t, "terminal", "ls", true, t0).kind, GuardVerdictKind::kContinue);
    auto v8 = loop_guard_check(t, "terminal", "ls", true, t0);
    EXPECT_EQ(v8.kind, GuardVerdictKind::kStop);
    EXPECT_EQ(v8.text,
              "I stopped this turn: the same `terminal` call failed 8 times in a row, so repeating it again would only "
              "burn the budget. The failed steps remain in this conversation; ask me to continue with a different "
              "approach.");
  }
  {  // Succeeding repeats: the repeating reminder once, then Continue; a new call resets.
    auto t = new_turn_tracker(t0, true);
    // Four successes are counted without looking at the verdicts; the fifth identical call then
    // brings the reminder.
    for (int i = 1; i <= 4; ++i) (void)loop_guard_check(t, "file_read", "a", false, t0);
    auto v = loop_guard_check(t, "file_read", "a", false, t0);
    EXPECT_EQ(v.kind, GuardVerdictKind::kRemind);
    EXPECT_EQ(v.text,
              "<system-reminder> You have called `file_read` with the SAME arguments 5 times. You are not making "
              "progress \u2014 you already have this result. Move on to the next concrete step instead of repeating "
              "it. </system-reminder>");
    EXPECT_EQ(loop_guard_check(t, "file_read", "a", false, t0).kind, GuardVerdictKind::kContinue);
    // Failures after the reminder bring no second reminder; the stop comes at 8 failures.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(loop_guard_check(t, "file_read", "a", true, t0).kind, GuardVerdictKind::kContinue);
    // By now the call has been made 14 times: six successes, seven failures and this one. The stop
    // comes from the eighth failure in a row, so successes do not count towards that limit.
    EXPECT_EQ(loop_guard_check(t, "file_read", "a", true, t0).kind, GuardVerdictKind::kStop);
    // One space more is another call.
    auto t2 = new_turn_tracker(t0, true);
    // Four calls with "a" leave the tracker one short of a reminder. The trailing blank in the
    // next call starts a new streak, which shows that arguments are compared as text, without
    // trimming.
    for (int i = 1; i <= 4; ++i) (void)loop_guard_check(t2, "file_read", "a", false, t0);
    EXPECT_EQ(loop_guard_check(t2, "file_read", "a ", false, t0).kind, GuardVerdictKind::kContinue);
  }
  {  // Eight failures of different tools stop; a success in between resets.
    auto t = new_turn_tracker(t0, true);
    // Seven failures, one under the limit of eight. The success after them must clear the count,
    // or the first failure of the next loop would already end the turn.
    for (int i = 0; i < 7; ++i) (void)loop_guard_check(t, "tool" + std::to_string(i), "x", true, t0);
    (void)loop_guard_check(t, "ok", "x", false, t0);
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(loop_guard_check(t, "t" + std::to_string(i), "x", true, t0).kind, GuardVerdictKind::kContinue);
    auto v = loop_guard_check(t, "t7", "x", true, t0);
    EXPECT_EQ(v.kind, GuardVerdictKind::kStop);
    EXPECT_EQ(v.text,
              "I stopped this turn: the last 8 tool calls all failed. Something in the setup is probably wrong (a "
              "missing app, a revoked token, a path that does not exist). The errors are above; tell me how you want "
              "to proceed.");
  }
  {  // 20 minutes: timed turns stop, background turns do not.
    auto timed = new_turn_tracker(t0, true);
    auto untimed = new_turn_tracker(t0, false);
    // The limit includes its own second: 1,199 seconds pass and 1,200 stop. The arguments differ
    // between the two calls, so no repeat rule is involved.
    EXPECT_EQ(loop_guard_check(timed, "a", "1", false, t0 + std::chrono::seconds(1199)).kind, GuardVerdictKind::kContinue);
    auto v = loop_guard_check(timed, "a", "2", false, t0 + std::chrono::seconds(1200));
    EXPECT_EQ(v.kind, GuardVerdictKind::kStop);
    EXPECT_EQ(v.text,
              "I stopped this turn: it ran for 20 minutes without finishing. The steps so far are in this conversation; "
              "ask me to continue from there or narrow the task.");
    EXPECT_EQ(loop_guard_check(untimed, "a", "1", false, t0 + std::chrono::hours(2)).kind, GuardVerdictKind::kContinue);
  }
}

TEST(LoopContextBudget, WorkedValues) {
  struct Case {
    std::optional<std::uint64_t> window;
    ContextBudget want;
  };
  // Traced for 8,192: the second number is 27,856, the first is 70 % of it rounded down (19,499),
  // the third a tenth (2,785) and the last two a half (13,928). The tenth is held between 400 and
  // 4,000 and the half goes no higher than 80,000, which is why 128,000 gives 4,000 and 80,000. A
  // missing window and a window of 0 are both treated as 128,000.
  const Case cases[] = {
      {128'000, {304'640, 435'200, 4'000, 2, 80'000, 80'000}},
      {std::nullopt, {304'640, 435'200, 4'000, 2, 80'000, 80'000}},
      {0, {304'640, 435'200, 4'000, 2, 80'000, 80'000}},
      {32'768, {45'875, 65'536, 4'000, 2, 32'768, 32'768}},
      {8'192, {19'499, 27'856, 2'785, 2, 13'928, 13'928}},
      {1, {2, 4, 400, 2, 2, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(context_budget_for_window(c.window), c.want) << c.window.value_or(0);
  EXPECT_EQ(json_text_len(Json{{"a", 1}}), 7u);
  // A lone 0xFF byte is not valid UTF-8, so the value cannot be written as JSON text. The length
  // is then reported as 0 instead of an exception leaving the function.
  EXPECT_EQ(json_text_len(Json(std::string("\xff"))), 0u);
}

TEST(LoopOutputCap, Arithmetic) {
  struct Case {
    std::optional<std::uint64_t> limit, window;
    std::uint64_t bytes;
    bool refused;
    std::uint32_t floor, want;
  };
  // The request's bytes are turned into tokens at four to one and raised by 15 %: 400,000 bytes
  // are 100,000 tokens, counted as 115,000. What the window leaves after that limits the answer,
  // but the result does not fall below the floor, even for a model whose own limit is 2,000.
  // Without a known limit 16,384 is asked for, and a limit of 300,000 is cut to 128,000.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, false, 4'096, 16'384},
      {64'000, std::nullopt, 0, false, 4'096, 64'000},
      {300'000, std::nullopt, 0, false, 4'096, 128'000},
      {64'000, 200'000, 400'000, false, 4'096, 64'000},          // room 198,000 - 115,000 = 83,000
      {64'000, 200'000, 600'000, false, 4'096, 25'500},          // 198,000 - 172,500
      {64'000, 200'000, 800'000, false, 4'096, 4'096},           // nearly full window: 4,096
      {64'000, 200'000, 0, true, 4'096, 4'096},                  // refused once: 4,096
      {64'000, 200'000, 0, true, 16'384, 16'384},                // the floor still holds
      {2'000, std::nullopt, 0, false, 4'096, 4'096},
  };
  for (const auto& c : cases)
    EXPECT_EQ(output_token_cap(c.limit, c.window, c.bytes, c.refused, c.floor), c.want) << c.bytes;

  // The values fit 90 seconds plus one for each 100 tokens, rounded down: 16,384 gives 90 + 163 =
  // 253. No budget counts as 4,096, giving 130, and 128,000 meets the ceiling of 600. With the
  // flag set, 4,096 gets 300 seconds where it would otherwise get 130.
  EXPECT_EQ(call_time_limit_secs(16'384, false), 253u);
  EXPECT_EQ(call_time_limit_secs(std::nullopt, false), 130u);
  EXPECT_EQ(call_time_limit_secs(4'096, true), 300u);
  EXPECT_EQ(call_time_limit_secs(128'000, false), 600u);
}

// The request code sets some budgets as signed numbers (an OpenAI reasoning model's 8,192,
// OpenRouter's 16,384); the call's limit reads them as it reads a budget parsed from text.
TEST(LoopOutputCap, TheCallLimitReadsTheBodysBudgetHoweverItIsHeld) {
  struct Case {
    const char* name;
    OrderedJson max_tokens;
    std::uint64_t secs;
  };
  // A budget that is negative or has a fraction is read as if none were set, so both fall back to
  // 130 seconds, the same as a body without the member. The signed 8,192 has to be understood,
  // giving 90 + 81 = 171.
  const std::vector<Case> cases = {
      {"parsed from text", parse_ordered_json_or_discarded("16384"), 253},
      {"set as a signed number", OrderedJson(8192), 171},
      {"negative", OrderedJson(-1), 130},
      {"not a whole number", OrderedJson(8192.5), 130},
      {"missing", OrderedJson(), 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson body = OrderedJson::object();
    // A null stands for the missing case: the member is left out of the body altogether, not
    // written as null.
    if (!c.max_tokens.is_null()) body["max_tokens"] = c.max_tokens;
    EXPECT_EQ(call_time_limit_secs(body_max_tokens(body), false), c.secs);
  }
}

TEST(LoopImages, SniffAndAcceptance) {
  // The explicit length takes exactly the eight signature bytes. The next check cuts off the last
  // one, and a partial signature must not be taken for a PNG.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  EXPECT_EQ(sniff_image_mime(png), "image/png");
  EXPECT_EQ(sniff_image_mime(png.substr(0, 7)), std::nullopt);
  EXPECT_EQ(sniff_image_mime("\xFF\xD8\xFF"), "image/jpeg");
  EXPECT_EQ(sniff_image_mime("GIF89a"), "image/gif");
  EXPECT_EQ(sniff_image_mime("GIF88a"), std::nullopt);
  EXPECT_EQ(sniff_image_mime("RIFF\0\0\0\0WEB"), std::nullopt);
  // The length of 12 keeps the four zero bytes inside the string; converted without it, the
  // literal would end at the first zero. RIFF is a container for several formats, so the word at
  // offset 8 has to be WEBP before the data counts as an image.
  EXPECT_EQ(sniff_image_mime(std::string("RIFF\0\0\0\0WAVE", 12)), std::nullopt);
  EXPECT_EQ(sniff_image_mime(std::string("RIFF\0\0\0\0WEBP", 12)), "image/webp");

  struct Case {
    std::string provider, model;
    bool want;
  };
  // With an empty model cache the name decides, whatever its letter case, and an unknown name is
  // taken to accept images. The provider counts too: the same model name is refused under deepseek
  // and accepted under claude-code.
  const Case cases[] = {
      {"openrouter", "router/qwen/qwen2.5-vl-72b-instruct", true},
      {"zai", "glm-4.5v", true},
      {"zai", "glm-4.5", false},
      {"zai", "GLM-4.6", false},
      {"deepseek", "deepseek-chat", false},
      {"groq", "openai/gpt-oss-120b", false},
      {"openai", "gpt-4o", true},
      {"someone", "plain-model-x", true},
      {"claude-code", "deepseek-chat", true},
  };
  test::TempAppDirs dirs;
  providers::ModelCache models;
  ImageRefusals refusals;
  for (const auto& c : cases) EXPECT_EQ(model_accepts_images(c.provider, c.model, refusals, models), c.want) << c.model;
  // A refusal remembered for this provider and model overrides the name, which would be accepted
  // otherwise.
  refusals.remember("openai", "gpt-4o-refuses");
  EXPECT_FALSE(model_accepts_images("openai", "gpt-4o-refuses", refusals, models));
}

TEST(LoopImages, CachedModelListDecidesBeforeTheNameAndTheWindowComesFromIt) {
  test::TempAppDirs dirs;
  providers::ModelCache models;
  // Two cached models, one marked as taking no images and one without a mark. Their names are
  // chosen against the marks: the plain one has a known window and a clear no, while "vision-less"
  // has neither and so still passes by its name.
  models.with([](providers::ModelCacheMap& map) {
    map["openrouter"].models = {providers::LiveModel{"acme/plain-model-x", "", 262'144, false, false},
                                providers::LiveModel{"acme/vision-less", "", std::nullopt, std::nullopt, false}};
    return 0;
  });
  ImageRefusals refusals;
  EXPECT_FALSE(model_accepts_images("openrouter", "acme/plain-model-x", refusals, models));
  EXPECT_TRUE(model_accepts_images("openrouter", "acme/vision-less", refusals, models));  // no mark: the name decides
  EXPECT_EQ(model_context_window("openrouter", "acme/plain-model-x", models), 262'144u);
  EXPECT_EQ(model_context_window("openrouter", "acme/vision-less", models), std::nullopt);
  EXPECT_EQ(context_budget("openrouter", "acme/plain-model-x", models), context_budget_for_window(262'144));
}

TEST(LoopEditTools, ByModelFamily) {
  auto tools = [](std::vector<std::string> names) {
    SharedJsonList list;
    for (auto& n : names) list.push_back(OrderedJson{{"name", n}});
    return list;
  };
  auto names = [](const SharedJsonList& list) {
    std::vector<std::string> out;
    for (auto& d : list) out.push_back(d["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::string model;
    V in, want;
  };
  // The edits each tool declares, as the coding tools declare them.
  const std::map<std::string, extension::FileEdit> declared = {{"file_patch", extension::FileEdit::in_place},
                                                               {"apply_patch", extension::FileEdit::patch_text},
                                                               {"file_write", extension::FileEdit::whole_file}};
  // Builds the tool list that carries the declared traits. A tool missing from `declared`, such as
  // file_read or terminal, gets traits without an edit and is therefore left alone by the filter.
  auto listed = [&declared](const SharedJsonList& definitions) {
    qv::tools::ToolList list;
    for (const auto& d : definitions) {
      extension::ToolTraits traits;
      if (auto it = declared.find(d["name"].get<std::string>()); it != declared.end()) traits.edits = it->second;
      list.add(d, qv::tools::coding_tool_traits(traits));
    }
    return list;
  };
  // The GPT-5 names lose the other edit tools only when a patch-text tool is really on offer; with
  // file_patch and file_write alone, nothing is dropped. The other names here lose apply_patch and
  // keep the rest, even if that leaves no edit tool at all.
  const Case cases[] = {
      {"gpt-5", {"file_read", "file_patch", "apply_patch", "file_write"}, {"file_read", "apply_patch"}},
      {"openai/GPT-5.1-codex", {"file_patch", "apply_patch", "file_write"}, {"apply_patch"}},
      {"gpt-5", {"file_patch", "file_write"}, {"file_patch", "file_write"}},
      {"gpt-4o", {"file_patch", "apply_patch", "file_write"}, {"file_patch", "file_write"}},
      {"gpt-oss-120b", {"apply_patch", "file_write"}, {"file_write"}},
      {"claude-sonnet-4-6", {"apply_patch", "terminal"}, {"terminal"}},
      {"claude-sonnet-4-6", {"terminal"}, {"terminal"}},
  };
  for (const auto& c : cases) {
    SharedJsonList list = tools(c.in);
    // Built from the unfiltered list and before the check, since the filter call further down
    // removes entries from `list` itself.
    const qv::tools::ToolList offered = listed(list);
    // The check says a list is filtered exactly when the filter drops a tool of it.
    EXPECT_EQ(edit_tools_filtered_for_model(list, &offered, c.model), c.want != c.in) << c.model;
    filter_edit_tools_for_model(list, &offered, c.model);
    EXPECT_EQ(names(list), c.want) << c.model;
  }
  // Only what a tool declares counts: an app's tools that share the names edit nothing here.
  for (std::string model : {"gpt-5", "claude-sonnet-4-6"}) {
    SharedJsonList list = tools({"apply_patch", "file_write"});
    qv::tools::ToolList offered;
    for (const auto& d : list) offered.add(d, qv::tools::connector_tool_traits());
    EXPECT_FALSE(edit_tools_filtered_for_model(list, &offered, model)) << model;
    filter_edit_tools_for_model(list, &offered, model);
    EXPECT_EQ(names(list), (std::vector<std::string>{"apply_patch", "file_write"})) << model;
  }
}

TEST(LoopJudging, Answers) {
  struct Case {
    bool openai;
    std::string reply;
    AnswerKind want;
    std::string refusal = {};
  };
  // The stated reason for ending has to agree with the content. "tool_calls" or "tool_use" without
  // a call is incomplete, as is an answer cut by its length, and blank text or no choices is
  // empty. A refusal without an explanation gets a standard sentence, otherwise the provider's
  // own.
  const Case cases[] = {
      {true, R"({"choices":[{"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}]})", AnswerKind::kFinal},
      {true, R"({"choices":[{"message":{"role":"assistant","content":"Hi"},"finish_reason":"length"}]})",
       AnswerKind::kIncomplete},
      {true, R"({"choices":[{"message":{"role":"assistant","content":"x"},"finish_reason":"tool_calls"}]})",
       AnswerKind::kIncomplete},
      {true,
       R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"a","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
       AnswerKind::kToolCalls},
      {true, R"({"choices":[{"message":{"role":"assistant","content":"  "},"finish_reason":"stop"}]})", AnswerKind::kEmpty},
      {true, R"({"choices":[]})", AnswerKind::kEmpty},
      {false, R"({"content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn"})", AnswerKind::kFinal},
      {false, R"({"content":[{"type":"text","text":"Hi"}],"stop_reason":"max_tokens"})", AnswerKind::kIncomplete},
      {false, R"({"content":[{"type":"text","text":"Hi"}],"stop_reason":"tool_use"})", AnswerKind::kIncomplete},
      {false, R"({"content":[{"type":"tool_use","id":"t","name":"a","input":{}}],"stop_reason":"tool_use"})",
       AnswerKind::kToolCalls},
      {false, R"({"content":[],"stop_reason":"refusal"})", AnswerKind::kRefusal, "The model declined this one."},
      {false, R"({"content":[],"stop_reason":"refusal","stop_details":{"explanation":"Not this."}})",
       AnswerKind::kRefusal, "Not this."},
      {false, R"({"content":[{"type":"server_tool_use"}],"stop_reason":"pause_turn"})", AnswerKind::kPaused},
      {false, R"({"content":[{"type":"text","text":" "}],"stop_reason":"end_turn"})", AnswerKind::kEmpty},
  };
  for (const auto& c : cases) {
    const auto& dialect = providers::dialect_of(c.openai ? providers::kDialectOpenAi : providers::kDialectAnthropic);
    auto j = dialect.judge(OrderedJson::parse(c.reply));
    EXPECT_EQ(j.kind, c.want) << c.reply;
    EXPECT_EQ(j.refusal, c.refusal) << c.reply;
  }
}

TEST(LoopHelpers, RunIdsAndEndpoints) {
  auto a = process_unique_id(), b = process_unique_id();
  EXPECT_NE(a, b);
  // The part before the dash is the process id, so two ids made by one process share it and differ
  // in the counter behind it.
  EXPECT_EQ(a.substr(0, a.find('-')), b.substr(0, b.find('-')));
  // "{pid}-{n}" with the run counter: 1 for the first id of a run, then one more each time.
  const auto run_of = [](const std::string& id) { return std::stoull(id.substr(id.find('-') + 1)); };
  EXPECT_LT(run_of(a), 1'000'000u) << "counted from 1, not from the clock: " << a;
  EXPECT_EQ(run_of(b), run_of(a) + 1);
  providers::ResolvedEngine e;
  e.dialect = providers::kDialectAnthropic;
  e.base_url = "https://api.anthropic.com//";
  e.key_name = "provider-anthropic";
  // Two slashes at the end of the base address do not hide a known endpoint. The dialect must
  // match as well: the same address under the other dialect is not recognised.
  EXPECT_TRUE(is_known_anthropic_endpoint(e));
  e.dialect = providers::kDialectOpenAi;
  EXPECT_FALSE(is_known_anthropic_endpoint(e));
  EXPECT_EQ(replace_dashes("Yes \u2014 done, 3\u20135 and `a\u2014b`"), "Yes, done, 3\u20135 and `a\u2014b`");
}

// Dashes used as punctuation become commas; list markers, digit ranges and code keep theirs.
TEST(LoopHelpers, ReplaceDashesKeepsMarkersRangesAndCode) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An en dash directly between digits is a range and stays, but an em dash there, or an en dash
  // with blanks around it, is punctuation. A dash that opens a line is a list marker. An unclosed
  // backtick protects nothing beyond its own line, while a fence protects the lines up to its
  // closing one. Blanks before a replaced dash go, but a tab stays.
  const Case cases[] = {
      {"Done \u2014 sending now", "Done, sending now"},
      {"Sending \u2014 wait", "Sending, wait"},
      {"Sending \u2014", "Sending,"},
      {"Sending \u2014  \nnext", "Sending,\nnext"},
      {"2020\u20132024", "2020\u20132024"},
      {"a \u2013 5", "a, 5"},
      {"5 \u2014 7", "5, 7"},
      {"5\u20147", "5, 7"},
      {"\u2014 first item", "\u2014 first item"},
      {"intro\n  \u2013 second item \u2014 note", "intro\n  \u2013 second item, note"},
      {"run `a \u2014 b` now \u2014 ok", "run `a \u2014 b` now, ok"},
      {"  ```\nx \u2014 y\n  ```\nz \u2014 w", "  ```\nx \u2014 y\n  ```\nz, w"},
      {"open `span\nnext \u2014 line", "open `span\nnext, line"},
      {"tab\t\u2014 kept tab", "tab\t, kept tab"},
      // Leading white space is any Unicode white space: a no-break or an ideographic space.
      {"\u00a0```\nx \u2014 y\n\u00a0```\nz \u2014 w", "\u00a0```\nx \u2014 y\n\u00a0```\nz, w"},
      {"\u3000\u2014 first item", "\u3000\u2014 first item"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_dashes(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qv::chat
