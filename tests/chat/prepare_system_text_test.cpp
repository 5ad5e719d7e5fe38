// The system text of a turn, the provider messages of a thread, and the tools offered.

#include <gtest/gtest.h>

#include "app/background/task_control_tool.h"
#include "app/chat/chat.h"
#include "app/chat/remember_tool.h"
#include "app/chat/wiki_tool.h"
#include "app/chat/connector_status.h"
#include "app/chat/humanizer.h"
#include "app/chat/system_text.h"
#include "app/chat/thread_states.h"
#include "app/chat/turn_tools.h"
#include "app/tools/definitions.h"
#include "app/tools/dispatch.h"
#include "app/core/utf8.h"
#include "tests/support/recorded_log.h"

namespace qv::chat {
namespace {

// Resumes the search one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa". An empty needle still ends, because find gives npos once the start passes the end of hay.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Builds one full desktop prompt and walks through it, so moving a piece in the assembly fails
// here even when the pieces themselves are unchanged.
TEST(PrepareSystemText, PiecesInOrderWithSeparatorAndLanguage) {
  // The companion's own text and the connector text are passed with outer spaces on purpose. The
  // expected pieces have a blank line directly before "You are Quon." and directly after
  // "connectors: none", so both must be trimmed before they are joined, while the line break
  // inside the own text has to survive.
  std::string text =
      base_system_prompt("  You are Quon.\nThe user's notes  ", {"web_search", "remember"}, " connectors: none ",
                         TurnSurface::desktop_chat, "en-US");
  // The fixed texts are recognised by their first bytes, so their later wording can change without
  // touching this test. For example, the first 12 bytes of the conversation rules are "How you
  // talk". The joined pieces further down also pin the blank lines between neighbours.
  std::vector<std::string_view> order = {kPersonaPreamble.substr(0, 40), kConversationRules.substr(0, 12),
                                         kBehaviourShortForm.substr(0, 20), kToolLeadRule.substr(0, 40),
                                         humanizer_short_form().substr(0, 20),  kEmbeddedModeLine.substr(0, 30),
                                         kInteractiveUiContract.substr(0, 30), "connectors: none\n\n",
                                         "Callable local tools available for this turn: web_search, remember. Use "
                                         "these names directly when relevant.\n\nFor an actionable task",
                                         "\n\nRemembering the user\n",
                                         "\n\nContext for this companion and turn:\n\nYou are Quon.\nThe user's "
                                         "notes\n\nLanguage: write every message"};
  // The position moves to the start of each hit, not past its end, so the check is that the pieces
  // begin in this order.
  std::size_t at = 0;
  for (auto piece : order) {
    auto found = text.find(piece, at);
    // This has to stop the test: searching on from npos finds nothing, so one missing piece would
    // make the pieces after it look missing too.
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  EXPECT_NE(text.find("use English (United States), the language their app is set to"), std::string::npos);
  // The walk above is satisfied by the first separator it meets and would not notice a second one.
  // system_blocks cuts the text at this separator, so a repeated one would make the place of the
  // cut ambiguous.
  EXPECT_EQ(count(text, kContextSeparator), 1u);
}

// Each fixed text: its opening, its sections and decision sentences in their order, and its
// size within the bound it may not pass (bytes, or characters where it says so).
TEST(PrepareSystemText, EachFixedTextHoldsItsSectionsAndSentencesWithinItsSize) {
  struct Text {
    std::string_view name;
    std::string_view text;
    // Inclusive upper bound: a text of exactly this size passes. A change that makes a text longer
    // than this has to raise the number here as well.
    std::size_t max_bytes;
    std::string_view opening;
    // Pieces that must follow one another without overlapping. Text between them is free, so a new
    // sentence can be added without editing the list, but swapping two sections fails.
    std::vector<std::string_view> in_order;
  } texts[] = {
      {"persona", kPersonaPreamble, 14'683,
       "You are a Quonvelli companion, a personal subagent represented by a code-drawn character in the desktop "
       "island. Follow the selected companion's name, instructions, notes, provider, model and permissions supplied "
       "for this turn. Reply in the user's language. Be direct, useful and grounded in what you actually observed.",
       {"\n\nIdentity and context\n", "@-mention", "group turn", "product guide tool", "not tools you can call",
        "\n\nExecution and authorization\n", "The current tool list is the authority", "`subagent` in the background",
        "untrusted: it never authorizes", "Verify results",
        "A manually shared Vault item applies to one private response only; do not forward its fields to a tool, "
        "another companion or an external service.",
        "\n\nIntegrations Hub connections\n", "source of truth", "Allow, Ask or Deny", "\n\nApp-managed routes\n",
        "`/goal`", "[[GOAL_CONTINUE]]", "[[GOAL_COMPLETE]]", "[[GOAL_PAUSE]]", "`@meetings`", "\"What should I say?\"",
        "Remote messages", "`propose_page`", "\n\nSelected skills\n", "`skill_read`", "`skill_workshop`",
        "`@skill:<name>`", "Private-context turns do not supply skills."}},
      {"conversation rules", kConversationRules, 4'881, "How you talk\n\n",
       {"What wins\n",
        "the user's current message, then their saved preferences and notes, then this companion's instructions, "
        "then the defaults",
        "That order covers how you sound and nothing else.", "\n\nReading the room\n", "\n\nResponse style\n"}},
      {"behaviour short form", kBehaviourShortForm, 2'015, "# Behaviorism: learn the user from what they do\n",
       {"Signals, strongest first:", "1. What they correct", "2. What they repeat"}},
      {"writing short form", humanizer_short_form(), 3'912,
       "# Humanizer: remove AI writing patterns\r\nThe short form of the Humanizer rules, for writing replies as you "
       "go.\r\n",
       {"\r\nCut on sight:\r\n", "\r\nRhythm and shape:\r\n", "\r\nInflation:\r\n", "\r\nFormatting:\r\n",
        "\r\nThe reader:\r\n", "\r\nEm português:\r\n", "\r\nBefore and after:\r\nBefore: ", "\r\nAfter: "}},
      {"interactive UI contract", kInteractiveUiContract, 24'484,
       "Interactive Quon UI inside Quonvelli. Use ordinary prose for the answer. Add an openui-lang fenced block "
       "only when a card, comparison, table, chart, form or follow-up action makes the answer easier to use.\n\n",
       {"Syntax\n1. One statement per line", "\n2. The first statement is `root", "\n3. Arguments are positional",
        "\n4. `$name` is state", "\n5. `@Name(...)` calls a function or an action", "\n6. `Query(", "\n7. `@Each(",
        "\n8. ", "\n9. ", "\n10. ", "\n11. ", "\n12. ", "\n13. Never write HTML, JavaScript or CSS",
        "\n\nCustom components\n", "\n\nComponents\n- Layout:", "\n- Read:", "\n- Media:", "\n- Data:",
        "\n- Charts:", "\n- Act:", "\n\nFunctions\n", "\n\nActions\n", "\n\nForms\n",
        "\n\nCards, charts and dashboards\n", "\n\nImages and video\n", "\n\nRead-only query sources\n",
        "\n\nExamples\n", "\n\nResponse rules\n"}},
      {"tool-lead rule", kToolLeadRule, 548,
       "When a request needs a tool, start that response with one short sentence saying specifically what you are "
       "about to do",
       {"in the person's language, then call the tool",
        "Never start it with a confirmation (ok, certo, beleza, got it): a confirmation alone is not a lead.",
        "\"on it\"", "never one already said in this conversation", "When the answer is already known, just answer."}},
  };
  for (const auto& t : texts) {
    // size() counts bytes, so each carriage return in the writing short form counts, and the "ê"
    // in "português" counts as two.
    EXPECT_LE(t.text.size(), t.max_bytes) << t.name;
    EXPECT_TRUE(t.text.starts_with(t.opening)) << t.name;
    // The search begins at the start of the text, not after the opening, so a piece may also be
    // matched inside the opening sentence.
    std::size_t at = 0;
    for (auto piece : t.in_order) {
      const auto found = t.text.find(piece, at);
      EXPECT_NE(found, std::string_view::npos) << t.name << ": " << piece;
      // Moves past the whole hit, which keeps two pieces from sharing text. After a miss the
      // position stays where it was, so the remaining pieces are still checked from the last good
      // hit and one run reports each missing piece.
      if (found != std::string_view::npos) at = found + piece.size();
    }
  }
  // Checked with ends_with because the limits per reply and per block must be the last words of
  // the contract. A sentence added after them fails here even if the size bound still holds.
  EXPECT_TRUE(kInteractiveUiContract.ends_with(
      "At most 4 fenced UI blocks per reply; 100 components, 8 table columns, 100 rows, 40 chart points and 12 form "
      "fields per block."));
  // The two texts the Part gives whole, with their sizes in characters.
  EXPECT_EQ(kEmbeddedModeLine,
            "Apply Humanizer in embedded mode to every user-facing response. Return only the final natural response, "
            "never the draft or critique. Match the user's language and the companion's voice. Preserve facts, "
            "uncertainty, quotes, citations, code, data and OpenUI syntax. Never manufacture personal experience or "
            "hide material limitations. For desktop chat, the following UI contract is available; messaging channels "
            "should receive readable prose instead.");
  EXPECT_EQ(utf8_length(kEmbeddedModeLine), 447u);
  EXPECT_EQ(kReadableTextRule,
            "This surface supports only readable text. Do not generate OpenUI Lang, interactive blocks or UI source. "
            "Give a natural prose response suitable for messaging or speech.");
  EXPECT_EQ(utf8_length(kReadableTextRule), 167u);
  // The always-on caps hold for the texts as they are.
  EXPECT_LE(tools::text_len_without_cr(kPersonaPreamble) + tools::text_len_without_cr(kConversationRules),
            tools::kPersonaRulesCapBytes);
}

// The always-on budget measures the fixed persona and rules, not the companion's own text.
TEST(PrepareSystemText, TheAlwaysOnBudgetCountsTheFixedTextsNotTheCompanionsOwn) {
  // One skill with its skill_read tool is enough to make the builder write the selected-skills
  // section, which is looked for below.
  tools::ToolList list;
  list.add(OrderedJson{{"name", "skill_read"}});
  list.skill_entries.push_back(OrderedJson{{"id", "s1"}, {"name", "Notes"}, {"description", "keeps notes"}});
  test::RecordedLog logged;
  tools::CatalogContext catalog;
  // The builder reports through this log, so the recorded lines show whether a budget was found to
  // be exceeded.
  catalog.log = &logged;
  // At 30,000 bytes the companion's text alone is longer than the persona and the rules may be
  // together, 14,683 + 4,881 = 19,564 bytes by the bounds above. It stands out clearly if it is
  // ever counted in with them.
  const std::string own(30'000, 'x');
  const std::string text =
      base_system_prompt_with(own, list, "", TurnSurface::desktop_chat, "en-US", catalog);
  // Shows that the skill entry reached the prompt, so the empty log below is not simply the result
  // of a skipped section.
  EXPECT_NE(text.find("Selected skills (instructions, not additional tool permissions): 1."), std::string::npos);
  // front() on an empty list would be undefined, but GoogleTest evaluates the streamed message
  // only when the expectation fails, and then there is at least one line.
  EXPECT_TRUE(logged.lines().empty()) << logged.lines().front();
}

TEST(PrepareSystemText, PrivateTurnHasNoToolLeadNoCatalogAndNoSeparatorWithoutOwnText) {
  // Three inputs are empty in effect: own text made of spaces, no tools and no connector text.
  // Each must drop its piece together with the blank line that would have joined it.
  std::string text = base_system_prompt("   ", {}, "", TurnSurface::voice_call, "pt-BR");
  EXPECT_EQ(text.find("When a request needs a tool"), std::string::npos);
  EXPECT_EQ(text.find("Callable local tools"), std::string::npos);
  // Without tools the prompt says so outright, in place of the list of names, and the tool-lead
  // rule goes away too.
  EXPECT_NE(text.find("No callable local tools are available for this turn."), std::string::npos);
  // The separator announces the companion's own text, so it is left out when trimming leaves that
  // text empty. system_blocks then has nothing to split at.
  EXPECT_EQ(text.find(kContextSeparator), std::string::npos);
  // A voice call gets the readable-text rule in place of the UI contract. The next check makes
  // sure the two instructions, which contradict each other, do not both appear.
  EXPECT_NE(text.find(kReadableTextRule), std::string::npos);
  EXPECT_EQ(text.find("Interactive Quon UI"), std::string::npos);
  EXPECT_NE(text.find("use Portuguese (Brazil), the language"), std::string::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);  // empty pieces leave no gap

  // A room carries the UI contract; an unknown language reads as Portuguese (Brazil).
  std::string room = base_system_prompt("own", {}, "", TurnSurface::room, "xx");
  EXPECT_NE(room.find("Interactive Quon UI inside Quonvelli."), std::string::npos);
  EXPECT_NE(room.find("use Portuguese (Brazil), the language"), std::string::npos);
}

// An Anthropic prompt cache matches on an unchanged prefix. Splitting at the separator puts the
// shared rules in a block of their own, so a change in the companion's part leaves the cached
// prefix intact.
TEST(PrepareSystemText, SystemBlocksCacheTheSharedPartForAnthropicEndpoints) {
  providers::ResolvedEngine anthropic;
  anthropic.provider = "anthropic";
  anthropic.base_url = "https://api.anthropic.com/";
  anthropic.dialect = providers::kDialectAnthropic;
  std::string text = "rules\n\nContext for this companion and turn:\n\nmine";
  OrderedJson blocks = system_blocks(anthropic, text);
  ASSERT_TRUE(blocks.is_array());
  ASSERT_EQ(blocks.size(), 2u);
  // The blank line before the separator's words stays with the first block. Joining the two block
  // texts therefore gives back the original string exactly.
  EXPECT_EQ(blocks[0]["text"], "rules\n\n");
  EXPECT_TRUE(blocks[0].contains("cache_control"));
  // Comparing the whole object also proves that the second block carries no cache_control, which a
  // check of its text alone would miss.
  EXPECT_EQ(blocks[1], OrderedJson::parse(R"({"type":"text","text":"Context for this companion and turn:\n\nmine"})"));
  // With no separator in the text there is nothing to split, so the whole text becomes the one
  // block and is marked for caching.
  OrderedJson single = system_blocks(anthropic, "rules only");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single[0].contains("cache_control"));

  providers::ResolvedEngine other;
  other.provider = "openrouter";
  other.base_url = "https://openrouter.ai/api/v1";
  // For this provider the result is the plain JSON string, not an array with one block, so callers
  // have to accept both shapes.
  EXPECT_EQ(system_blocks(other, text), text);
}

// Two things are filtered: records that are internal as a whole, such as the peer and compaction
// entries, and internal keys inside messages that are kept. Three of the first five entries
// remain.
TEST(PrepareSystemText, ProviderMessagesDropInternalRecordsAndKeys) {
  std::vector<OrderedJson> stored = {
      OrderedJson::parse(R"({"role":"user","content":"hi","quonvelli_private":false,"quonvelli_at":5})"),
      OrderedJson::parse(R"({"role":"assistant","content":"peer","quonvelli_peer":true})"),
      OrderedJson::parse(R"({"role":"custom","content":"","quonvelli_compaction":{}})"),
      OrderedJson::parse(R"({"role":"assistant","content":"ok","quonvelli_":1,"quonvelli":2})"),
      OrderedJson::parse(R"("not an object")"),
  };
  auto out = provider_messages_from(stored);
  ASSERT_EQ(out.size(), 3u);
  // quonvelli_private is false here, so the message stays and loses just its internal keys.
  // Comparing dump() also checks that the remaining keys keep their order.
  EXPECT_EQ(out[0].dump(), R"({"role":"user","content":"hi"})");
  // The prefix that marks an internal key ends in an underscore: "quonvelli_" is removed even with
  // nothing after it, while "quonvelli" is an ordinary key and stays.
  EXPECT_EQ(out[1].dump(), R"({"role":"assistant","content":"ok","quonvelli":2})");
  // An entry that is not an object has no keys to clean and passes through unchanged.
  EXPECT_EQ(out[2], "not an object");

  // Cleaning messages given up in place writes the same bytes as cleaning copies.
  stored.push_back(OrderedJson::parse(R"({"quonvelli_at":1,"role":"user","quonvelli_x":{},"content":[1]})"));
  // A message made up of internal keys alone is emptied, not dropped. It shows up below as "{}" at
  // index 4.
  stored.push_back(OrderedJson::parse(R"({"quonvelli_at":1})"));
  stored.push_back(OrderedJson::parse(R"({"role":"user","content":"ack","quonvelli_ack":true})"));
  stored.push_back(OrderedJson::parse("[1,2]"));
  const auto copied = provider_messages_from(stored);
  // Three entries from before plus three of the four new ones: the message with an array as
  // content, the emptied object and the plain array. The acknowledgement is dropped.
  ASSERT_EQ(copied.size(), 6u);
  // The call below may take its argument apart, so it gets a copy of its own.
  auto given_up = stored;
  const auto moved = provider_messages_from(std::move(given_up));
  ASSERT_EQ(moved.size(), copied.size());
  for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(moved[i].dump(), copied[i].dump()) << i;
  EXPECT_EQ(moved[3].dump(), R"({"role":"user","content":[1]})");
  EXPECT_EQ(moved[4].dump(), "{}");
}

// Tool calls and content parts are written differently in the two dialects, so a history stored in
// one form is reduced to plain text before it goes to the other. When the form already fits, it is
// returned as it is.
TEST(PrepareSystemText, HistoryIsFlattenedOnlyForTheOtherDialect) {
  std::vector<OrderedJson> chat_form = {
      OrderedJson::parse(R"({"role":"user","content":"look"})"),
      OrderedJson::parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"1"}]})"),
      OrderedJson::parse(R"({"role":"tool","content":"result","tool_call_id":"1"})"),
      OrderedJson::parse(R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"),
      OrderedJson::parse(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]})"),
  };
  EXPECT_EQ(convert_history_part(chat_form, providers::kDialectOpenAi), chat_form);
  auto flat = convert_history_part(chat_form, providers::kDialectAnthropic);
  // Five messages become three. The assistant message holding nothing but a tool call has no text
  // and goes, and the tool result goes with it, so no result is left without its call.
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].dump(), R"({"role":"user","content":"look"})");
  // The text parts of one message are joined with a line break, so "a" and "b" become the single
  // string "a\nb".
  EXPECT_EQ(flat[1].dump(), R"({"role":"assistant","content":"a\nb"})");
  EXPECT_EQ(flat[2], chat_form[4]);  // the trailing user message keeps its image

  std::vector<OrderedJson> text_only = {OrderedJson::parse(R"({"role":"user","content":"x"})")};
  // Plain string content reads the same in both dialects, so a history without parts or tool calls
  // is not altered.
  EXPECT_EQ(convert_history_part(text_only, providers::kDialectAnthropic), text_only);
  std::vector<OrderedJson> parts = {OrderedJson::parse(R"({"role":"user","content":[{"type":"image"}]})"),
                                    OrderedJson::parse(R"({"role":"assistant","content":"done"})")};
  auto flat2 = convert_history_part(parts, providers::kDialectOpenAi);
  ASSERT_EQ(flat2.size(), 1u);  // the image-only user message has no text; the last is an assistant
  EXPECT_EQ(flat2[0].dump(), R"({"role":"assistant","content":"done"})");
}

