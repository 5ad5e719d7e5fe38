/*
 * Runs each tool as two pieces of disk work with an approval between them. The planning half works
 * out the path, the old text and the diff, or a refusal that ends the call before anyone is asked.
 * The plan is then carried across the wait, and the finishing half writes only if the disk still
 * matches it. Both halves share the conversation's read memory: planning checks it, or fills it
 * for a preview, and finishing records the new text there.
 */
#include "app/coding_tools/file_edit.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/coding_tools/arguments.h"
#include "app/coding_tools/diagnostics.h"
#include "app/coding_tools/file_store.h"
#include "app/coding_tools/paths.h"
#include "app/coding_tools/text_replace.h"
#include "app/core/utf8.h"

namespace qv::coding_tools {

namespace fs = std::filesystem;

namespace {

// Also the answer when the second look fails outright, for example because the file was deleted
// while the card waited.
constexpr std::string_view kChangedDuringApproval = "File changed during approval. Nothing was written.";
// Bounds the diff on the approval card alone; the tool result carries the plan's diff without this
// cut.
constexpr std::size_t kApprovalDiffChars = 10000;

OrderedJson error_value(std::string message) { return OrderedJson{{"error", std::move(message)}}; }

// What the first, read-only half of a write found: a refusal, or what to ask about.
struct WritePlan {
  // Once this is set the other fields may be half filled, so callers test it before using anything
  // else.
  std::optional<OrderedJson> refusal;
  fs::path path;
  std::string display;
  std::string lands;  // where the fence placed it, links on the way followed
  // Unset means nothing was opened at the path, while a set but empty string is an existing empty
  // file. The first leads to write_new_file, the second to replace_file_atomically.
  std::optional<std::string> old_text;
  std::string diff;
};

WritePlan plan_write(const EditServices& s, std::string_view conversation, const std::string& given,
                     const std::string& content) {
  WritePlan plan;
  plan.path = resolve_tool_path(s.folders->get(conversation), given);
  plan.display = display_path(plan.path);
  // The name is judged as given and as resolved, before the file is opened; where a link leads is
  // judged separately below.
  if (path_refused(given, plan.path)) {
    plan.refusal = error_value("path is not allowed");
    return plan;
  }
  if (auto rule = find_dangerous_pattern(content)) {
    plan.refusal = error_value(fmt::format("blocked: {}", *rule));
    return plan;
  }
  const platform::Fence fence = program_fence(*s.folders);
  if (fence.refuses(plan.path)) {
    plan.refusal = error_value(std::string(platform::kPathNotAllowed));
    return plan;
  }
  // The card shows where the write lands: a link on the way leads elsewhere than the name.
  auto place = fence.place(plan.path);
  if (!place) {
    plan.refusal = error_value(place.error().message);
    return plan;
  }
  plan.lands = place->path;
  plan.display = display_path(plan.lands);
  // A harmless name can be a link into a disallowed place, so the landing path gets the same test
  // as the name.
  if (is_disallowed_path(plan.display)) {
    plan.refusal = error_value("path is not allowed");
    return plan;
  }
  // A failed open is no refusal here: old_text stays unset and the path is planned as a new file.
  if (auto target = fence.open(plan.path)) {
    if (target->meta.directory) {
      plan.refusal = error_value("This path is a directory.");
      return plan;
    }
    auto text = read_opened_text(*target, plan.path);
    if (!text) {
      plan.refusal = error_value(text.error().message);
      return plan;
    }
    // Compares the text just read with what this conversation last saw, so a file changed since
    // then is refused before the card is shown.
    if (auto unread = s.memory->check(conversation, plan.path, *text)) {
      plan.refusal = error_value(*unread);
      return plan;
    }
    plan.old_text = std::move(*text);
  }
  // A new file is compared with empty text. value_or copies, so old_text stays whole for the
  // comparison after the approval.
  plan.diff = diff_preview(plan.old_text.value_or(std::string()), content);
  return plan;
}

OrderedJson finish_write(const EditServices& s, std::string_view conversation, const WritePlan& plan,
                         const std::string& content) {
  const platform::Fence fence = program_fence(*s.folders);
  auto place = fence.place(plan.path);
  // If a link on the way was pointed elsewhere during the wait, the write would land in a place
  // the card never showed.
  if (!place || place->path != plan.lands) return error_value(std::string(kChangedDuringApproval));
  if (plan.old_text) {
    auto again = read_text_file(fence, plan.path);
    // The whole text is compared, not a size or time, so a change of a single byte stops the
    // write.
    if (!again || *again != *plan.old_text) return error_value(std::string(kChangedDuringApproval));
    if (auto replaced = replace_file_atomically(fence, plan.path, content); !replaced)
      return error_value(replaced.error().message);
  } else if (auto written = write_new_file(fence, plan.path, content); !written) {
    return error_value(written.error().message);
  }
  s.log->line(fmt::format("ui  file_write: {}", plan.display));
  // Recorded so that the conversation's next edit is checked against this content rather than the
  // text it replaced.
  s.memory->remember(conversation, plan.path, content);
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["path"] = plan.display;
  out["bytes"] = content.size();
  out["replaced"] = plan.old_text.has_value();
  out["diff"] = plan.diff;
  if (auto diagnostics = write_diagnostics(plan.display, content)) out["diagnostics"] = std::move(*diagnostics);
  return out;
}

struct PatchPlan {
  std::optional<OrderedJson> refusal;
  bool preview = false;
  fs::path path;  // canonical
  std::string display;
  // The SHA-256 of the text the replacement was computed from. A preview hands it out, an apply
  // may send it back, and finish_patch compares it again.
  std::string fingerprint;
  // Holds the complete new file text. It is written as it stands after the approval, which is
  // right only while the file still has the fingerprint above.
  ReplaceOutcome outcome;
  std::string diff;
};

PatchPlan plan_patch(const EditServices& s, std::string_view conversation, const OrderedJson& arguments) {
  PatchPlan plan;
  // Moves the plan out, so each use must be a return and nothing may touch the plan afterwards.
  auto refuse = [&plan](std::string message) {
    plan.refusal = error_value(std::move(message));
    return std::move(plan);
  };
  const std::string old_text = text_or_empty(arguments, "old_text");
  const std::string new_text = text_or_empty(arguments, "new_text");
  const std::string action = text_argument(arguments, "action").value_or("apply");
  const std::string given = text_or_empty(arguments, "path");
  // An empty new_text is accepted and deletes the match: old_text "abc" with new_text "" removes
  // "abc".
  if (old_text.empty() || old_text == new_text) return refuse("Provide distinct old_text and new_text.");
  if (action != "apply" && action != "preview") return refuse("Unknown file_patch action.");
  plan.preview = action == "preview";
  if (is_disallowed_path(given)) return refuse("path is not allowed");
  // A preview shows the file's lines to the model: it opens what a read may open, no more.
  const platform::Fence fence = program_fence(*s.folders);
  auto opened = fence.open(resolve_tool_path(s.folders->get(conversation), given));
  // The fence's own refusal comes first, then other failures. Only a plain ENOENT is left to
  // suggest file_write, since a patch needs an existing file.
  if (!opened && opened.error().refused) return refuse(opened.error().message);
  if (!opened && opened.error().code != ENOENT) return refuse(opened.error().message);
  if (!opened) return refuse("File does not exist. Use file_write to create it.");
  plan.path = opened->path;
  plan.display = display_path(plan.path);
  if (is_disallowed_path(plan.display)) return refuse("path is not allowed");
  // Only the inserted text is tested, so a pattern already in the file doesn't block an unrelated
  // patch.
  if (auto rule = find_dangerous_pattern(new_text)) return refuse(fmt::format("blocked: {}", *rule));
  auto text = read_opened_text(*opened, plan.path);
  if (!text) return refuse(text.error().message);
  plan.fingerprint = sha256_hex(*text);
  auto replaced = replace_in_text(*text, old_text, new_text, switch_argument(arguments, "replace_all"));
  if (!replaced) return refuse(replaced.error().message);
  plan.outcome = std::move(*replaced);
  plan.diff = diff_preview(*text, plan.outcome.text);
  if (plan.preview) {
    // The diff shows the model the file's current lines, so a preview counts as a read. It returns
    // before the check below and needs no earlier read itself.
    s.memory->remember(conversation, plan.path, *text);
    return plan;
  }
  // A matching fingerprint takes the place of the read memory check, as it ties the call to
  // exactly this text. Without one, the conversation must have the text on record.
  if (auto given_print = text_argument(arguments, "fingerprint")) {
    if (*given_print != plan.fingerprint) return refuse("File changed since preview. Read it again before editing.");
  } else if (auto unread = s.memory->check(conversation, plan.path, *text)) {
    return refuse(*unread);
  }
  return plan;
}

OrderedJson finish_patch(const EditServices& s, std::string_view conversation, const PatchPlan& plan) {
  const platform::Fence fence = program_fence(*s.folders);
  auto again = read_text_file(fence, plan.path);
  // The replacement isn't run again, so any other content here would be overwritten by text built
  // from the old one.
  if (!again || sha256_hex(*again) != plan.fingerprint) return error_value(std::string(kChangedDuringApproval));
  if (auto replaced = replace_file_atomically(fence, plan.path, plan.outcome.text); !replaced)
    return error_value(replaced.error().message);
  s.memory->remember(conversation, plan.path, plan.outcome.text);
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["path"] = plan.display;
  out["replacements"] = plan.outcome.replacements;
  out["diff"] = plan.diff;
  if (plan.outcome.tolerant) out["note"] = "Matched ignoring typographic characters or trailing whitespace.";
  if (auto diagnostics = write_diagnostics(plan.display, plan.outcome.text)) out["diagnostics"] = std::move(*diagnostics);
  return out;
}

// The kind and detail are taken by value so the coroutine owns them while it waits; the services
// are a reference and must outlive the await.
Task<std::optional<std::string>> ask(const EditServices& s, std::string kind, OrderedJson detail) {
  auto answer = co_await s.approve(std::move(kind), std::move(detail));
  co_return answer;
}

}  // namespace

Task<tools::ToolResult> run_file_write(const EditServices& services, std::string conversation, OrderedJson arguments) {
  const std::string given = text_or_empty(arguments, "path");
  const std::string content = text_or_empty(arguments, "content");
  // A file on a hung mount may never answer: a stop or the exit leaves the work behind, so it
  // holds its own copies.
  auto first = [services, conversation, given, content] { return plan_write(services, conversation, given, content); };
  // The copied services still hold plain pointers, so the folders, read memory and log must
  // outlive even work that was left behind.
  WritePlan plan = co_await run_abandonable_on(services.runtime, std::move(first));
  if (plan.refusal) co_return json_result(*plan.refusal);
  OrderedJson detail = OrderedJson::object();
  detail["file_path"] = plan.display;
  // A new file's card shows its path without a diff; old_text, not an empty diff, decides this.
  if (plan.old_text) detail["diff"] = cut_chars(plan.diff, kApprovalDiffChars);
  auto refusal = co_await ask(services, "Write", std::move(detail));
  if (refusal) co_return json_result(error_value(std::move(*refusal)));
  auto second = [services, conversation, plan, content] { return finish_write(services, conversation, plan, content); };
  OrderedJson out = co_await run_abandonable_on(services.runtime, std::move(second));
  co_return json_result(out);
}

Task<tools::ToolResult> run_file_patch(const EditServices& services, std::string conversation, OrderedJson arguments) {
  auto first = [services, conversation, arguments] { return plan_patch(services, conversation, arguments); };
  PatchPlan plan = co_await run_abandonable_on(services.runtime, std::move(first));
  if (plan.refusal) co_return json_result(*plan.refusal);
  // A preview ends here without asking anyone. Its fingerprint can be passed to a later apply,
  // which is refused if the file differs by then.
  if (plan.preview) {
    OrderedJson out = OrderedJson::object();
    out["path"] = plan.display;
    out["fingerprint"] = plan.fingerprint;
    out["diff"] = plan.diff;
    co_return json_result(out);
  }
  OrderedJson detail = OrderedJson::object();
  detail["file_path"] = plan.display;
  detail["diff"] = cut_chars(plan.diff, kApprovalDiffChars);
  auto refusal = co_await ask(services, "Edit", std::move(detail));
  if (refusal) co_return json_result(error_value(std::move(*refusal)));
  auto second = [services, conversation, plan] { return finish_patch(services, conversation, plan); };
  OrderedJson out = co_await run_abandonable_on(services.runtime, std::move(second));
  co_return json_result(out);
}

}  // namespace qv::coding_tools
