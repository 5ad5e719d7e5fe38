#pragma once
// The questions a coding agent asks through its AskUserQuestion tool, and the check of the
// answers to them. One module for the desktop program and the hook program alike, so both
// accept exactly the same question sets and answers; it depends on nlohmann/json alone.
//
// A question set is {questions: [1 to 4 questions]}; each question has a text, two to four
// option labels and an optional multiSelect. An answer maps each question text to one label,
// or for a multiple-choice question to the chosen labels joined by ", ". Pure functions, safe
// from any thread.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qv::coding {

// True when `input` is {questions: [1 to 4 questions]}, each question text present after
// trimming, at most 1000 bytes and not repeated, each with 2 to 4 options whose labels are
// present after trimming, at most 200 bytes, unique in their question and free of "," in a
// multiple-choice question, and whose text descriptions are at most 1000 bytes.
bool validate_question_input(const nlohmann::json& input);

// The label texts of a question's options, in option order.
std::vector<std::string> collect_option_labels(const nlohmann::json& options);

// True when `questions` passes `validate_question_input` and `answers` holds exactly one
// offered answer for each of its questions, keyed by the exact question text; a
// multiple-choice answer names each of its labels at most once.
bool answers_fit_questions(const nlohmann::json& questions, const nlohmann::json& answers);

// `text` without leading and trailing Unicode white space. Bytes that are not valid UTF-8
// count as text.
std::string_view trim_white_space(std::string_view text);
// True for the code points of Unicode's White_Space property.
bool is_white_space(char32_t c);

}  // namespace qv::coding