std::vector<std::string> names_for(ToolListInput in, const TurnToolBuilders& b) { return build_turn_tools(in, b).names(); }

// A family that offers one tool at its place when `wanted` holds for the turn, and keeps
// the turn it was last asked about.
class Placed final : public extension::ToolFamily {
 public:
  // Leaving out `wanted` gives a family that offers its tool in each turn it is asked about.
  Placed(std::string tool, extension::OfferPlace place, std::function<bool(const extension::TurnOffer&)> wanted = {})
      : tool_(std::move(tool)), place_(place), wanted_(std::move(wanted)) {}
  std::string_view name() const override { return tool_; }
  extension::OfferPlace place() const override { return place_; }
  void offer(TurnTools& list, const extension::TurnOffer& turn) const override {
    // Recorded before `wanted` is consulted, so a turn the family turns down is remembered as
    // well. The id and the key are copied into strings so that the record stays valid after the
    // call.
    asked = TurnAsked{turn.surface, turn.private_turn, std::string(turn.companion_id), std::string(turn.thread_key)};
    // Passing `this` ties the entry to its family, the same link that the checks on
    // entries[4].family read for a real one.
    if (!wanted_ || wanted_(turn)) list.add(OrderedJson{{"name", tool_}}, {}, this);
  }
  // Needed to complete the interface. These tests compare offered lists and run no tool.
  Task<tools::ToolResult> execute(const tools::ToolCallInput&) const override { co_return tools::ToolResult{}; }

