#pragma once
// The questions a coding agent asks through its AskUserQuestion tool, and the check of the
// island's answers to them. One to four questions, each with two to four offered labels; an
// answer is built from the labels only, a multiple-choice one as the chosen labels joined by
// ", ". Pure functions, safe from any thread.

#include <string>
#include <vector>

#include "app/core/json.h"

namespace qv::approvals {

// True when `input` is {questions: [1 to 4 questions]}, each question text present, at most
// 1000 bytes and not repeated, each with 2 to 4 options whose labels are present, at most 200
// bytes, unique in their question and free of "," in a multiple-choice question, and whose
// text descriptions are at most 1000 bytes.
bool valid_hook_questions(const Json& input);

// The label texts of a question's options, in option order.
std::vector<std::string> collect_option_labels(const Json& options);

// True when `answers` holds exactly one offered answer for every question of the valid set
// `questions`, keyed by the exact question text.
bool answers_fit_questions(const Json& questions, const Json& answers);

}  // namespace qv::approvals
