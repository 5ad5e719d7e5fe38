// Reasoning effort: the one ladder for every provider, mapped onto what each model takes.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/providers/providers.h"
#include "app/core/text.h"

namespace qv::providers {

namespace detail {
// Turns a requested effort level into the value, and for some modes the token budget, that one
// model accepts. The roster text declared here is parsed once; resolve_reasoning_effort finds the
// model's row in it, has parse_thinking_spec read the row's thinking slot, picks an offered level
// and maps it to the provider's word. Levels are compared by their place on one shared ladder.
extern const std::string_view kChatModelsJson;
}

namespace {

// The order is the ranking, from "minimal" at 0 to "max" at 5. The loop bound in ladder_rank must
// match the number of entries.
constexpr std::string_view kLadder[] = {"minimal", "low", "medium", "high", "xhigh", "max"};

int ladder_rank(std::string_view name) {
  for (int i = 0; i < 6; ++i)
    if (kLadder[i] == name) return i;
  return -1;
}

// Reads the "key=value" words of one slot element into `out`. A missing or non-string element adds
// nothing, and a word without '=' or with a value `convert` refuses is skipped.
template <class V, class F>
void read_pairs(const Json& arr, std::size_t index, std::vector<std::pair<std::string, V>>& out, F convert) {
  if (arr.size() <= index || !arr[index].is_string()) return;
  for (const auto& token : ascii_words(arr[index].get_ref<const std::string&>())) {
    // Only the first '=' splits, so "high=a=b" gives the key "high" and the value "a=b".
    auto eq = token.find('=');
    if (eq == std::string::npos) continue;
    auto value = convert(std::string_view(token).substr(eq + 1));
    if (!value) continue;
    std::string key = token.substr(0, eq);
    // A repeated key overwrites in place: "low=1 low=2" leaves one pair with 2.
    bool replaced = false;
    for (auto& [k, v] : out)
      if (k == key) {
        v = *value;
        replaced = true;
      }
    if (!replaced) out.emplace_back(std::move(key), *value);
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no plus sign, so one is removed here; "+5" reads as 5 and "++5" fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: "12x" and "4294967296" are both refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Used when the roster row gives no budget for the chosen level. A level outside the ladder gets
// the same 2048 as "low".
std::uint32_t default_budget(std::string_view level) {
  if (level == "minimal") return 1024;
  if (level == "low") return 2048;
  if (level == "medium") return 8192;
  if (level == "high") return 16384;
  if (level == "xhigh" || level == "max") return 32768;
  return 2048;
}

}  // namespace

std::string_view thinking_mode_name(ThinkingMode mode) {
  switch (mode) {
    case ThinkingMode::budget: return "budget";
    case ThinkingMode::anthropic_adaptive: return "anthropic-adaptive";
    case ThinkingMode::anthropic_budget_effort: return "anthropic-budget-effort";
    case ThinkingMode::effort: break;
  }
  return "effort";
}

// The static is initialised once even when threads race, and the reference stays valid while the
// program runs normally. Malformed built-in data ends the program.
const Json& chat_model_roster() {
  static const Json roster = [] {
    Json doc = parse_json_or_discarded(detail::kChatModelsJson);
    if (doc.is_discarded()) {
      std::fprintf(stderr, "chat_models.json is corrupt: %s\n", "syntax error");
      std::abort();
    }
    auto it = doc.find("providers");
    if (it == doc.end() || !it->is_object()) {
      std::fprintf(stderr, "chat_models.json has no \"providers\" object\n");
      std::abort();
    }
    // Parentheses matter: braces could select the initializer-list constructor and wrap the object
    // in an array.
    return Json(std::move(*it));
  }();
  return roster;
}

// A slot is an array of mode, levels, level-to-word pairs, level budgets and default level. The
// first two are required; the others may be absent or of another type and are then left empty.
std::optional<ThinkingSpec> parse_thinking_spec(const Json* slot) {
  if (!slot || !slot->is_array() || slot->empty() || !(*slot)[0].is_string()) return std::nullopt;
  const auto& mode = (*slot)[0].get_ref<const std::string&>();
  ThinkingSpec spec;
  if (mode == "effort") spec.mode = ThinkingMode::effort;
  else if (mode == "budget") spec.mode = ThinkingMode::budget;
  else if (mode == "anthropic-adaptive") spec.mode = ThinkingMode::anthropic_adaptive;
  else if (mode == "anthropic-budget-effort") spec.mode = ThinkingMode::anthropic_budget_effort;
  else return std::nullopt;
  if (slot->size() < 2 || !(*slot)[1].is_string()) return std::nullopt;
  spec.efforts = ascii_words((*slot)[1].get_ref<const std::string&>());
  if (spec.efforts.empty()) return std::nullopt;
  read_pairs(*slot, 2, spec.effort_map, [](std::string_view v) { return std::optional<std::string>(std::string(v)); });
  read_pairs(*slot, 3, spec.effort_budgets, parse_u32);
  if (slot->size() > 4 && (*slot)[4].is_string()) spec.default_level = (*slot)[4].get<std::string>();
  return spec;
}

std::optional<ReasoningChoice> resolve_reasoning_effort(std::string_view provider, std::string_view model,
                                                        std::string_view requested) {
  if (model.empty() || requested.empty()) return std::nullopt;
  int rank = ladder_rank(requested);
  if (rank < 0) return std::nullopt;
  // This provider skips the roster and gets the requested level unchanged.
  if (provider == "cursor") return ReasoningChoice{std::string(requested), std::nullopt, ThinkingMode::effort};

  const Json& roster = chat_model_roster();
  auto rows = roster.find(std::string(provider));
  if (rows == roster.end() || !rows->is_array()) return std::nullopt;
  std::optional<ThinkingSpec> spec;
  // A matching row that is too short or has an unreadable slot does not end the search; a later
  // row for the same model may still serve.
  for (const auto& row : *rows) {
    if (!row.is_array() || row.empty() || !row[0].is_string() || row[0].get_ref<const std::string&>() != model) continue;
    if (row.size() < 3) continue;
    spec = parse_thinking_spec(&row[2]);
    if (spec) break;
  }
  if (!spec || spec->efforts.empty()) return std::nullopt;

  std::string level;
  // Keeps the last listed level not above the request, which is the highest one if the row lists
  // them in rising order. With "low high", "medium" gives "low"; "minimal" finds nothing and falls
  // back to the first entry, "low".
  for (const auto& e : spec->efforts) {
    int r = ladder_rank(e);
    if (r >= 0 && r <= rank) level = e;
  }
  if (level.empty()) level = spec->efforts.front();

  std::string wire = level;
  for (const auto& [k, v] : spec->effort_map)
    if (k == level) wire = v;
  // These modes are never sent "minimal". Only the word changes: the budget below is still looked
  // up by `level`, so "minimal" without a listed budget sends "low" with 1024.
  if ((spec->mode == ThinkingMode::anthropic_adaptive || spec->mode == ThinkingMode::anthropic_budget_effort) && wire == "minimal")
    wire = "low";

  ReasoningChoice out{std::move(wire), std::nullopt, spec->mode};
  if (spec->mode == ThinkingMode::budget || spec->mode == ThinkingMode::anthropic_budget_effort) {
    std::optional<std::uint32_t> budget;
    for (const auto& [k, v] : spec->effort_budgets)
      if (k == level) budget = v;
    // Tests whether a budget was listed, not its value, so a listed 0 is kept.
    out.budget = budget ? *budget : default_budget(level);
  }
  return out;
}

}  // namespace qv::providers