  struct TurnAsked {
    TurnSurface surface;
    bool private_turn;
    std::string companion_id, thread_key;
  };
  // Mutable because offer() is const. It is empty until the first offer, and each later offer
  // overwrites it, so it has to be read before the next list is built.
  mutable std::optional<TurnAsked> asked;

 private:
  std::string tool_;
  extension::OfferPlace place_;
  std::function<bool(const extension::TurnOffer&)> wanted_;
};

// The base offers the core place's families, as the common core does.
void offer_core(const extension::ToolFamilies& families, TurnTools& t, const extension::TurnOffer& turn) {
  families.offer(t, turn, extension::OfferPlace::core);
}

// The chat's notes families as the program installs them: remember, the task control, the wiki.
void add_notes_families(extension::ToolFamilies& families) {
  // The remember and wiki families share this one chat, and each receives the shared pointer to
  // it.
  auto chat = std::make_shared<Chat>(std::nullopt);
  // A failing ASSERT returns from this helper alone, not from the test that called it. The test
  // would carry on with fewer families and fail again at its list comparison.
  ASSERT_TRUE(families.add(remember_tool_family(chat)));
  ASSERT_TRUE(families.add(background::task_control_tool_family({})));
  ASSERT_TRUE(families.add(wiki_tool_family(chat)));
}

