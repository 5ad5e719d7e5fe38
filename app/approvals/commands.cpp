/*
 * Connects the windows' commands to the approval state. Handlers compare the caller's window label
 * with those they accept; a wrong window gets a null or empty result from some and an error
 * sentence from others. Requests are looked up by id in Pending, which hands the answer to whoever
 * waits, and emit_resolved then tells the windows how the request ended. The three functions
 * outside the unnamed namespace do that settling and can be called without a window command.
 * register_commands ties handlers to their command names and argument keys.
 */
#include "app/approvals/commands.h"

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/approvals/text.h"
#include "app/coding/hook_questions.h"
#include "app/core/log.h"
#include "app/ipc/commands.h"
#include "app/settings/settings.h"

namespace qv::approvals {
namespace {

void no_pending(const std::string& id) { append_app_log(fmt::format("reply for id={} — no pending request", id)); }

// The word is "allow", "always", "deny", "answered" or "released", depending on which path ended
// the request.
void emit_resolved(ipc::EventSink& events, const std::string& id, std::string_view word) {
  OrderedJson payload = OrderedJson::object();
  payload["id"] = id;
  payload["decision"] = word;
  events.emit_all("remote-approval-resolved", payload);
}

bool settings_or_workspace(const ipc::Caller& caller) {
  return caller.label() == "settings" || caller.label() == "workspace";
}

Result<Json> approval_ack(const ipc::Caller& caller, Pending& pending, settings::Shared& shared, std::string request_id) {
  if (caller.label() != "island") return Json(nullptr);
  // With the island hidden in the settings, an acknowledgement releases the request instead of
  // keeping it open for an answer.
  if (!shared.settings().island_visible) {
    release_hook_request(pending, caller.events(), request_id);
  } else if (!pending.acknowledge(request_id)) {
    no_pending(request_id);
  }
  return Json(nullptr);
}

Result<Json> approval_decline(const ipc::Caller& caller, Pending& pending, std::string request_id) {
  // The result is null whether or not a request was released, so the caller learns the outcome
  // from the event.
  if (caller.label() == "island") release_hook_request(pending, caller.events(), request_id);
  return Json(nullptr);
}

Result<Json> approval_answer(const ipc::Caller& caller, Pending& pending, std::string request_id, Json answers) {
  if (caller.label() != "island") return fail("Only the island can answer hook questions.");
  if (auto r = answer_hook_questions(pending, caller.events(), request_id, answers); !r) return std::move(r).error();
  return Json(nullptr);
}

Result<Json> set_paused_all(const ipc::Caller& caller, PauseSwitch& pause, bool paused) {
  const auto label = caller.label();
  if (label != "island" && label != "workspace" && label != "settings")
    return fail("Only Quonvelli windows can pause companions.");
  // The window gets back the state that the switch reports, not the value it asked for.
  auto now = pause.set(paused, caller.events());
  if (!now) return std::move(now).error();
  return Json(*now);
}

// Every control character (C0, DEL and C1) as one space: a window's message stays one line
// of the log, whatever it holds.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: a byte such as 0xC2 would be negative, compare below
    // 0x20 and turn ordinary UTF-8 text into spaces.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out.push_back(' ');
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back(' ');
      // C1 characters take two bytes in UTF-8, so the second is skipped too: C2 85 becomes one
      // space. C2 A0 lies above the range and is copied as it is.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<Json> log_line_command(std::string message) {
  append_app_log(fmt::format("ui  {}", without_controls(message)));
  return Json(nullptr);
}

Result<Json> approval_decision(const ipc::Caller& caller, Pending& pending, ControlState& control,
                               std::string request_id, std::string decision, std::optional<std::string> reason) {
  if (caller.label() != "island" && caller.label() != "workspace") return Json(nullptr);
  // A decision counts as the person doing something, so the autonomy count and the held runs are
  // cleared first, even if the id turns out to be unknown.
  control.autonomy.reset(&caller.events());
  resolve_remote_approval(pending, caller.events(), request_id, decision, reason);
  return Json(nullptr);
}

Result<OrderedJson> approval_pending(const ipc::Caller& caller, ApprovalCards& cards) {
  OrderedJson out = OrderedJson::array();
  const auto label = caller.label();
  // Other windows get an empty list, the same as when no card is waiting.
  if (label != "island" && label != "workspace" && label != "settings") return out;
  for (auto& card : cards.list()) out.push_back(std::move(card));
  return out;
}

Result<OrderedJson> control_modes(const ipc::Caller& caller, settings::Shared& shared, ControlState& control) {
  if (!settings_or_workspace(caller)) return fail("Only Settings or the Workspace can read this.");
  return control_modes_json(shared, control);
}

Result<Json> set_control_modes(const ipc::Caller& caller, settings::Shared& shared, ControlState& control,
                               std::optional<std::string> memory_learning, std::optional<std::string> skill_learning,
                               std::optional<std::string> routine_quiet, std::optional<bool> update_check,
                               std::optional<bool> check_backs, std::optional<std::uint32_t> autonomy_limit,
                               std::optional<bool> autonomy_continue, std::optional<bool> room_router_cli,
                               std::optional<bool> room_reflection) {
  if (!settings_or_workspace(caller)) return fail("Only Settings or the Workspace can change this.");
  // Filled by position, so this order must follow the fields of ControlChanges. Several neighbours
  // share a type, and swapping two of them would still compile.
  ControlChanges changes{std::move(memory_learning), std::move(skill_learning), std::move(routine_quiet),
                         update_check, check_backs, autonomy_limit, autonomy_continue, room_router_cli,
                         room_reflection};
  if (auto r = apply_control_modes(shared, control, caller.events(), changes); !r) return std::move(r).error();
  return Json(nullptr);
}

}  // namespace

