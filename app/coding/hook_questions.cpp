/*
 * Checks JSON question sets and the answers to them, reporting a plain true or false without
 * saying which rule failed. answers_fit_questions starts by running validate_question_input, and
 * the lookups after it rely on what that check established: fields that exist, unique question
 * texts and unique labels. Text presence is decided by trim_white_space, which reads UTF-8 through
 * decode_at, so a label of no-break spaces counts as missing. The rule on commas in labels and the
 * splitting of answers belong together: changing the separator means changing both.
 */
#include "app/coding/hook_questions.h"

#include <algorithm>
#include <set>

namespace qv::coding {
namespace {

using nlohmann::json;

// The code point that starts at `at`, and its length; a byte that starts no valid sequence
// reads as itself with length 1 and the value -1.
std::pair<long, std::size_t> decode_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  long cp = 0, min = 0;
  // The high bits of the first byte give the length, and `min` is the smallest code point that
  // needs that length. For the bytes C2 A0, cp starts as 2 and becomes (2 << 6) | 0x20 = 0xA0, a
  // no-break space.
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  else return {-1, 1};
  if (at + len > s.size()) return {-1, 1};
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // Turns down overlong forms, surrogates and values past the Unicode range. C0 A0 would decode to
  // 0x20, below the minimum of 0x80, so it does not pass for a space.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool present_text(const json& value, std::size_t max_bytes) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // The limit counts bytes of the untrimmed text, so surrounding white space uses it up as well.
  return !trim_white_space(text).empty() && text.size() <= max_bytes;
}

bool multiple_choice(const json& question) {
  // A missing or non-boolean multiSelect means single choice; it does not make the question
  // invalid.
  auto it = question.find("multiSelect");
  return it != question.end() && it->is_boolean() && it->get<bool>();
}

bool valid_question(const json& question) {
  if (!question.is_object()) return false;
  auto options = question.find("options");
  if (options == question.end() || !options->is_array() || options->size() < 2 || options->size() > 4) return false;
  const bool multiple = multiple_choice(question);
  std::set<std::string> labels;
  for (const json& option : *options) {
    if (!option.is_object()) return false;
    auto label = option.find("label");
    if (label == option.end() || !present_text(*label, 200)) return false;
    const std::string& text = label->get_ref<const std::string&>();
    // Labels are compared byte for byte without trimming, so "A" and "A " count as two labels.
    if (!labels.insert(text).second) return false;
    // A multiple-choice answer is split at ", ", so a label such as "Yes, all" would come apart
    // into "Yes" and "all" and match nothing.
    if (multiple && text.find(',') != std::string::npos) return false;
    auto description = option.find("description");
    if (description != option.end() && description->is_string() &&
        description->get_ref<const std::string&>().size() > 1000)
      return false;
  }
  return true;
}

// Empty pieces are kept: "" gives one empty piece, and "A, " gives "A" and "". Since a valid label
// is not blank, such an answer fails the later comparison.
std::vector<std::string> split_on_comma_space(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(", ", start);
    pieces.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 2;
  }
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) break;
    begin += len;
  }
  // `end` moves past each character that is not white space, so one forward pass finds the end
  // without decoding UTF-8 backwards. For " a b " begin is 1 and end goes to 2, then 4, which
  // leaves "a b".
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    i += len;
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) end = i;
  }
  return text.substr(begin, end - begin);
}

bool validate_question_input(const json& input) {
  if (!input.is_object()) return false;
  auto questions = input.find("questions");
  if (questions == input.end() || !questions->is_array() || questions->empty() || questions->size() > 4) return false;
  std::set<std::string> texts;
  for (const json& question : *questions) {
    if (!question.is_object()) return false;
    auto text = question.find("question");
    if (text == question.end() || !present_text(*text, 1000)) return false;
    // Answers are keyed by question text, so two questions with the same text could not be
    // answered separately.
    if (!texts.insert(text->get<std::string>()).second) return false;
    if (!valid_question(question)) return false;
  }
  return true;
}

std::vector<std::string> collect_option_labels(const json& options) {
  std::vector<std::string> labels;
  if (!options.is_array()) return labels;
  for (const json& option : options)
    if (option.is_object())
      if (auto label = option.find("label"); label != option.end() && label->is_string())
        labels.push_back(label->get<std::string>());
  return labels;
}

bool answers_fit_questions(const json& questions, const json& answers) {
  if (!validate_question_input(questions) || !answers.is_object()) return false;
  const json& list = questions.at("questions");
  // With equal counts and unique question texts, finding every question below also proves that
  // `answers` has no extra key.
  if (answers.size() != list.size()) return false;
  for (const json& question : list) {
    const std::vector<std::string> labels = collect_option_labels(question.at("options"));
    auto offered = [&labels](const std::string& piece) {
      return std::find(labels.begin(), labels.end(), piece) != labels.end();
    };
    auto answer = answers.find(question.at("question").get_ref<const std::string&>());
    if (answer == answers.end() || !answer->is_string()) return false;
    const std::string& text = answer->get_ref<const std::string&>();
    if (!multiple_choice(question)) {
      if (!offered(text)) return false;
      continue;
    }
    std::vector<std::string> pieces = split_on_comma_space(text);
    if (!std::all_of(pieces.begin(), pieces.end(), offered)) return false;
    // Finds repeated labels by comparing counts: "A, B, A" gives three pieces but two after
    // unique, so it is refused. The order of the chosen labels does not matter.
    const std::size_t count = pieces.size();
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    if (pieces.size() != count) return false;
  }
  return true;
}

}  // namespace qv::coding
