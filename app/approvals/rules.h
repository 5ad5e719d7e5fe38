#pragma once
// Review rules: how one rule matches an action, which rule decides, the one-sentence
// description of a rule, and saving the rules and the policy into the settings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/approvals/action.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/settings.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::approvals {

using settings::ApprovalPolicy;
using settings::ReviewRule;
using settings::RuleEffect;

inline constexpr std::size_t kMaxRules = 200;

std::string_view class_label(Class c);  // "reads", "file writes", ...
std::string_view policy_label(ApprovalPolicy p);
std::string_view policy_meaning(ApprovalPolicy p);
std::optional<RuleEffect> effect_from_name(std::string_view name);
std::optional<Class> class_from_name(std::string_view name);
std::optional<ApprovalPolicy> policy_from_name(std::string_view name);

bool rule_applies_to_companion(const ReviewRule& rule, const std::optional<std::string>& companion);
bool rule_matches(const ReviewRule& rule, const ApprovalAction& action, const std::optional<std::string>& companion);

// The rule that decides, if any: the first matching Ask rule, else (never for money and
// security) the first matching Allow rule.
const ReviewRule* deciding_rule(const std::vector<ReviewRule>& rules, const ApprovalAction& action,
                                const std::optional<std::string>& companion);

// "Allow commands that match “git status”.", "Ask before the terminal tool.", ...
std::string describe_review_rule(RuleEffect effect, std::optional<Class> c, const std::optional<std::string>& tool,
                                 const std::optional<std::string>& target);

// Every key in the stored order, absent values as null.
OrderedJson review_rule_to_json(const ReviewRule& rule);

// True when two rules cover the same actions (effect, class, tool, target, kind, companion).
bool same_rule(const ReviewRule& a, const ReviewRule& b);

// Normalises and stores the rules (and the policy when given), writes settings.json and
// announces the new settings. Fails, changing nothing, past 200 rules or when the write fails.
Result<std::vector<ReviewRule>> save_review_rules(settings::Shared& shared, ipc::EventSink* events,
                                                  std::vector<ReviewRule> rules,
                                                  std::optional<ApprovalPolicy> policy);

}  // namespace qv::approvals
