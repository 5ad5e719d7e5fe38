#include "app/approvals/questions.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "app/core/utf8.h"

namespace qv::approvals {
namespace {

bool present_text(const Json& value, std::size_t max_bytes) {
  return value.is_string() && !trim(value.get_ref<const std::string&>()).empty() &&
         value.get_ref<const std::string&>().size() <= max_bytes;
}

bool multiple_choice(const Json& question) {
  auto it = question.find("multiSelect");
  return it != question.end() && it->is_boolean() && it->get<bool>();
}

bool valid_question(const Json& question) {
  if (!question.is_object()) return false;
  auto options = question.find("options");
  if (options == question.end() || !options->is_array() || options->size() < 2 || options->size() > 4) return false;
  const bool multiple = multiple_choice(question);
  std::set<std::string> labels;
  for (const Json& option : *options) {
    if (!option.is_object()) return false;
    auto label = option.find("label");
    if (label == option.end() || !present_text(*label, 200)) return false;
    const std::string& text = label->get_ref<const std::string&>();
    if (!labels.insert(text).second) return false;
    if (multiple && text.find(',') != std::string::npos) return false;
    auto description = option.find("description");
    if (description != option.end() && description->is_string() &&
        description->get_ref<const std::string&>().size() > 1000)
      return false;
  }
  return true;
}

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

bool valid_hook_questions(const Json& input) {
  if (!input.is_object()) return false;
  auto questions = input.find("questions");
  if (questions == input.end() || !questions->is_array() || questions->empty() || questions->size() > 4) return false;
  std::set<std::string> texts;
  for (const Json& question : *questions) {
    if (!question.is_object()) return false;
    auto text = question.find("question");
    if (text == question.end() || !present_text(*text, 1000)) return false;
    if (!texts.insert(text->get<std::string>()).second) return false;
    if (!valid_question(question)) return false;
  }
  return true;
}

std::vector<std::string> collect_option_labels(const Json& options) {
  std::vector<std::string> labels;
  if (!options.is_array()) return labels;
  for (const Json& option : options)
    if (option.is_object())
      if (auto label = option.find("label"); label != option.end() && label->is_string())
        labels.push_back(label->get<std::string>());
  return labels;
}

bool answers_fit_questions(const Json& questions, const Json& answers) {
  if (!answers.is_object()) return false;
  const Json& list = questions["questions"];
  if (answers.size() != list.size()) return false;
  for (const Json& question : list) {
    const std::vector<std::string> labels = collect_option_labels(question["options"]);
    auto offered = [&labels](const std::string& piece) {
      return std::find(labels.begin(), labels.end(), piece) != labels.end();
    };
    auto answer = answers.find(question["question"].get<std::string>());
    if (answer == answers.end() || !answer->is_string()) return false;
    const std::string& text = answer->get_ref<const std::string&>();
    if (!multiple_choice(question)) {
      if (!offered(text)) return false;
      continue;
    }
    std::vector<std::string> pieces = split_on_comma_space(text);
    if (!std::all_of(pieces.begin(), pieces.end(), offered)) return false;
    const std::size_t count = pieces.size();
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    if (pieces.size() != count) return false;
  }
  return true;
}

}  // namespace qv::approvals
