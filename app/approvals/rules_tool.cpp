/*
 * Lists and changes the approval policy and the review rules in the shared settings, answering
 * with JSON text. approval_rules_tool picks the action and hands over to list, add, remove or
 * policy. The three changing actions follow one path: check the arguments, await the gate if the
 * change widens what may run unasked, then read the settings again and save through
 * save_review_rules. Add and policy stop before the gate when nothing would change. Nothing is
 * written until the gate has agreed, and a refusal or a failed save comes back as an error text.
 */
#include "app/approvals/rules_tool.h"


#include <atomic>

#include <fmt/format.h>

#include "app/approvals/rules.h"
#include "app/core/built_once.h"
#include "app/core/utf8.h"

namespace qv::approvals {
namespace {

// A value that is missing, not a string or blank after trimming gives the same empty string, as do
// arguments that are no object. Callers therefore test for empty and need no type checks of their
// own.
std::string text_arg(const OrderedJson& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

// Turns the empty result of text_arg into an absent value, so a tool or target sent as blanks
// counts as not given and does not become a rule field holding an empty text.
std::optional<std::string> optional_text_arg(const OrderedJson& args, std::string_view key) {
  std::string v = text_arg(args, key);
  if (v.empty()) return std::nullopt;
  return v;
}

// The tool's own count of the rules it made in this run, from 1.
std::uint64_t next_rule_number() {
  // fetch_add returns the old value, so the first call gives 0 + 1 = 1, and two calls at the same
  // moment cannot get the same number. The count restarts with the program; the time in the rule
  // id tells the runs apart.
  static std::atomic<std::uint64_t> made{0};
  return made.fetch_add(1) + 1;
}

std::string error(std::string_view text) {
  OrderedJson o = OrderedJson::object();
  o["error"] = text;
  return o.dump();
}

// Dumping a JSON string adds the quotes and escapes what is inside: ab"c comes out as "ab\"c". An
// empty value shows as "", so an error message still makes clear what was received.
std::string shown_quoted(std::string_view text) { return OrderedJson(std::string(text)).dump(); }

// The scope is given in words and the stored companion id is left out. Absent fields become null,
// so each listed rule has the same keys. The id shown is the one remove expects back.
OrderedJson listed_rule(const ReviewRule& rule) {
  OrderedJson o = OrderedJson::object();
  o["id"] = rule.id;
  o["effect"] = settings::name_of(rule.effect);
  o["class"] = rule.action_class ? OrderedJson(settings::name_of(*rule.action_class)) : OrderedJson(nullptr);
  o["tool"] = json_or_null(rule.tool);
  o["target"] = json_or_null(rule.target);
  o["targetKind"] = settings::name_of(rule.target_kind);
  o["scope"] = rule.companion ? "this companion" : "every companion";
  o["note"] = rule.note;
  return o;
}

// Cuts the conversation suffix, so "abc:conversation" and "abc" give the same companion and share
// their rules. An id that is empty, or empty once the suffix is gone, counts as no companion.
std::optional<std::string> companion_of(const RulesToolContext& c) {
  std::string id = c.companion_id;
  constexpr std::string_view kSuffix = ":conversation";
  if (id.ends_with(kSuffix)) id.resize(id.size() - kSuffix.size());
  if (id.empty()) return std::nullopt;
  return id;
}

std::string list(const RulesToolContext& c) {
  const settings::Settings s = c.shared->settings();
  const auto companion = companion_of(c);
  OrderedJson rules = OrderedJson::array();
  // remove applies the same companion test, so a rule listed here can be named there by its id.
  for (const auto& rule : s.review_rules)
    if (rule_applies_to_companion(rule, companion)) rules.push_back(listed_rule(rule));
  std::vector<OrderedJson> lines = read_approval_log(c.log_path);
  // Bounds the walk through the log: at most the last 40 entries are looked at and at most 10 are
  // reported, starting from the end. With 100 lines, i = 0 to 39 reads indexes 99 down to 60. On a
  // shorter log the minimum keeps the index from running below zero.
  const std::size_t keep = std::min<std::size_t>(lines.size(), 40);
  OrderedJson recent = OrderedJson::array();
  for (std::size_t i = 0; i < keep && recent.size() < 10; ++i) {
    const OrderedJson& entry = lines[lines.size() - 1 - i];
    if (!entry.is_object()) continue;
    auto who = entry.find("companion");
    // Skipped entries still use up the 40. Without a companion in the turn each entry is skipped
    // and the recent list stays empty.
    if (who == entry.end() || !who->is_string() || !companion || who->get<std::string>() != *companion) continue;
    auto copy = [&](std::string_view key) {
      auto it = entry.find(key);
      return it != entry.end() ? *it : OrderedJson(nullptr);
    };
    OrderedJson o = OrderedJson::object();
    // The log's key "t" is renamed here; the keys below keep their names, and one that the entry
    // lacks is reported as null.
    o["atMs"] = copy("t");
    for (std::string_view key : {"tool", "class", "target", "detail", "decision", "source", "reason"})
      o[std::string(key)] = copy(key);
    recent.push_back(std::move(o));
  }
  OrderedJson o = OrderedJson::object();
  o["policy"] = settings::name_of(s.approval_policy);
  o["policyMeaning"] = policy_meaning(s.approval_policy);
  o["rules"] = std::move(rules);
  o["recent"] = std::move(recent);
  return o.dump();
}

// Builds the card for a change to the approval setup itself. Its class is security, which
// deciding_rule by its contract does not let an Allow rule decide, so a stored Allow rule cannot
// wave through further changes to the rules.
ApprovalAction change_card(std::string title, std::string text) {
  ApprovalAction a;
  a.tool = "approval_rules";
  a.display = std::move(title);
  a.detail = std::move(text);
  a.consequences = {Consequence::security};
  a.target_kind = TargetKind::none;
  a.action_class = Class::security;
  return a;
}

OrderedJson changed(std::string_view action) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = true;
  o["action"] = action;
  return o;
}

// Runs all argument checks before the rule is built, and the duplicate check before the gate, so a
// card is not raised for a request that would fail or change nothing. The parameters are
// references used after a suspension, so the caller must keep both alive until the task ends.
Task<std::string> add(const RulesToolContext& c, const OrderedJson& args) {
  const std::string effect_text = text_arg(args, "effect");
  const auto effect = effect_from_name(effect_text);
  if (!effect) co_return error(fmt::format("Use effect \"ask\" or \"allow\", not {}.", shown_quoted(effect_text)));
  const auto class_text = optional_text_arg(args, "class");
  std::optional<Class> action_class;
  if (class_text) {
    action_class = class_from_name(*class_text);
    if (!action_class)
      co_return error(fmt::format("Unknown class {}. Use read, local-write, terminal, network-write, computer, "
                                  "subagent, money, security or unknown.",
                                  shown_quoted(*class_text)));
  }
  const auto tool = optional_text_arg(args, "tool");
  const auto target = optional_text_arg(args, "target");
  // False without a class, so a target that comes with a tool alone is refused as well. These
  // three classes must stay the same as those given a target kind further down.
  const bool has_target_kind = action_class && (*action_class == Class::local_write ||
                                                *action_class == Class::terminal ||
                                                *action_class == Class::network_write);
  if (target && !has_target_kind)
    co_return error("A target needs a class that has one: terminal (a command), local-write (a folder) or "
                    "network-write (a host).");
  // Catches the Allow rules that name one of these classes. One without a class passes here;
  // deciding_rule leaves Allow rules out for money and security actions anyway.
  if (*effect == RuleEffect::allow && action_class &&
      (*action_class == Class::money || *action_class == Class::security))
    co_return error("Money and security actions always ask. An Allow rule cannot cover them.");

  // One reading of the clock serves both the id and the creation time, so the two agree. The
  // counter keeps ids apart when two rules are made in the same millisecond.
  const std::uint64_t now = c.time->unix_ms();
  ReviewRule rule;
  rule.id = fmt::format("rule-{}-{}", now, next_rule_number());
  rule.effect = *effect;
  rule.action_class = action_class;
  rule.tool = tool;
  rule.target = target;
  // Follows from the class alone, whether or not a target was given: a terminal rule without a
  // target still has the kind command. same_rule compares the kind, so it has to be derived in the
  // same way each time.
  rule.target_kind = !action_class                            ? TargetKind::none
                     : *action_class == Class::local_write    ? TargetKind::path
                     : *action_class == Class::terminal       ? TargetKind::command
                     : *action_class == Class::network_write  ? TargetKind::host
                                                              : TargetKind::none;
  rule.companion = companion_of(c);
  const std::string note = text_arg(args, "note");
  // The caller's note wins; without one the generated description fills in, so the note is not
  // left blank.
  rule.note = note.empty() ? describe_review_rule(rule.effect, action_class, tool, target) : note;
  rule.created_at_ms = now;

  // The answer carries the rule already stored, with its own id, and not the new one, whose id was
  // never saved. Calling add twice with the same fields therefore leaves one rule.
  for (const auto& kept : c.shared->settings().review_rules)
    if (same_rule(kept, rule)) {
      OrderedJson o = changed("add");
      o["unchanged"] = true;
      o["rule"] = review_rule_to_json(kept);
      o["note"] = "That rule was already in force.";
      co_return o.dump();
    }
  // An Ask rule skips this block and is saved at once, since it can only add questions. An Allow
  // rule takes some away and needs the gate's agreement.
  if (rule.effect == RuleEffect::allow) {
    OrderedJson input = OrderedJson::object();
    input["action"] = "add";
    input["effect"] = effect_text;
    input["class"] = class_text ? OrderedJson(*class_text) : OrderedJson(nullptr);
    input["tool"] = tool ? OrderedJson(*tool) : OrderedJson(nullptr);
    input["target"] = target ? OrderedJson(*target) : OrderedJson(nullptr);
    // The card text is made from the effect, class, tool and target even when the caller sent a
    // note, so it states what the rule covers.
    ApprovalAction card =
        change_card("Add an Allow rule", describe_review_rule(rule.effect, action_class, tool, target));
    GateOutcome outcome = co_await c.gate->ask(std::move(card), std::move(input), c.events, c.scope);
    if (!outcome.proceed) co_return error(outcome.refusal);
  }
  // Settings are read again after the await. The rules may have changed while the card was open,
  // and saving a list taken before it would undo those changes.
  std::vector<ReviewRule> rules = c.shared->settings().review_rules;
  // Added at the end: deciding_rule takes the first match of an effect, so earlier rules of the
  // same effect keep precedence. The rule is copied because the answer below still needs it.
  rules.push_back(rule);
  // The absent policy leaves the stored one as it is. Saving also fails when the new rule would be
  // number 201.
  auto saved = save_review_rules(*c.shared, c.events, std::move(rules), std::nullopt);
  if (!saved) co_return error(saved.error().message);
  OrderedJson o = changed("add");
  o["rule"] = review_rule_to_json(rule);
  o["note"] = rule.effect == RuleEffect::ask ? "The Ask rule is saved. That action now asks before it runs."
                                             : "The Allow rule is saved. That action no longer asks.";
  co_return o.dump();
}

// Removes one rule by its id. Taking away an Allow rule makes things stricter and is saved at
// once; taking away an Ask rule widens what may run and passes the gate first.
Task<std::string> remove(const RulesToolContext& c, const OrderedJson& args) {
  const std::string id = text_arg(args, "id");
  if (id.empty()) co_return error("Give the rule id from action list.");
  const auto companion = companion_of(c);
  std::optional<ReviewRule> found;
  // The rule must also apply to this companion, so the id of another companion's rule gets the
  // same answer as an unknown id.
  for (const auto& rule : c.shared->settings().review_rules)
    if (rule.id == id && rule_applies_to_companion(rule, companion)) {
      // Kept as a copy, because the card, the await and the final answer use it after this loop
      // has ended.
      found = rule;
      break;
    }
  if (!found) co_return error("No rule with that id is in force for this companion. Call action list first.");
  if (found->effect == RuleEffect::ask) {
    std::string text = describe_review_rule(found->effect, found->action_class, found->tool, found->target);
    // Tells the person deciding that the removal reaches further than the current companion.
    if (!found->companion) text += " This rule was written for every companion.";
    OrderedJson input = OrderedJson::object();
    input["action"] = "remove";
    input["id"] = id;
    input["effect"] = settings::name_of(found->effect);
    ApprovalAction card = change_card("Remove an Ask rule", std::move(text));
    GateOutcome outcome = co_await c.gate->ask(std::move(card), std::move(input), c.events, c.scope);
    if (!outcome.proceed) co_return error(outcome.refusal);
  }
  // Read afresh after the possible wait, so rules added meanwhile survive and just the one with
  // this id is dropped.
  std::vector<ReviewRule> rules = c.shared->settings().review_rules;
  std::erase_if(rules, [&](const ReviewRule& r) { return r.id == id; });
  auto saved = save_review_rules(*c.shared, c.events, std::move(rules), std::nullopt);
  if (!saved) co_return error(saved.error().message);
  OrderedJson o = changed("remove");
  o["rule"] = review_rule_to_json(*found);
  o["note"] = "The rule is gone. What happens next follows the remaining rules and the policy.";
  co_return o.dump();
}

Task<std::string> policy(const RulesToolContext& c, const OrderedJson& args) {
  const std::string wanted_text = text_arg(args, "policy");
  const auto wanted = policy_from_name(wanted_text);
  if (!wanted)
    co_return error(fmt::format("Use policy \"ask\", \"auto-review\" or \"always\", not {}.", shown_quoted(wanted_text)));
  const ApprovalPolicy current = c.shared->settings().approval_policy;
  if (*wanted == current) {
    OrderedJson o = changed("policy");
    o["policy"] = settings::name_of(*wanted);
    o["unchanged"] = true;
    o["note"] = "That policy was already in force.";
    co_return o.dump();
  }
  // Compares the enumerators as numbers, so ApprovalPolicy must list its values from the strictest
  // to the most permissive. A higher value passes the gate, a lower one is saved without a card.
  // Reordering the enum would turn this test around.
  if (static_cast<int>(*wanted) > static_cast<int>(current)) {
    OrderedJson input = OrderedJson::object();
    input["action"] = "policy";
    input["policy"] = wanted_text;
    ApprovalAction card = change_card(
        "Change the approval policy",
        fmt::format("From {} to {}: {}", policy_label(current), policy_label(*wanted), policy_meaning(*wanted)));
    GateOutcome outcome = co_await c.gate->ask(std::move(card), std::move(input), c.events, c.scope);
    if (!outcome.proceed) co_return error(outcome.refusal);
  }
  // save_review_rules takes the whole list, so the current rules are handed back with the new
  // policy. They are read here, after any wait, and not together with the old policy above.
  auto saved = save_review_rules(*c.shared, c.events, c.shared->settings().review_rules, *wanted);
  if (!saved) co_return error(saved.error().message);
  OrderedJson o = changed("policy");
  o["policy"] = settings::name_of(*wanted);
  o["note"] = policy_meaning(*wanted);
  co_return o.dump();
}

}  // namespace

static OrderedJson build_approval_rules_definition() {
  // Makes one string property. With an empty value list the enum key is left out, and the property
  // accepts free text, as for tool, target, note and id.
  auto prop = [](std::initializer_list<std::string_view> values, std::string_view description) {
    OrderedJson p = OrderedJson::object();
    p["type"] = "string";
    if (values.size() > 0) {
      OrderedJson e = OrderedJson::array();
      for (auto v : values) e.push_back(v);
      p["enum"] = std::move(e);
    }
    p["description"] = description;
    return p;
  };
  OrderedJson props = OrderedJson::object();
  props["action"] = prop({"list", "add", "remove", "policy"},
                         "What to do. `list` reads the policy, the rules in force and the last decisions.");
  props["effect"] = prop({"ask", "allow"},
                         "`ask` stops and asks before that action; `allow` lets it run without a card. Required for "
                         "add.");
  props["class"] = prop({"read", "local-write", "terminal", "network-write", "computer", "subagent", "money",
                         "security", "unknown"},
                        "The kind of action the rule covers. Narrow the rule as far as the request allows.");
  props["tool"] = prop({},
                       "One tool key, for a rule about a single tool (terminal, file_write, file_patch, web_fetch, "
                       "computer_use, routine, subagent, mcp). Omit with a class to cover the whole class.");
  props["target"] = prop({},
                         "A narrow target inside the class: a command prefix for terminal, a folder for local-write, "
                         "a host for network-write. Requires that class.");
  props["note"] = prop({},
                       "Optional short note shown with the rule in later listings. Say what it is for, not what it "
                       "permits.");
  props["id"] = prop({}, "Rule id from action list. Required for remove.");
  props["policy"] = prop({"ask", "auto-review", "always"},
                         "The default when no rule matches. Required for the policy action.");
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Which other fields are needed depends on the action, so the schema demands just this one and
  // the handlers check the rest themselves.
  schema["required"] = OrderedJson::array({"action"});
  OrderedJson o = OrderedJson::object();
  o["name"] = "approval_rules";
  // These promises mirror the conditions around the gate calls in add, remove and policy. A change
  // to one of those conditions has to be made in this text too.
  o["description"] =
      "Read or change this companion's approval setup: the policy, the remembered Allow/Ask rules, and the last "
      "decisions. Use it when the user states a rule in conversation (\"from now on ask before pushing\") or asks "
      "what is currently in force. A rule applies to this companion only. Adding an Allow rule, removing an Ask rule "
      "or making the policy more permissive widens what may run without a card and goes through the approval card; "
      "a stricter change is saved at once. Money and security actions always ask and no rule can change that.";
  o["input_schema"] = std::move(schema);
  return o;
}

SharedJson approval_rules_definition() { return built_once<build_approval_rules_definition>(); }

// Takes the arguments by value, so they live in this coroutine's frame while the handlers hold
// references to them across their waits. The context is a reference and must outlive the task.
Task<std::string> approval_rules_tool(const RulesToolContext& context, OrderedJson arguments) {
  const std::string action = text_arg(arguments, "action");
  if (!context.shared) co_return error("The approval setup cannot be read in this turn.");
  if (action == "list") co_return list(context);
  if (action != "add" && action != "remove" && action != "policy")
    co_return error("Use action list, add, remove or policy.");
  // Placed after list, which needs no gate. Without a gate each change is refused, including those
  // that would raise no card, such as adding an Ask rule.
  if (context.gate == nullptr) co_return error("The approval setup cannot be changed in this turn.");
  if (action == "add") co_return co_await add(context, arguments);
  if (action == "remove") co_return co_await remove(context, arguments);
  co_return co_await policy(context, arguments);
}

}  // namespace qv::approvals