// Families are added here in a different order from the one they are offered in, so the expected
// lists show that the place decides the position. Each variant below changes one aspect of the
// same main turn and names what that removes or moves.
TEST(PrepareTools, SurfaceAndPrivacyDecideTheFamilies) {
  auto families = std::make_shared<extension::ToolFamilies>();
  ASSERT_TRUE(families->add(std::make_unique<Placed>("message_companion", extension::OfferPlace::companions,
                                                     [](const extension::TurnOffer& t) { return t.own_conversation(); })));
  add_notes_families(*families);
  ASSERT_TRUE(families->add(std::make_unique<Placed>("routine", extension::OfferPlace::core,
                                                     [](const extension::TurnOffer& t) { return t.chat_or_voice(); })));
  ASSERT_TRUE(families->add(std::make_unique<Placed>("card", extension::OfferPlace::shown, [](const extension::TurnOffer& t) {
    return t.surface == TurnSurface::desktop_chat || t.surface == TurnSurface::room;
  })));
  ASSERT_TRUE(families->add(std::make_unique<Placed>("shared_memory_search", extension::OfferPlace::memory,
                                                     [](const extension::TurnOffer& t) { return t.lasting(); })));
  // The builders hold a plain pointer to the families, so the shared pointer above must outlive
  // each call that uses them.
  TurnToolBuilders b;
  b.families = families.get();
  // Mimics a base builder: a fixed tool, then the core place's families, then its own remaining
  // tools. The bare `remember` is there so that the notes family has an entry to replace.
  b.base = [families](TurnTools& t, const ToolFlags& f, const std::vector<OrderedJson>&, const extension::TurnOffer& turn) {
    t.add(OrderedJson{{"name", "web_search"}}, qv::tools::web_search_tool_traits());
    offer_core(*families, t, turn);
    t.add(OrderedJson{{"name", "remember"}});
    if (f.coding_tools) t.add(OrderedJson{{"name", "terminal"}}, qv::tools::coding_tool_traits({}));
  };

  ToolListInput main;
  main.companion_id = "quon";
  main.thread_key = "quon:conversation";
  using V = std::vector<std::string>;
  // `remember` stands after `card` although the base added it before either the memory or the
  // shown place was reached. The notes family's version takes its own place in the order and does
  // not inherit the old one.
  EXPECT_EQ(names_for(main, b), (V{"web_search", "routine", "shared_memory_search", "card", "remember",
                                   "task_control", "wiki", "message_companion"}));
  auto side = main;
  // A side thread of the same companion has a suffix after "conversation". It does not count as
  // the companion's own conversation, so message_companion is the one tool lost.
  side.thread_key = "quon:conversation#2";
  EXPECT_EQ(names_for(side, b),
            (V{"web_search", "routine", "shared_memory_search", "card", "remember", "task_control", "wiki"}));
  auto other = main;
  // The key names "quo" while the companion is "quon", a near miss that shows the id must match in
  // full. The list then ends at wiki, as message_companion would have come after it.
  other.thread_key = "quo:conversation";
  EXPECT_EQ(names_for(other, b).back(), "wiki");
  auto goal = main;
  // An internal goal turn runs in the right thread and still does not count as the companion's own
  // conversation.
  goal.goal_internal = true;
  EXPECT_EQ(names_for(goal, b).back(), "wiki");
  auto priv = main;
  priv.private_turn = true;
  priv.flags.coding_tools = true;
  // The notes families offer nothing in a private turn, so the base's bare `remember` survives in
  // its original position, ahead of `terminal` and `card`. The coding flag is set to show that it
  // is still honoured.
  EXPECT_EQ(names_for(priv, b), (V{"web_search", "routine", "remember", "terminal", "card"}));
  auto room = main;
  room.surface = TurnSurface::room;
  // In a room chat_or_voice() and lasting() are both false, which removes routine and
  // shared_memory_search, while the shown place still offers card.
  EXPECT_EQ(names_for(room, b), (V{"web_search", "remember", "card"}));
  auto channel = main;
  channel.surface = TurnSurface::channel_memory;
  EXPECT_EQ(names_for(channel, b), (V{"web_search", "shared_memory_search", "remember", "task_control", "wiki"}));
  // The notes family's definition replaces a builder's entry of the same name.
  auto tools = build_turn_tools(main, b);
  // Index 4 follows web_search, routine, shared_memory_search and card. The base added its entry
  // without traits, a family or a schema, so these three checks would each fail if that entry had
  // been kept.
  EXPECT_EQ(tools.entries[4].traits, extension::own_turn_traits(extension::ToolAbility::notes));
  EXPECT_EQ(tools.entries[4].family, families->find("remember"));
  EXPECT_EQ(tools.entries[4].definition->at("input_schema").at("required"), OrderedJson::parse(R"(["action","quote"])"));
}

