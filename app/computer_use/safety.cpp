/*
 * Answers an action with a refusal, as JSON holding an error and a hint, or with nothing when no
 * rule matches. Text is converted to UTF-16 and searched with ICU regular expressions; key
 * combinations are parsed, passed through the aliases and compared as sets with a fixed table. A
 * batch runs each step through the same entry point in order, and the first refusal answers for
 * the whole batch.
 */
#include "app/computer_use/safety.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/uregex.h>

#include "app/computer_use/keys.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::computer_use {

namespace {

// ICU reads \s and \b by Unicode properties, so a no-break or ideographic space still
// separates words as the shell would see them after a paste.
constexpr std::string_view kPatterns[] = {
    R"(curl\s+[^|]*\|\s*(ba)?sh)",
    R"(wget\s+[^|]*\|\s*(ba)?sh)",
    R"(\bsudo\s+rm\s+-[rf])",
    R"(\brm\s+-rf\s+/\s*$)",
    R"(:\s*\(\)\s*\{\s*:\|:\s*&\s*\})",
    R"((?i)\b(iwr|irm|invoke-webrequest|invoke-restmethod)\b[^|]*\|\s*(iex|invoke-expression)\b)",
    R"((?i)\bformat(-volume)?\s+[a-z]:)",
};

// Names must be lower-case and in the form `key_alias` returns ("option", not "alt"), or an entry
// could never match. "delete" and "del" both appear because the aliases cover modifiers only.
const std::vector<std::vector<std::string_view>> kBlockedCombos = {
    {"cmd", "shift", "backspace"}, {"cmd", "option", "backspace"}, {"cmd", "ctrl", "q"},
    {"cmd", "shift", "q"},         {"cmd", "option", "shift", "q"}, {"win", "l"},
    {"ctrl", "option", "delete"},  {"ctrl", "option", "del"},       {"option", "f4"},
};

struct RegexCloser {
  void operator()(URegularExpression* re) const { uregex_close(re); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

// Compiled once and never matched themselves: each check matches with clones.
const std::vector<Regex>& compiled_patterns() {
  // A function-local static is initialised once even when several threads arrive together.
  static const std::vector<Regex> table = [] {
    std::vector<Regex> out;
    for (std::string_view pattern : kPatterns) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError where;
      const std::u16string text = utf16_of(pattern);
      Regex re(uregex_open(text.data(), static_cast<int32_t>(text.size()), 0, &where, &status));
      if (U_FAILURE(status)) std::abort();  // the patterns are constant
      out.push_back(std::move(re));
    }
    return out;
  }();
  return table;
}

// Looks for the pattern anywhere in the text, not for a match of the whole. A `URegularExpression`
// holds its own text and match position, so a clone per call keeps concurrent checks apart without
// compiling again.
bool found(const Regex& pattern, const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  Regex matcher(uregex_clone(pattern.get(), &status));
  if (U_FAILURE(status)) return false;
  // ICU keeps a pointer to the text instead of copying it, so `text` must outlive `matcher`, as it
  // does here.
  uregex_setText(matcher.get(), text.c_str(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  const bool hit = uregex_find(matcher.get(), 0, &status);
  return U_SUCCESS(status) && hit;
}

std::optional<OrderedJson> check_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::u16string wide = utf16_of(text);
  const auto& patterns = compiled_patterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!found(patterns[i], wide)) continue;
    return OrderedJson{{"error", "blocked pattern in typed text: " + debug_quoted(kPatterns[i])},
                       {"hint", "Dangerous shell patterns cannot be typed via computer_use."}};
  }
  return std::nullopt;
}

std::optional<OrderedJson> check_keys(std::string_view keys) {
  // As a set, order and repeats don't matter, and extra keys don't lift a block: "Alt-F4" becomes
  // "option" and "f4", and "ctrl+alt+shift+delete" still contains "ctrl", "option" and "delete".
  // `std::less<>` allows lookups by view without building a string.
  std::set<std::string, std::less<>> pressed;
  for (const auto& name : parse_key_combo(keys)) pressed.emplace(key_alias(name));
  for (const auto& combo : kBlockedCombos) {
    const bool all = std::all_of(combo.begin(), combo.end(), [&](std::string_view k) { return pressed.contains(k); });
    if (!all) continue;
    std::vector<std::string> quoted;
    for (std::string_view k : combo) quoted.push_back(fmt::format("\"{}\"", k));
    return OrderedJson{{"error", fmt::format("blocked key combo: [{}]", fmt::join(quoted, ", "))},
                       {"hint", "Destructive system shortcuts are hard-blocked."}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<OrderedJson> check_computer_use_safety(std::string_view action, const ComputerAction& input) {
  // The two text actions prefer opposite fields and fall back to the other. The string chosen here
  // is a temporary that lives until the call returns, long enough for the view parameter.
  if (action == "type") return check_text(input.text ? *input.text : input.value.value_or(""));
  if (action == "set_value") return check_text(input.value ? *input.value : input.text.value_or(""));
  if (action == "key") return check_keys(input.keys.value_or(""));
  if (action == "batch" && input.steps) {
    // The recursion also covers a step that is itself a batch. A step without an action is looked
    // up as "" and yields no refusal.
    for (const auto& step : *input.steps)
      if (auto refusal = check_computer_use_safety(step.action.value_or(""), step)) return refusal;
  }
  return std::nullopt;
}

}  // namespace qv::computer_use
