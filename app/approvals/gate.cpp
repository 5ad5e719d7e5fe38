/*
 * Decides whether a companion's action may run. The first step works from settings alone: the
 * always-ask flag, then the review rules or the policy, then the guard. If that does not allow the
 * action, the coroutine stores a card, registers a waiter and suspends until an answer or the
 * deadline. The answer crosses from the resolving thread through a shared slot with its own mutex,
 * and an "always" answer also becomes a stored rule. The card and the waiter go in before the
 * card's events are sent, so a quick reply finds its request.
 */
#include "app/approvals/gate.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/approvals/redaction.h"
#include "app/approvals/rules.h"
#include "app/approvals/text.h"
#include "app/async/race.h"
#include "app/async/stop_signal.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/platform/sha256.h"

namespace qv::approvals {

void ApprovalCards::put(const std::string& id, OrderedJson card) {
  qv::MutexLock lock(mu_);
  // Ids are not checked for duplicates here; each put appends, which is what keeps list() in
  // arrival order.
  cards_.emplace_back(id, std::move(card));
}

void ApprovalCards::erase(const std::string& id) {
  qv::MutexLock lock(mu_);
  // An unknown id changes nothing. The gate relies on that, because it erases the card itself and
  // CleanUp erases it again.
  std::erase_if(cards_, [&](const auto& entry) { return entry.first == id; });
}

std::vector<OrderedJson> ApprovalCards::list() const {
  qv::MutexLock lock(mu_);
  // Copies are handed out, so the caller can use the cards after the lock is gone.
  std::vector<OrderedJson> out;
  for (const auto& [id, card] : cards_) out.push_back(card);
  return out;
}

namespace {

constexpr std::string_view kNeedsDecision = "This action needs your decision.";

using platform::sha256_hex;

// GateDecision is filled by position here and in allow(): text, rule id, allow flag, source.
// Reordering its fields means changing both helpers.
GateDecision ask(std::string text, std::string source, std::optional<std::string> rule_id = std::nullopt) {
  return GateDecision{std::move(text), std::move(rule_id), false, std::move(source)};
}

GateDecision allow(std::string text, std::string source, std::optional<std::string> rule_id = std::nullopt) {
  return GateDecision{std::move(text), std::move(rule_id), true, std::move(source)};
}

// The fallback when no review rule decides. Each path that does not explicitly allow ends in a
// question to the person.
GateDecision by_policy(const ApprovalAction& action, settings::ApprovalPolicy policy) {
  const Class c = action.action_class;
  switch (policy) {
    case settings::ApprovalPolicy::ask: return ask(std::string(kNeedsDecision), "default");
    case settings::ApprovalPolicy::auto_review: {
      // The target is tested before it is dereferenced. A terminal action without a target
      // therefore gives false, and auto-review asks about it.
      const bool safe_terminal = c == Class::terminal && action.target && safe_read_command(*action.target);
      if (c == Class::read || c == Class::subagent || safe_terminal)
        return allow("Auto-review allowed this class of action.", "auto-review");
      return ask(std::string(kNeedsDecision), "default");
    }
    case settings::ApprovalPolicy::always:
      // Money and security actions are asked about even with "always" on; only a review rule can
      // allow them without a card.
      if (c == Class::money || c == Class::security) return ask(std::string(kNeedsDecision), "default");
      return allow("Always allow is on.", "mode");
  }
  // Reached only by a policy value outside the cases above, which then asks instead of allowing.
  return ask(std::string(kNeedsDecision), "default");
}

void emit_all(const GateServices& s, std::string_view event, const OrderedJson& payload) {
  if (s.events != nullptr) s.events->emit_all(event, payload);
}

void log_line(const GateServices& s, const std::optional<TurnScope>& scope, const ApprovalAction& action,
              LoggedDecision decision) {
  // An empty path turns the approval log off for this gate.
  if (s.log_path.empty()) return;
  append_approval_log(s.log_path, approval_log_record(s.time->unix_ms(), scope, action, decision));
}

// The shared store wins over the copy given to the gate, since settings can change while a card
// waits. Without a store, the given copy is all there is.
settings::Settings fresh(const GateServices& s, const settings::Settings& given) {
  return s.shared != nullptr ? s.shared->settings() : given;
}

// Removes the card and the entry however the wait ends, the task's cancellation included.
struct CleanUp {
  // A plain pointer, so the GateServices object must outlive the coroutine that holds this.
  const GateServices* s;
  std::string id;
  ~CleanUp() {
    if (s->cards != nullptr) s->cards->erase(id);
    if (s->pending != nullptr) s->pending->remove(id);
  }
};

// The one answer a wait receives; acknowledgements leave it empty.
struct AnswerSlot {
  // Guards `answer`, which the answering thread writes and the gate reads.
  std::mutex mu;
  std::optional<PendingAnswer> answer;
  StopSignal arrived;
};

enum class SaveResult { saved, not_made, failed };

// Saves the rule unless an equal one exists; the outcome of an equal rule is that of a save.
SaveResult save_always_rule(const GateServices& s, const settings::ReviewRule& rule) {
  if (s.shared == nullptr) return SaveResult::failed;
  // Filled by the callback when the list is full. If it is still empty after a failed update, the
  // failure came from elsewhere and the general text is used.
  std::string failure;
  auto stored = s.shared->update([&](settings::Settings& settings) -> Result<void> {
    if (settings.review_rules.size() >= kMaxRules) {
      failure = "The Allow rules list is full. Remove one before adding another.";
      return fail(failure);
    }
    for (const auto& kept : settings.review_rules)
      if (same_rule(kept, rule)) return ok();
    settings.review_rules.push_back(rule);
    return ok();
  });
  if (!stored) {
    if (failure.empty()) failure = "Could not save the Allow rule.";
    s.log->line(fmt::format("ui  approval rule not saved: {}", failure));
    return SaveResult::failed;
  }
  // Windows are told only after the update succeeded, with the settings it returned.
  if (s.events != nullptr) (void)settings::emit_settings_changed(*s.events, std::move(*stored));
  return SaveResult::saved;
}

OrderedJson progress_base(const TurnScope& scope, const ApprovalAction& action) {
  OrderedJson p = OrderedJson::object();
  p["conversationId"] = scope.conversation_id;
  p["runId"] = scope.run_id;
  p["toolCallId"] = scope.tool_call_id;
  p["kind"] = action.tool;
  p["toolName"] = action.display;
  return p;
}

}  // namespace

// The class decides first, and only terminal commands have their text examined. The default branch
// holds any class not listed, so a newly added class is held until someone lists it here.
bool guard_holds(const ApprovalAction& action) {
  switch (action.action_class) {
    case Class::read:
    case Class::local_write:
    case Class::subagent: return false;
    case Class::terminal: break;
    default: return true;
  }
  // Lower-casing lets "Git Push" match, so the entries in both tables below must stay lower case.
  // The detail stands in when the action has no target.
  const std::string command = to_lower(action.target ? *action.target : action.detail);
  // These are searched anywhere in the text, so "cd app && git push origin main" is held although
  // it starts with cd. The search does not parse the command: "gh pr list" is held as well,
  // because it contains "gh pr".
  for (std::string_view publish : {"git push", "npm publish", "pnpm publish", "yarn publish", "cargo publish", "gh pr",
                                   "gh release", "gh issue", "gh api", "docker push", "twine upload", "vercel deploy",
                                   "kubectl apply"})
    if (command.find(publish) != std::string::npos) return true;
  // Compared with whole program names, not parts of them: "nc" does not match a program called
  // "sync".
  static constexpr std::string_view kSenders[] = {"nc",     "scp",  "ssh",    "ftp",      "iwr",
                                                  "irm",    "curl", "wget",   "sftp",     "ncat",
                                                  "mail",   "rsync", "telnet", "sendmail", "send-mailmessage",
                                                  "invoke-webrequest", "invoke-restmethod"};
  for (const auto& word : split_command_words(command))
    for (const auto& name : program_names(word))
      if (std::find(std::begin(kSenders), std::end(kSenders), name) != std::end(kSenders)) return true;
  return false;
}

// The order sets the precedence. The always-ask flag beats every rule and policy, a matching rule
// replaces the policy, and the guard comes last because it can only turn an allow into an ask.
GateDecision decide_without_person(const ApprovalAction& action, const settings::Settings& settings,
                                   const std::optional<std::string>& companion, bool guard_armed) {
  if (action.always_ask) return ask("This operation is set to ask every time.", "policy");
  GateDecision decision;
  if (const ReviewRule* rule = deciding_rule(settings.review_rules, action, companion)) {
    // An ask rule is final, while an allow rule goes on to the guard check below.
    if (rule->effect == RuleEffect::ask) return ask(rule->note, "rule", rule->id);
    decision = allow(rule->note, "rule", rule->id);
  } else {
    decision = by_policy(action, settings.approval_policy);
  }
  // For example, an allow rule matching "git push" sets decision.allow, but in an armed turn
  // guard_holds returns true and the result becomes an ask without a rule id. approval_gate
  // compares the source with the exact text "guard" to send its event and mark the card.
  if (decision.allow && guard_armed && guard_holds(action))
    return ask("This turn read content from outside (the web or a connected app). Anything that sends, publishes or "
               "pays waits for you.",
               "guard");
  return decision;
}

std::optional<settings::ReviewRule> rule_for_always(const ApprovalAction& action, const std::optional<TurnScope>& scope,
                                                    std::uint64_t id_number, std::uint64_t now_ms) {
  // Nothing is built for an action marked as not rememberable, even if the answer was "always".
  if (!action.can_remember) return std::nullopt;
  settings::ReviewRule rule;
  switch (action.action_class) {
    case Class::local_write:
      // A path rule needs a path to be bound to, so a missing or empty target gives no rule.
      if (!action.target || action.target->empty()) return std::nullopt;
      rule.target = action.target;
      rule.target_kind = TargetKind::path;
      rule.note = fmt::format("Write files in “{}”", *action.target);
      break;
    case Class::terminal: {
      // A destructive command never becomes a standing rule; an "always" answer then lets it run
      // this once.
      if (!action.target || is_destructive_command(*action.target)) return std::nullopt;
      // The rule stores a prefix, not the full command, so it can cover later commands that differ
      // after it. Without a usable prefix there is no rule.
      auto prefix = command_rule_prefix(*action.target);
      if (!prefix) return std::nullopt;
      rule.target = *prefix;
      rule.target_kind = TargetKind::command;
      rule.note = fmt::format("Run commands that start with “{}”", *prefix);
      break;
    }
    case Class::network_write:
      if (!action.target || action.target->empty()) return std::nullopt;
      rule.target = action.target;
      rule.target_kind = TargetKind::host;
      rule.note = fmt::format("Send requests to “{}”", *action.target);
      break;
    case Class::subagent:
      rule.target_kind = TargetKind::none;
      rule.note = "Start a subagent";
      break;
    // Read, money and security actions end here, so "always" never creates an allow rule for them.
    default: return std::nullopt;
  }
  // With now_ms 5000 and id_number 8 the id is "rule-5000-8". The number comes from the counter
  // that also numbers cards, which keeps rules made in the same millisecond apart.
  rule.id = fmt::format("rule-{}-{}", now_ms, id_number);
  rule.effect = RuleEffect::allow;
  rule.action_class = action.action_class;
  // A file-writing rule leaves the tool unset and is tied to the path alone; other classes are
  // also tied to the tool that asked.
  if (action.action_class != Class::local_write && !action.tool.empty()) rule.tool = action.tool;
  // Without a companion id the field stays unset instead of holding an empty text.
  if (scope && !scope->companion_id.empty()) rule.companion = scope->companion_id;
  rule.created_at_ms = now_ms;
  return rule;
}

// Only `services` is taken by reference. The caller must keep it alive until the task finishes,
// while the other arguments live in the coroutine frame across the wait.
Task<GateOutcome> approval_gate(const GateServices& services, ApprovalAction action, OrderedJson input,
                                settings::Settings settings, std::optional<TurnScope> scope) {
  const GateServices& s = services;
  // Phase 1.
  if (scope && s.origins != nullptr)
    if (auto origin = s.origins->channel_origin(scope->conversation_id); origin && !action.detail.starts_with(*origin))
      action.detail = fmt::format("{}\n\n{}", *origin, action.detail);
  if (settings.paused_all)
    co_return GateOutcome{false,
                          "Quonvelli is paused: the person stopped every companion for now. Nothing ran. End this "
                          "reply briefly; do not retry.",
                          std::nullopt};
  // Needs a scope, an origin source and a run marked as having seen outside content. The policy is
  // read afresh, and with "always" on the guard stays off.
  const bool guard_armed = scope && s.origins != nullptr && s.origins->outside_content_seen(scope->run_id) &&
                           fresh(s, settings).approval_policy != settings::ApprovalPolicy::always;
  const std::optional<std::string> companion =
      scope && !scope->companion_id.empty() ? std::optional<std::string>(scope->companion_id) : std::nullopt;
  const GateDecision first = decide_without_person(action, settings, companion, guard_armed);
  if (first.source == "guard") {
    OrderedJson guard = OrderedJson::object();
    guard["companionId"] = scope ? scope->companion_id : std::string();
    guard["tool"] = action.display;
    emit_all(s, "approval-guard", guard);
  }
  // The hash covers the tool and the unredacted input, so two calls that look alike on the card
  // after redaction still differ in callHash.
  OrderedJson hashed = OrderedJson::object();
  hashed["tool"] = action.tool;
  hashed["input"] = input;
  const std::string call_hash = sha256_hex(canonical_json(hashed));
  // Written for both outcomes. An action that is asked about gets this "ask" record now and a
  // second record with source "user" at the end.
  log_line(s, scope, action, {first.allow ? "allow" : "ask", first.source, first.rule_id, first.text});
  if (first.allow) co_return GateOutcome{true, {}, std::nullopt};

  // Phase 2.
  const std::string id =
      fmt::format("review-{}-{}", s.process_id, s.cards != nullptr ? s.cards->next_id() : std::uint64_t{1});
  // Counted before this request is inserted, so 0 means nothing else was waiting. Only then is the
  // hook sent to the island; the other events go out regardless.
  const std::size_t waiting_before = s.pending != nullptr ? s.pending->size() : 0;
  // Shared ownership lets the waiter run safely even if the coroutine was cancelled and its frame
  // destroyed in the meantime.
  auto slot = std::make_shared<AnswerSlot>();
  if (s.pending != nullptr) {
    PendingMarks marks;
    marks.companion_action = true;
    s.pending->insert(
        id,
        [slot](PendingAnswer answer) {
          // The slot and the signal stay untouched, so the gate keeps waiting after an
          // acknowledgement.
          if (answer.kind == AnswerKind::acknowledged) return;
          {
            std::lock_guard lock(slot->mu);
            // The first answer wins. Pending::answer_checked copies the waiter out before removing
            // the entry, so two answers close together can both get here.
            if (slot->answer) return;
            slot->answer = std::move(answer);
          }
          // Signalled after the answer is stored, so the woken gate finds it in the slot.
          slot->arrived.request();
        },
        marks);
  }
  const TurnScope none;
  const TurnScope& ids = scope ? *scope : none;
  // The card and the hook carry redacted text only; the original action is kept for the guard, the
  // hash and the rule.
  const std::string detail = redact_command_secrets(action.detail);
  OrderedJson card = OrderedJson::object();
  card["origin"] = "companion";
  card["tool"] = action.tool;
  card["display"] = action.display;
  card["class"] = settings::name_of(action.action_class);
  card["detail"] = detail;
  card["target"] = action.target ? OrderedJson(redact_command_secrets(*action.target)) : OrderedJson(nullptr);
  card["targetKind"] = settings::name_of(action.target_kind);
  OrderedJson consequences = OrderedJson::array();
  for (auto c : action.consequences) consequences.push_back(name_of(c));
  card["consequences"] = std::move(consequences);
  card["canRemember"] = action.can_remember;
  card["request"] = redact_secret_values(input);
  card["reason"] = first.text;
  card["companionId"] = ids.companion_id;
  card["conversationId"] = ids.conversation_id;
  card["runId"] = ids.run_id;
  card["toolCallId"] = ids.tool_call_id;
  card["requestId"] = id;
  card["callHash"] = call_hash;
  card["guard"] = first.source == "guard";
  if (s.cards != nullptr) s.cards->put(id, card);

  OrderedJson hook = OrderedJson::object();
  hook["hook_event_name"] = "PermissionRequest";
  hook["request_id"] = id;
  hook["tool_name"] = action.display;
  hook["tool_input"] = OrderedJson{{"command", detail}, {"display", action.display}};
  hook["detail"] = detail;
  hook["can_remember"] = action.can_remember;
  hook["origin"] = "companion";
  hook["agent_name"] = "claude";
  hook["session_id"] = "companion";
  // Must exist before the first co_await, because from there on cancellation can destroy the frame
  // while the card is still waiting.
  CleanUp clean_up{&s, id};

  if (s.events != nullptr && waiting_before == 0) s.events->emit_to("island", "hook", hook);
  emit_all(s, "remote-approval", hook);
  emit_all(s, "approval-card", card);
  if (scope) {
    OrderedJson p = progress_base(*scope, action);
    p["phase"] = "awaiting-approval";
    p["text"] = "";
    p["startedAtMs"] = s.time->unix_ms();
    emit_all(s, "chat-progress", p);
  }

  // The deadline is fixed now; acknowledgements do not move it.
  const auto wait_for = std::chrono::duration_cast<std::chrono::milliseconds>(kApprovalWait);
  // The 108 seconds become 108000 ms, counted from here. A card acknowledged at second 60 still
  // has 48 seconds left.
  Task<void> deadline = s.time->sleep(wait_for);
  Task<void> arrival = slot->arrived.wait();
  co_await first_of(std::move(arrival), std::move(deadline));
  // The slot decides, not which task finished first: an answer stored just as the deadline passes
  // still counts.
  std::optional<PendingAnswer> answer;
  {
    std::lock_guard lock(slot->mu);
    answer = slot->answer;
  }
  // A card let go without a decision (the island declined it, or it was hidden) answered
  // nothing: it ends as one that expired.
  if (answer && answer->kind == AnswerKind::released) answer.reset();
  if (answer) s.log->line("companion approval answered");
  // Taken out before the closing events, so a listener that reads the list on hearing them no
  // longer finds this card.
  if (s.cards != nullptr) s.cards->erase(id);
  if (s.pending != nullptr) s.pending->remove(id);

  // Stays empty on expiry or when the reply cannot be read, and an empty decision never lets the
  // action run.
  std::string decision;
  std::optional<std::string> reason;
  if (!answer) {
    emit_all(s, "remote-approval-resolved", OrderedJson{{"id", id}, {"decision", "expired"}});
  } else if (answer->decision.starts_with('{')) {
    OrderedJson parsed = parse_ordered_json_or_discarded(answer->decision);
    if (parsed.is_object()) {
      if (auto d = parsed.find("quonvelliDecision"); d != parsed.end() && d->is_string()) decision = d->get<std::string>();
      if (auto r = parsed.find("reason"); r != parsed.end() && r->is_string()) {
        reason = clean_reason_text(r->get<std::string>());
        if (reason && reason->empty()) reason.reset();
      }
    }
  } else {
    decision = answer->decision;
  }
  const bool go = decision == "allow" || decision == "always";
  // Read again because the person may have paused everything during the wait; the check at the top
  // saw only the settings given at the start.
  const bool paused = fresh(s, settings).paused_all;
  // The rule is kept before the card's end is told, so the end says whether it was.
  std::optional<settings::ReviewRule> kept;
  if (decision == "always" && !paused) {
    const std::uint64_t number = s.cards != nullptr ? s.cards->next_id() : 1;
    auto rule = rule_for_always(action, scope, number, s.time->unix_ms());
    // `kept` stays empty both when no rule can be made and when saving fails. The action still
    // goes ahead once in either case.
    if (rule && save_always_rule(s, *rule) == SaveResult::saved) kept = std::move(rule);
  }
  OrderedJson resolved{{"id", id}, {"decision", decision}};
  if (decision == "always" && !paused) resolved["ruleSaved"] = kept.has_value();
  // An answer to go that found everything paused ran nothing, and the card's end says so.
  if (go && paused) resolved["paused"] = true;
  emit_all(s, "approval-card-resolved", resolved);
  if (scope) {
    OrderedJson p = progress_base(*scope, action);
    if (go && !paused) {
      p["phase"] = "started";
      p["text"] = "";
    } else {
      p["phase"] = "blocked";
      p["text"] = !answer ? "Approval expired." : decision == "deny" ? "Denied." : "Paused.";
      p["endedAtMs"] = s.time->unix_ms();
    }
    emit_all(s, "chat-progress", p);
  }

  // Must come before the "allow" and "always" branches, which would otherwise let the action run
  // while paused.
  if (go && paused) {
    log_line(s, scope, action, {"deny", "user", std::nullopt, "Paused."});
    co_return GateOutcome{false, "Quonvelli was paused before this could run. Nothing ran.", std::nullopt};
  }
  if (decision == "allow") {
    log_line(s, scope, action,
             {"allow", "user", std::nullopt, fmt::format("Allowed once. Call {}.", call_hash.substr(0, 16))});
    co_return GateOutcome{true, {}, std::nullopt, true};
  }
  if (decision == "always") {
    if (kept) {
      log_line(s, scope, action, {"allow", "user", kept->id, "Always allowed."});
      co_return GateOutcome{true, {}, std::move(kept), true};
    }
    log_line(s, scope, action, {"allow", "user", std::nullopt, "Allowed once; the rule could not be saved."});
    co_return GateOutcome{true, {}, std::nullopt, true};
  }
  if (decision == "deny") {
    log_line(s, scope, action, {"deny", "user", std::nullopt, "Denied by the user."});
    // Only the JSON form of a reply can carry a reason; a bare "deny" gets the shorter refusal.
    if (reason)
      co_return GateOutcome{false,
                            fmt::format("The user denied this action. Nothing ran. Their reason: \"{}\". Adapt to it; "
                                        "do not retry the same action through another route.",
                                        *reason),
                            std::nullopt};
    co_return GateOutcome{false, "The user denied this action. Nothing ran. Do not retry it through another route.",
                          std::nullopt};
  }
  // Any decision text without a branch above also ends here and is refused, so a new kind of
  // go-ahead needs its own branch.
  log_line(s, scope, action, {"deny", "user", std::nullopt, "Approval expired."});
  co_return GateOutcome{false, "The approval expired before anyone answered. Nothing ran.", std::nullopt};
}

}  // namespace qv::approvals
