/*
 * Turns a list of candidates into at most one suggested id. `option_question` filters the
 * candidates, tries the local model and either settles the question or prepares prompts;
 * `build_decision_options` then sends the unsettled questions in one batch and reads the answers
 * back in the order given. The two steps are tied by names derived from the purpose: "skills"
 * gives the state key "skillsOptions" and the guard "skills_fits". An id is suggested only if it
 * comes from the candidate list.
 */
#include "app/decision/options.h"

#include <array>

#include "app/core/utf8.h"
#include "app/decision/catalog.h"
#include "app/decision/decision_local.h"
#include "app/decision/features.h"

namespace qv::decision {

namespace {

// Applies only when the local model gave no shortlist: 100 candidates are still asked about, 101
// settle the question with no suggestion.
constexpr std::size_t kMaxAsked = 100;
constexpr std::size_t kDescriptionChars = 1000;

struct Texts {
  std::string_view purpose;
  const char* choice;
  const char* fits;
};

// "{key}" stands for the purpose's state key.
constexpr std::array<Texts, 3> kTexts = {{
    {"companions",
     "Which companion in `{key}` best matches `request` by its public name and theme? Choose the generalist when the "
     "request has no clear theme. Never infer capabilities from a name.",
     "Does one companion in `{key}` clearly match `request`? Answer no when the request is too vague to tell."},
    {"skills", "Which enabled skill in `{key}` is most relevant to `request`?",
     "Does one skill in `{key}` clearly help with `request`? Answer no for small talk, general knowledge questions, "
     "or when no skill covers the task."},
    {"tools",
     "Which admitted connector operation in `{key}` is the best starting point for `request`? Pick the operation that "
     "does what the request asks (creating, sending, listing or searching), not one that only shares a word with it. "
     "This is a discovery suggestion, not execution authorization.",
     "Does one operation in `{key}` clearly serve `request`? Answer no when the request needs no connector or none of "
     "them does what it asks."},
}};

// The search resumes behind the inserted key, so a key that itself held the mark could not loop
// forever.
std::string with_key(std::string_view text, const std::string& key) {
  std::string out(text);
  const std::string mark = "{key}";
  for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + key.size()))
    out.replace(at, mark.size(), key);
  return out;
}

const Texts* texts_of(std::string_view purpose) {
  for (const auto& t : kTexts)
    if (t.purpose == purpose) return &t;
  return nullptr;
}

// The outer optional is set even when `answer` is empty: that means "settled, no suggestion",
// which differs from an unset `decided`, "still to be asked".
OptionQuestion decided(std::string purpose, std::optional<std::string> answer) {
  OptionQuestion q;
  q.purpose = std::move(purpose);
  q.decided = std::move(answer);
  return q;
}

}  // namespace

Task<OptionQuestion> option_question(const DecisionEngine& engine, std::string purpose, std::string request,
                                     std::vector<Json> candidates, TurnDecisions* turn) {
  if (candidates.empty() || !decision_route_available(engine, purpose)) co_return decided(std::move(purpose), {});
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& c : candidates) {
    if (!c.is_object()) continue;
    auto id = c.find("id");
    auto description = c.find("description");
    // A malformed candidate is dropped quietly and the others go on; it doesn't fail the question.
    if (id == c.end() || !id->is_string() || description == c.end() || !description->is_string()) continue;
    const auto& id_text = id->get_ref<const std::string&>();
    const auto& text = description->get_ref<const std::string&>();
    if (id_text.empty() || id_text.size() > 200 || !valid_model_id(id_text) || text.empty()) continue;
    kept.emplace_back(id_text, cut_chars(text, kDescriptionChars));
  }

  // Built in the order of `kept`, because the local model answers with indexes that are used on
  // `kept` below.
  std::vector<std::string> texts;
  for (const auto& [id, text] : kept) texts.push_back(text);
  LocalChoice local;
  if (engine.embeddings != nullptr)
    local = co_await run_local_decision_model(engine.embed, *engine.embeddings, request, std::move(texts));
  if (local.kind == LocalChoice::Kind::picked) {
    const std::string& id = kept[local.indexes[0]].first;
    // A local pick never reaches the batch call, so it is noted and counted here.
    if (turn) turn->note(purpose, "local", true);
    count_decision_outcome(engine, purpose, Outcome::local, 0);
    co_return decided(std::move(purpose), id);
  }
  // The shortlist replaces `kept` in the order of the returned indexes, and only these candidates
  // reach the prompt and the state.
  if (local.kind == LocalChoice::Kind::shortlist) {
    std::vector<std::pair<std::string, std::string>> shortlisted;
    for (std::size_t i : local.indexes) shortlisted.push_back(kept[i]);
    kept = std::move(shortlisted);
  } else if (kept.size() > kMaxAsked) {
    co_return decided(std::move(purpose), {});
  }

  const Texts* t = texts_of(purpose);
  if (t == nullptr) co_return decided(std::move(purpose), {});
  // Must match the key `build_decision_options` writes into the state, since the prompt text
  // refers to the options by it.
  const std::string key = purpose + "Options";
  OptionQuestion q;
  q.purpose = purpose;
  q.questions[purpose + "_fits"] = decision_yes_no_prompt(with_key(t->fits, key), "Yes: one option clearly fits");
  // With a single candidate there is nothing to choose between, so the guard question alone
  // decides.
  if (kept.size() >= 2) {
    OrderedJson criteria = OrderedJson::object();
    for (const auto& [id, text] : kept) criteria[id] = text;
    q.questions[purpose] = decision_choice_prompt(with_key(t->choice, key), std::move(criteria));
  }
  q.candidates = std::move(kept);
  co_return q;
}