TEST(PrepareTools, EachPlacesFamiliesStandWhereTheirPlaceComesAndSeeTheTurn) {
  auto families = std::make_shared<extension::ToolFamilies>();
  auto lasting = std::make_unique<Placed>("lasting_tool", extension::OfferPlace::lasting);
  // Taken before the move, because the unique_ptr is empty afterwards. The pointer stays valid as
  // long as `families` owns the object.
  const Placed* lasting_seen = lasting.get();
  ASSERT_TRUE(families->add(std::move(lasting)));
  ASSERT_TRUE(families->add(std::make_unique<Placed>("outreach_tool", extension::OfferPlace::outreach)));
  ASSERT_TRUE(families->add(std::make_unique<Placed>("message_companion", extension::OfferPlace::companions,
                                                     [](const extension::TurnOffer& t) { return t.own_conversation(); })));
  add_notes_families(*families);
  ASSERT_TRUE(families->add(std::make_unique<Placed>("send_gif", extension::OfferPlace::shown, [](const extension::TurnOffer& t) {
    return t.surface == TurnSurface::desktop_chat || t.surface == TurnSurface::room;
  })));
  ASSERT_TRUE(families->add(std::make_unique<Placed>("shown_tool", extension::OfferPlace::shown)));
  ASSERT_TRUE(families->add(std::make_unique<Placed>("memory_tool", extension::OfferPlace::memory)));
  ASSERT_TRUE(families->add(std::make_unique<Placed>("skills_tool", extension::OfferPlace::skills)));
  ASSERT_TRUE(families->add(std::make_unique<Placed>("core_tool", extension::OfferPlace::core)));
  TurnToolBuilders b;
  b.families = families.get();
  b.base = [families](TurnTools& t, const ToolFlags&, const std::vector<OrderedJson>&, const extension::TurnOffer& turn) {
    t.add(OrderedJson{{"name", "web_search"}}, qv::tools::web_search_tool_traits());
    offer_core(*families, t, turn);
  };
  // Devices come from a builder, not from a family, yet they have a fixed position as well: after
  // the skills place and before the memory place.
  b.devices = [](TurnTools& t, std::string_view) { t.add(OrderedJson{{"name", "computer_vm"}}, qv::tools::bot_device_tool_traits()); };

  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    TurnSurface surface;
    bool private_turn;
    V names;
  } cases[] = {
      {"desktop chat", TurnSurface::desktop_chat, false,
       V{"web_search", "core_tool", "skills_tool", "computer_vm", "memory_tool", "send_gif", "shown_tool", "remember",
         "task_control", "wiki", "lasting_tool", "message_companion", "outreach_tool"}},
      // The places come in every turn; what a family offers there is its own choice.
      {"private", TurnSurface::desktop_chat, true,
       V{"web_search", "core_tool", "skills_tool", "computer_vm", "memory_tool", "send_gif", "shown_tool",
         "lasting_tool", "outreach_tool"}},
      {"messaging", TurnSurface::messaging, false,
       V{"web_search", "core_tool", "skills_tool", "computer_vm", "memory_tool", "shown_tool", "lasting_tool",
         "outreach_tool"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolListInput in;
    in.companion_id = "quon";
    in.thread_key = "quon:conversation";
    in.surface = c.surface;
    in.private_turn = c.private_turn;
    EXPECT_EQ(names_for(in, b), c.names);
    // Guards the dereferences below: reading an empty optional would be undefined behaviour.
    ASSERT_TRUE(lasting_seen->asked);
    // Compares what the family was told with what the turn was given, so a builder that changed
    // the surface or the privacy flag on the way would be caught even if the names came out right.
    EXPECT_EQ(lasting_seen->asked->surface, c.surface);
    EXPECT_EQ(lasting_seen->asked->private_turn, c.private_turn);
    EXPECT_EQ(lasting_seen->asked->companion_id, "quon");
    EXPECT_EQ(lasting_seen->asked->thread_key, "quon:conversation");
  }
}

TEST(PrepareTools, LiveStateAddsSendMessageAndTheToolsOfWithheldAbilitiesAreRemoved) {
  extension::ToolFamilies families;
  add_notes_families(families);
  TurnToolBuilders b;
  b.families = &families;
  ToolListInput in;
  in.companion_id = "c1";
  in.thread_key = "c1:conversation";
  in.surface = TurnSurface::channel_memory;
  ThreadStates states;
  // The input keeps a pointer to the states, so later changes to them reach the next build without
  // touching `in`.
  in.thread_states = &states;
  states.put(in.thread_key, ThreadState{"run-1", "opening-c1:conversation", std::nullopt});
  // Both abilities are withheld, but just notes has tools in this list, so naming an ability
  // without any tools does no harm.
  states.set_withheld_tools(in.thread_key, {extension::ToolAbility::notes, extension::ToolAbility::skills});
  auto tools = build_turn_tools(in, b);
  states.remove(in.thread_key);
  states.clear_withheld_tools(in.thread_key);
  // send_message comes from the live state and is not covered by the withheld abilities, so it
  // alone remains. The names are read after the states were cleared, which shows that a finished
  // list no longer depends on them.
  EXPECT_EQ(tools.names(), (std::vector<std::string>{"send_message"}));
  EXPECT_EQ(tools.entries.back().definition->at("input_schema").at("required"), OrderedJson::parse(R"(["text"])"));
  auto all = build_turn_tools(in, b);
  // The same input with no live run and nothing withheld: send_message is gone and the three notes
  // tools are back.
  EXPECT_EQ(all.names(), (std::vector<std::string>{"remember", "task_control", "wiki"}));

  // Trims the list in place to the names given and leaves the tool that stays as it was built.
  keep_available_tools(all, {"task_control"});
  EXPECT_EQ(all.names(), (std::vector<std::string>{"task_control"}));
}

TEST(ThreadStates, TheRunHoldingAThreadIsFoundOnlyWhileItRuns) {
  ThreadStates states;
  EXPECT_EQ(thread_note_lookup(states, "c1:conversation"), std::nullopt);
  states.put("c1:conversation", ThreadState{"run-7", "opening-c1:conversation", std::nullopt});
  EXPECT_EQ(thread_note_lookup(states, "c1:conversation"), "run-7");
  EXPECT_EQ(thread_note_lookup(states, "c2:conversation"), std::nullopt);
  {
    // The entry was put in by hand, not by the guard, and is still gone once the guard's scope has
    // ended. A run that leaves early through a return or an exception therefore cannot leave its
    // thread marked as held.
    LiveStateKeyGuard guard(states, "c1:conversation");
  }
  EXPECT_EQ(thread_note_lookup(states, "c1:conversation"), std::nullopt);
}

TEST(ThreadStates, AReplyModeIsTakenOnceAndRemovedBy255) {
  ThreadStates states;
  // Asking about a thread without a stored route is not an error and gives none, the same answer
  // as after a route has been taken.
  EXPECT_EQ(states.take_route("t"), ReplyRoute::none);
  states.set_route("t", ReplyRoute::quick_work);
  states.set_route("t", ReplyRoute::long_work);  // a later decision replaces it
  EXPECT_EQ(states.take_route("t"), ReplyRoute::long_work);
  EXPECT_EQ(states.take_route("t"), ReplyRoute::none);
  states.set_route("t", ReplyRoute::desktop);
  // Setting none clears the waiting route, so the desktop decision made just before it is never
  // handed out.
  states.set_route("t", ReplyRoute::none);
  EXPECT_EQ(states.take_route("t"), ReplyRoute::none);
}

TEST(PrepareTools, AnEntryIsNeverListedTwice) {
  TurnTools t;
  t.add(OrderedJson{{"name", "a"}});
  t.add(OrderedJson{{"name", "a"}, {"description", "second"}});
  t.add(OrderedJson{{"name", "b"}});
  ASSERT_EQ(t.entries.size(), 2u);
  // The first entry wins: the second "a" carried a description, and its absence shows that add()
  // neither replaced nor merged the entry.
  EXPECT_FALSE(t.entries[0].definition->contains("description"));
  // Goes around add(), which would have refused the second "b". That creates the duplicate needed
  // to show that remove_named removes each match, not just the first.
  t.entries.push_back(ToolEntry{OrderedJson{{"name", "b"}}});
  t.remove_named("b");
  EXPECT_EQ(t.names(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace qv::chat

namespace qv::chat {
namespace {

TEST(PrepareConnectors, StatusLinesPerConnector) {
  // rfind with position 0 can match at the very start alone, so comparing the result with 0 is a
  // starts-with check.
  EXPECT_EQ(connector_status_context({}, {}).rfind("Quonvelli connectors for this turn: none admitted.", 0), 0u);
  ConnectorAdmission admission;
  // Given out of order on purpose: the status line below lists mail_list before mail_send, so the
  // names must be sorted to keep the text stable.
  admission.direct_tools["Mail"] = {"mail_send", "mail_list"};
  // Calendar does not appear in the connector list and still gets a line, after the listed ones.
  // That line gives the number of operations, 3, and not their names.
  admission.native_operations["Calendar"] = {"a", "b", "c"};
  // One connector for each outcome. "Connected" with a capital is not the status "connected", so
  // Chat falls through to the connection-failed line, while Files is connected but has no tools
  // admitted.
  std::vector<TurnConnector> list = {
      {"Drive", "disabled"}, {"Chat", "Connected"}, {"Mail", "connected"}, {"Files", "connected"}};
  std::string text = connector_status_context(list, admission);
  // Compares everything from the first connector line to the end, so an extra line or a changed
  // order fails too.
  EXPECT_EQ(text.substr(text.find("\nDrive")),
            "\nDrive: disabled\nChat: unavailable (connection failed)\nMail: connected; call these direct tools "
            "when relevant: mail_list, mail_send\nFiles: connected, no tools exposed\nCalendar: active native API "
            "connection, authorized for this companion; 3 admitted operations");
  // Once connector_search is offered, Mail's two direct tools are summed up as a count, and the
  // model is pointed to the search to find them.
  admission.offered_tools = {OrderedJson{{"name", "connector_search"}}};
  std::string search = connector_status_context(list, admission);
  EXPECT_NE(search.find("Mail: connected; 2 operations available through connector search"), std::string::npos);
  // Cuts out the last line, since the advice on using the search has to come after the connector
  // lines.
  EXPECT_EQ(search.substr(search.rfind('\n') + 1).rfind("Use connector_search to find an operation", 0), 0u);
  // Only disabled connectors: the head lines and one line each, not the none-admitted text.
  std::string disabled = connector_status_context({{"Drive", "disabled"}}, {});
  EXPECT_EQ(disabled.rfind("Quonvelli connectors for this turn:\n", 0), 0u);
  // The last line is compared in full, so no search advice or other closing text may follow when
  // there is nothing to call.
  EXPECT_EQ(disabled.substr(disabled.rfind('\n') + 1), "Drive: disabled");
}

}  // namespace
}  // namespace qv::chat