void resolve_remote_approval(Pending& pending, ipc::EventSink& events, const std::string& id,
                             std::string_view decision, const std::optional<std::string>& reason) {
  auto marks = pending.marks(id);
  // Questions need offered labels, not a verdict; answer_hook_questions handles those.
  if (!marks || marks->question) return;
  std::string word;
  // "always" is kept for a companion action or a request that may be remembered, and otherwise
  // shrinks to "allow" for this one time. Any word not known here denies.
  if (decision == "allow") word = "allow";
  else if (decision == "always") word = marks->companion_action || marks->can_remember ? "always" : "allow";
  else word = "deny";
  // The log notes that a reason came with a denial, but not its text.
  append_app_log(fmt::format("decision id={} {}{}", id, word, word == "deny" && reason ? " (with reason)" : ""));
  std::optional<std::string> cleaned = clean_reason_text(reason);
  // A reason with nothing left after cleaning counts as none, so the reply stays the bare word.
  if (cleaned && cleaned->empty()) cleaned.reset();
  // The asker receives one of two shapes: a bare word such as "allow", or, for a denial with a
  // reason, a JSON object holding "quonvelliDecision" and "reason".
  std::string reply = word;
  if (word == "deny" && cleaned) {
    OrderedJson o = OrderedJson::object();
    o["quonvelliDecision"] = "deny";
    o["reason"] = *cleaned;
    reply = o.dump();
  }
  // The request can end between reading its marks and this call. That is logged, and the event
  // still goes out.
  if (!pending.resolve(id, PendingAnswer{reply, {}, AnswerKind::answer})) no_pending(id);
  emit_resolved(events, id, word);
}

Result<void> answer_hook_questions(Pending& pending, ipc::EventSink& events, const std::string& id,
                                   const Json& answers) {
  constexpr std::string_view kExpired = "This question expired. Answer in your terminal.";
  // The callback checks the answers and builds the reply while answer_checked handles the request;
  // a failure returned from it leaves the question waiting for another try.
  auto answered = pending.answer_checked(id, [&](const PendingMarks* marks) -> Result<PendingAnswer> {
    if (marks == nullptr) return fail(std::string(kExpired));
    if (!marks->question) return fail("This request is not a question.");
    if (!answers.is_object() || !coding::answers_fit_questions(*marks->question, answers))
      return fail("Choose an offered answer for every question.");
    // The window's body arrives parsed without its key order; the asker reads the answers in
    // the order it asked the questions.
    OrderedJson in_order = OrderedJson::object();
    for (const Json& question : (*marks->question)["questions"]) {
      // These reads rely on answers_fit_questions having accepted the answers: operator[] on a
      // const Json has no defined result for a missing key.
      const std::string& text = question["question"].get_ref<const std::string&>();
      in_order[text] = answers[text].get<std::string>();
    }
    OrderedJson reply = OrderedJson::object();
    reply["answers"] = std::move(in_order);
    return PendingAnswer{dump_json(reply), {}, AnswerKind::answer};
  });
  // Two outcomes are nested: an error here is the callback's own refusal, while the inner flag
  // tells whether the asker was still there to take the reply.
  if (!answered) return std::move(answered).error();
  // The asker stopped waiting as the answer came: its terminal asks now.
  if (!*answered) return fail(std::string(kExpired));
  emit_resolved(events, id, "answered");
  return ok();
}

void release_hook_request(Pending& pending, ipc::EventSink& events, const std::string& id) {
  append_app_log(fmt::format("decline id={}", id));
  // The answer's text is empty; AnswerKind::released is what tells the asker that nobody decided.
  if (!pending.resolve(id, PendingAnswer{{}, {}, AnswerKind::released})) no_pending(id);
  // Sent even when nothing was pending, so a window that still shows this id hears that it is
  // over.
  emit_resolved(events, id, "released");
}

// The keys pair by position with each handler's trailing parameters. The leading ones, such as the
// caller and the shared objects, have no key. A new parameter needs its key at the same place in
// the list.
void register_commands(ipc::CommandRegistry& r) {
  r.sync<&approval_ack>("approval_ack", {"requestId"});
  r.sync<&approval_decline>("approval_decline", {"requestId"});
  r.sync<&approval_answer>("approval_answer", {"requestId", "answers"});
  r.sync<&approval_decision>("approval_decision", {"requestId", "decision", "reason"});
  r.sync<&set_paused_all>("set_paused_all", {"paused"});
  r.sync<&log_line_command>("log_line", {"message"});
  r.sync<&approval_pending>("approval_pending");
  r.sync<&control_modes>("control_modes");
  r.sync<&set_control_modes>("set_control_modes",
                             {"memoryLearning", "skillLearning", "routineQuiet", "updateCheck", "checkBacks",
                              "autonomyLimit", "autonomyContinue", "roomRouterCli", "roomReflection"});
}

}  // namespace qv::approvals