// All open questions share one state: the request once, plus one options object for each purpose.
// Two open questions with the same purpose would overwrite each other's options, so purposes
// should differ within a call.
Task<std::vector<std::optional<std::string>>> build_decision_options(const DecisionEngine& engine, std::string request,
                                                                     std::vector<OptionQuestion> questions,
                                                                     TurnDecisions* turn) {
  OrderedJson state = OrderedJson::object();
  state["request"] = cut_chars(request, 3000);
  std::vector<DecisionItem> items;
  for (const auto& q : questions) {
    if (q.decided) continue;
    OrderedJson options = OrderedJson::object();
    for (const auto& [id, text] : q.candidates) options[id] = text;
    state[q.purpose + "Options"] = std::move(options);
    DecisionItem item;
    item.purpose = q.purpose;
    item.questions = q.questions;
    items.push_back(std::move(item));
  }
  std::vector<ItemResult> results;
  // When every question was settled earlier, no call is made.
  if (!items.empty()) results = co_await ask_decision_batch(engine, std::move(items), std::move(state), turn);

  std::vector<std::optional<std::string>> out;
  std::size_t next = 0;
  // `results` has entries only for open questions, so `next` moves on only for those. With three
  // questions of which the second is settled, results 0 and 1 belong to the first and third.
  for (const auto& q : questions) {
    if (q.decided) {
      out.push_back(*q.decided);
      continue;
    }
    const ItemResult& result = results[next++];
    std::optional<std::string> answer;
    // A missing answer and a "no" both fail this comparison and leave the suggestion empty.
    if (result && decision_answer_of(result, q.purpose + "_fits") == std::optional<bool>(true)) {
      if (q.candidates.size() == 1) {
        answer = q.candidates[0].first;
      } else if (q.candidates.size() >= 2) {
        // The choice counts only if it equals a candidate's id; an unknown name gives no
        // suggestion.
        auto choice = decision_choice_of(result, q.purpose);
        for (const auto& [id, text] : q.candidates)
          if (choice && *choice == id) answer = id;
      }
    }
    out.push_back(std::move(answer));
  }
  co_return out;
}

Task<std::optional<std::string>> pick_connector_operation(const DecisionEngine& engine, std::string purpose,
                                                          std::string request, std::vector<Json> candidates,
                                                          TurnDecisions* turn) {
  // A copy, because the request is needed again for the batch call after the first step has
  // consumed its own.
  std::string asked = request;
  OptionQuestion q = co_await option_question(engine, std::move(purpose), std::move(asked), std::move(candidates), turn);
  std::vector<OptionQuestion> questions;
  questions.push_back(std::move(q));
  auto answers = co_await build_decision_options(engine, std::move(request), std::move(questions), turn);
  co_return answers.back();
}

// Passes no `turn`, so the decision isn't noted in any turn's record.
Task<std::optional<std::string>> pick_best_option(const DecisionEngine& engine, std::string kind,
                                                  std::vector<Json> options, std::string request) {
  auto picked = co_await pick_connector_operation(engine, std::move(kind), std::move(request), std::move(options));
  co_return picked;
}

}  // namespace qv::decision
