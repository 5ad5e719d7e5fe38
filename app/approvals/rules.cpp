#include "app/approvals/rules.h"

#include <fmt/format.h>

#include "app/approvals/text.h"
#include "app/core/utf8.h"

namespace qv::approvals {
namespace {

bool allow_forbidden(Class c) { return c == Class::money || c == Class::security; }

bool path_matches(const ReviewRule& rule, const std::string& action_path) {
  const std::string wanted = normalize_rule_path(*rule.target);
  if (wanted.empty() || !is_plain_absolute_path(wanted)) return false;
  const std::string got = normalize_rule_path(action_path);
  // A relative path or one that climbs out with ".." cannot be placed inside a folder: an
  // Allow rule never covers it, an Ask rule holds it as though it did.
  if (!is_plain_absolute_path(got)) return rule.effect == RuleEffect::ask;
  return got == wanted || got.starts_with(wanted + "/");
}

bool command_matches(const ReviewRule& rule, const std::string& action_command) {
  if (rule.effect == RuleEffect::allow && !is_plain_command(action_command)) return false;
  const std::string wanted = to_lower(trim(*rule.target));
  const std::string got = to_lower(trim(action_command));
  return got == wanted || got.starts_with(wanted + " ");
}

bool host_matches(const ReviewRule& rule, const std::string& action_host) {
  const std::string wanted = to_lower(trim(*rule.target));
  if (wanted.empty()) return false;
  const std::string got = to_lower(trim(action_host));
  return got == wanted || got.ends_with("." + wanted);
}

}  // namespace

std::string_view class_label(Class c) {
  static constexpr std::string_view kLabels[] = {"reads",    "file writes", "commands", "outgoing requests",
                                                 "computer actions", "subagents", "spending", "security actions",
                                                 "unrecognized actions"};
  return kLabels[static_cast<std::size_t>(c)];
}

std::string_view policy_label(ApprovalPolicy p) {
  switch (p) {
    case ApprovalPolicy::ask: return "Ask";
    case ApprovalPolicy::auto_review: return "Auto-review";
    case ApprovalPolicy::always: return "Always allow";
  }
  return "Ask";
}

std::string_view policy_meaning(ApprovalPolicy p) {
  switch (p) {
    case ApprovalPolicy::ask: return "Every action that no rule covers asks first.";
    case ApprovalPolicy::auto_review: return "Safe classes run on their own and the rest ask.";
    case ApprovalPolicy::always: return "Every action runs without a card, except money and security.";
  }
  return "";
}

std::optional<RuleEffect> effect_from_name(std::string_view name) {
  if (name == "allow") return RuleEffect::allow;
  if (name == "ask") return RuleEffect::ask;
  return std::nullopt;
}

std::optional<Class> class_from_name(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(Class::unknown); ++i)
    if (settings::name_of(static_cast<Class>(i)) == name) return static_cast<Class>(i);
  return std::nullopt;
}

std::optional<ApprovalPolicy> policy_from_name(std::string_view name) {
  for (auto p : {ApprovalPolicy::ask, ApprovalPolicy::auto_review, ApprovalPolicy::always})
    if (settings::name_of(p) == name) return p;
  return std::nullopt;
}

bool rule_applies_to_companion(const ReviewRule& rule, const std::optional<std::string>& companion) {
  return !rule.companion || rule.companion->empty() || (companion && *companion == *rule.companion);
}

bool rule_matches(const ReviewRule& rule, const ApprovalAction& action, const std::optional<std::string>& companion) {
  if (!rule_applies_to_companion(rule, companion)) return false;
  if (rule.action_class && *rule.action_class != action.action_class) return false;
  if (rule.tool && !rule.tool->empty() && *rule.tool != action.tool) return false;
  if (!rule.target || trim(*rule.target).empty()) return true;
  switch (rule.target_kind) {
    case TargetKind::none: return true;
    case TargetKind::path: return action.target && path_matches(rule, *action.target);
    case TargetKind::command: return action.target && command_matches(rule, *action.target);
    case TargetKind::host: return action.target && host_matches(rule, *action.target);
    case TargetKind::connection: return action.target && *action.target == *rule.target;
  }
  return false;
}

const ReviewRule* deciding_rule(const std::vector<ReviewRule>& rules, const ApprovalAction& action,
                                const std::optional<std::string>& companion) {
  for (const auto& rule : rules)
    if (rule.effect == RuleEffect::ask && rule_matches(rule, action, companion)) return &rule;
  if (allow_forbidden(action.action_class)) return nullptr;
  for (const auto& rule : rules)
    if (rule.effect == RuleEffect::allow && rule_matches(rule, action, companion)) return &rule;
  return nullptr;
}

std::string describe_review_rule(RuleEffect effect, std::optional<Class> c, const std::optional<std::string>& tool,
                                 const std::optional<std::string>& target) {
  std::string object;
  if (c && target) object = fmt::format("{} that match “{}”", class_label(*c), *target);
  else if (c) object = std::string(class_label(*c));
  else if (tool) object = fmt::format("the {} tool", *tool);
  else object = "every action that is not money or security";
  return fmt::format("{} {}.", effect == RuleEffect::allow ? "Allow" : "Ask before", object);
}

OrderedJson review_rule_to_json(const ReviewRule& rule) {
  OrderedJson o = OrderedJson::object();
  o["id"] = rule.id;
  o["effect"] = settings::name_of(rule.effect);
  o["class"] = rule.action_class ? OrderedJson(settings::name_of(*rule.action_class)) : OrderedJson(nullptr);
  o["tool"] = json_or_null(rule.tool);
  o["target"] = json_or_null(rule.target);
  o["targetKind"] = settings::name_of(rule.target_kind);
  o["companion"] = json_or_null(rule.companion);
  o["note"] = rule.note;
  o["createdAtMs"] = rule.created_at_ms;
  return o;
}

bool same_rule(const ReviewRule& a, const ReviewRule& b) {
  return a.effect == b.effect && a.action_class == b.action_class && a.tool == b.tool && a.target == b.target &&
         a.target_kind == b.target_kind && a.companion == b.companion;
}

Result<std::vector<ReviewRule>> save_review_rules(settings::Shared& shared, ipc::EventSink* events,
                                                  std::vector<ReviewRule> rules,
                                                  std::optional<ApprovalPolicy> policy) {
  if (rules.size() > kMaxRules) return fail(fmt::format("There are already {} rules. Remove one first.", kMaxRules));
  std::vector<ReviewRule> normalized = settings::normalize_review_rules(rules);
  auto stored = shared.update([&](settings::Settings& s) -> Result<void> {
    s.review_rules = normalized;
    if (policy) s.approval_policy = *policy;
    return ok();
  });
  if (!stored) return fail("Could not save the approval rules. Nothing changed.");
  if (events != nullptr) (void)settings::emit_settings_changed(*events, std::move(*stored));
  return normalized;
}

}  // namespace qv::approvals
