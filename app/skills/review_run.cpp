/*
 * Runs a review from start to end: a first store step builds the prompt and looks for a stored
 * outcome, the model is asked, and a second store step applies the answer and records the run.
 * Operations are applied one by one, and whatever cannot be applied becomes a line in `skipped`
 * instead of an error. A requested creation may turn into a patch when the companion already has
 * that skill or a close match. Both store steps share the prompt and the open database, which the
 * first fills and the second relies on.
 */
#include <algorithm>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/skills/bundle.h"
#include "app/skills/learning.h"
#include "app/skills/review.h"
#include "app/skills/skill_guard.h"
#include "app/skills/store.h"

namespace qv::skills {

namespace {

// The changes to make to one skill. An unset field keeps what the skill has, so an append alone
// leaves the description and the existing text in place.
struct PatchSpec {
  std::vector<ReplacePair> replace;
  std::optional<std::string> description, body, append, prepend;
};

// Keeps the report free of repeats: two patches to the same skill in one review list its name
// once.
void add_once(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// Trims one side only, so that joining a prepended text leaves one blank line at the seam and the
// end of the body stays as it was. `trim_end` does the same for an append. The cast matters:
// `std::isspace` is undefined for negative char values.
std::string trim_start(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return std::string(s.substr(b));
}

std::string trim_end(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(0, e));
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `find` must not be empty,
// because the search moves on by its length.
std::size_t count_occurrences(std::string_view text, std::string_view find) {
  std::size_t n = 0;
  for (std::size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) ++n;
  return n;
}

// Stores a proposal unless the person declined that name before. A name the person already
// accepted stays as it was decided, and counts as proposed.
void propose(std::string_view companion_id, const std::string& name, const std::string& description,
             const std::string& content, Outcome& out, std::uint64_t now_ms) {
  auto db = open_skill_learning_store();
  if (!db) {
    out.skipped.push_back(fmt::format("{}: {}", name, db.error().message));
    return;
  }
  std::int64_t declined = 0;
  if (auto st = db->prepare(
          "SELECT COUNT(*) FROM skill_proposals WHERE companion_id=?1 AND name=?2 AND state='declined'")) {
    st->bind_all(companion_id, name);
    if (auto row = st->step(); row && *row) declined = st->int64(0);
  }
  // The refusal is tied to companion and name together, so declining a skill for one companion
  // does not block it for another.
  if (declined > 0) {
    out.skipped.push_back(fmt::format("{}: the person declined this skill before", name));
    return;
  }
  Skill record;
  record.name = name;
  record.description = description;
  record.content = content;
  record.companion_ids = {std::string(companion_id)};
  // A failed insert becomes a skipped line, so the remaining operations still run.
  auto inserted = insert_skill_proposal(*db, record, now_ms);
  if (!inserted) out.skipped.push_back(fmt::format("{}: {}", name, inserted.error().message));
  else add_once(out.proposed, name);
}

// The skill patched and saved. Only a failed read of the library is an error.
Result<void> patch_learned_skill(std::string_view companion_id, const std::string& skill_id, const PatchSpec& spec,
                                 Outcome& out, std::uint64_t now_ms) {
  auto db = skills_schema();
  if (!db) return std::move(db).error();
  // The library is read afresh for each patch, so a second patch to the same skill builds on the
  // first one's saved text instead of overwriting it.
  auto all = read_skill_documents(*db);
  if (!all) return std::move(all).error();
  // Points into `all`, which must stay alive and unchanged until the copy below. The id comes from
  // the model, so a disabled skill or one of another companion counts as unknown.
  const Skill* found = nullptr;
  for (const auto& s : *all)
    if (s.id == skill_id && s.enabled && std::find(s.companion_ids.begin(), s.companion_ids.end(), companion_id) !=
                                             s.companion_ids.end())
      found = &s;
  if (found == nullptr) {
    out.skipped.push_back(fmt::format("unknown skill {} for this companion", skill_id));
    return ok();
  }
  auto md = parse_skill_md(found->content);
  if (!md) {
    out.skipped.push_back(fmt::format("{}: unreadable content", found->name));
    return ok();
  }
  std::string description = spec.description.value_or(md->description);
  std::string body = spec.body.value_or(md->instructions);
  // The order is fixed: full body, prepend, append, then the replacements. Anchors are thus
  // counted in the extended text: if "Be brief." is in the body and also in the appended lines, it
  // occurs twice and the patch is skipped.
  if (spec.prepend) body = trim(*spec.prepend) + "\n\n" + trim_start(body);
  if (spec.append) body = trim_end(body) + "\n\n" + trim(*spec.append);
  // Pairs run in order, each on the result of the one before. Nothing is saved until all have
  // matched, so a failure in the second pair also discards the first.
  for (const auto& pair : spec.replace) {
    const std::size_t n = count_occurrences(body, pair.find);
    // Zero matches means the model quoted text that is not there; several leave open which one was
    // meant. Neither case is guessed at.
    if (n != 1) {
      out.skipped.push_back(fmt::format("{}: the patch anchor `{}` must match exactly once; found {}", md->name,
                                        cut_chars(pair.find, 80), n));
      return ok();
    }
    body.replace(body.find(pair.find), pair.find.size(), pair.replacement);
  }
  // The name always comes from the stored document, so a patch cannot rename a skill.
  const std::string content = render_skill_md(md->name, description, body);
  // Compares the rendered document, so a patch that ends in the same text is reported and not
  // saved again.
  if (content == found->content) {
    out.skipped.push_back(fmt::format("{}: nothing changed", md->name));
    return ok();
  }
  // A skill the agent created must pass the same check as a new one. For any other skill,
  // including one with no recorded creator, the check also gets the files of its bundle. A result
  // that holds text is the reason for refusal.
  auto bad = found->created_by == std::optional<std::string>("agent")
                 ? validate_learned_description(description, body)
                 : check_learned_skill_text(description, body, found->files);
  if (bad) {
    out.skipped.push_back(fmt::format("{}: {}", md->name, *bad));
    return ok();
  }
  // Starts from a full copy so that the id, companions, creator and files survive; only the
  // description, content and learning time change.
  Skill next = *found;
  next.description = description;
  next.content = content;
  next.learned_at = now_ms;
  auto saved = validate_and_save_skill(*db, std::move(next));
  if (!saved) out.skipped.push_back(fmt::format("{}: {}", md->name, saved.error().message));
  else add_once(out.updated, saved->name);
  return ok();
}

}  // namespace

// Applies the plan in order, saving as it goes. An error means the library could not be read;
// changes made by earlier operations are already stored by then and are not rolled back.
Result<Outcome> apply_review_operations(SkillLibrary& library, std::string_view companion_id,
                                        const std::vector<ReviewOperation>& operations,
                                        std::optional<Experience> experience, bool auto_save, std::uint64_t now_ms) {
  Outcome out;
  out.experience = std::move(experience);
  if (operations.empty()) {
    out.no_entry = true;
    return out;
  }
  // A library that does not read ends the review: a skill created beside skills it cannot see
  // could duplicate one of them.
  auto catalog = load_skill_catalog(library);
  if (!catalog) return std::move(catalog).error();
  // The companion's enabled skills, against which new ones are compared. A skill of another
  // companion does not count as a duplicate here.
  std::vector<Skill> list;
  for (auto& skill : *catalog)
    if (skill.enabled && std::find(skill.companion_ids.begin(), skill.companion_ids.end(), companion_id) !=
                             skill.companion_ids.end())
      list.push_back(std::move(skill));
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const std::size_t n = i + 1;
    const ReviewOperation& op = operations[i];
    // The limit goes by position, not by success: with six operations, the fifth and sixth are
    // reported as skipped even if the first four changed nothing.
    if (n >= 5) {
      out.skipped.push_back(fmt::format("operation {} was not applied: at most {} changes per review", n, 4));
      continue;
    }
    if (op.kind == ReviewOperation::Kind::unsupported) {
      out.skipped.push_back(op.message);
      continue;
    }
    if (op.kind == ReviewOperation::Kind::patch) {
      // Caught here so that the report says the patch was empty, rather than that nothing changed.
      if (op.replace.empty() && !op.patch_description && !op.patch_body && !op.append && !op.prepend) {
        out.skipped.push_back(fmt::format("a patch for {} carried no change", op.id));
        continue;
      }
      PatchSpec spec{op.replace, op.patch_description, op.patch_body, op.append, op.prepend};
      if (auto r = patch_learned_skill(companion_id, op.id, spec, out, now_ms); !r) return std::move(r).error();
      continue;
    }
    // From here on the operation is a creation. The slug, not the name as the model wrote it, is
    // used for every comparison, message and save, so spellings that give the same slug mean the
    // same skill.
    const std::string slug = name_slug(op.name);
    if (slug.empty()) {
      out.skipped.push_back("a new skill had no usable name");
      continue;
    }
    if (auto bad = validate_learned_description(op.description, op.body)) {
      out.skipped.push_back(fmt::format("{}: {}", slug, *bad));
      continue;
    }
    // Creating a skill that exists under this name becomes a patch that replaces its description
    // and body. It goes through the patch path, so the skill's id, files and creator are kept.
    auto same = std::find_if(list.begin(), list.end(), [&](const Skill& s) { return s.name == slug; });
    if (same != list.end()) {
      PatchSpec spec;
      spec.description = op.description;
      spec.body = op.body;
      if (auto r = patch_learned_skill(companion_id, same->id, spec, out, now_ms); !r) return std::move(r).error();
      continue;
    }
    Skill record;
    record.name = slug;
    record.description = op.description;
    record.content = render_skill_md(slug, op.description, op.body);
    record.companion_ids = {std::string(companion_id)};
    record.created_by = "agent";
    record.learned_at = now_ms;
    // A close match under another name is extended instead. Only the new body is appended: the
    // twin keeps its description, and the proposed one is dropped.
    if (auto twin = find_near_duplicate_skill(record, list)) {
      append_app_log(fmt::format("skill learning: `{}` is {:.0f}% the same as `{}`; appending instead of creating", slug,
                                 twin->similarity * 100, twin->skill->name));
      PatchSpec spec;
      spec.append = op.body;
      const std::string id = twin->skill->id;
      if (auto r = patch_learned_skill(companion_id, id, spec, out, now_ms); !r) return std::move(r).error();
      continue;
    }
    if (auto_save) {
      auto db = skills_schema();
      // A database that does not open is turned into the same result type as a failed save, so
      // both end as one skipped line.
      auto saved = db ? validate_and_save_skill(*db, record) : Result<Skill>(std::move(db).error());
      if (!saved) {
        out.skipped.push_back(fmt::format("{}: {}", slug, saved.error().message));
      } else {
        add_once(out.created, slug);
        // Later operations in this review must see the new skill: a second creation with the same
        // slug then finds it and becomes a patch.
        list.push_back(std::move(*saved));
      }
      continue;
    }
    // Outside auto mode nothing new enters the library here; the finished document is kept as a
    // proposal for the person to decide on.
    propose(companion_id, slug, trim(op.description), record.content, out, now_ms);
  }
  return out;
}

// `prompt` and `db` live in the coroutine and both store steps hold references to them, so each
// step is awaited before the coroutine goes on. When the first step returns no outcome, both are
// set, and the second step uses them without checking.
Task<Result<Outcome>> skill_review(SkillLibrary& library, ReviewGenerate generate, ReviewInput in, bool auto_save,
                                   AsyncRuntime* runtime) {
  // Every step but the model's answer reads or writes the stores: those run on the blocking pool.
  std::optional<ReviewPrompt> prompt;
  std::optional<Db> db;
  // The outcome when the review ends before asking the model; none to ask it.
  auto start = [&library, &in, &prompt, &db]() -> Result<std::optional<Outcome>> {
    auto signals = pending_skill_signals(library, in.companion_id);
    if (!signals) return std::move(signals).error();
    const bool asked = in.request && !trim(*in.request).empty();
    // With no lesson and no request there is nothing to learn from: an empty outcome comes back,
    // the model is not asked and no run is recorded. A request of blanks counts as none.
    if (signals->empty() && !asked) return std::optional<Outcome>(Outcome{});
    const std::uint64_t now = now_unix_ms();
    ASSIGN_OR_RETURN(auto built, build_review_prompt(library, in, now));
    prompt = std::move(built);
    ASSIGN_OR_RETURN(auto opened, open_skill_learning_store());
    db = std::move(opened);
    // Only runs that ended as "changed" or "no_entry" answer for the same input. After a "failed"
    // or "invalid" one the model is asked again.
    auto st = db->prepare(
        "SELECT outcome FROM skill_runs WHERE companion_id=?1 AND fingerprint=?2 AND status IN ('changed','no_entry') "
        "ORDER BY id DESC LIMIT 1");
    if (!st) return fail("Could not read the skill learning store.");
    st->bind_all(in.companion_id, prompt->fingerprint);
    auto row = st->step();
    if (!row) return fail("Could not read the skill learning store.");
    // A stored outcome that is empty or does not parse is passed over, and the review goes on to
    // the model.
    if (*row && !trim(st->text(0)).empty())
      if (auto cached = read_cached_outcome(st->text(0))) {
        cached->cached = true;
        append_app_log(fmt::format("ui  skill learning: cached review {}", review_run_summary(*cached)));
        return std::optional<Outcome>(std::move(*cached));
      }
    return std::optional<Outcome>();
  };
  auto started = co_await run_blocking_on(runtime, std::move(start));
  if (!started) co_return std::move(started).error();
  if (*started) co_return std::move(**started);
  std::string system = prompt->system;
  std::string user = prompt->user;
  auto reply = co_await generate(std::move(system), std::move(user));
  auto finish = [&library, &in, &prompt, &db, &reply, auto_save]() -> Result<Outcome> {
    // The common exit for failures once the model was asked. It counts an attempt against the
    // lessons of this prompt and records the run as "failed" before the error is returned.
    auto failed = [&](const std::string& error) -> Result<Outcome> {
      bump_signal_attempts(*db, in.companion_id, prompt->signal_ids, now_unix_ms());
      record_skill_run(*db, in, "failed", Outcome{}, prompt->fingerprint, 0, 0, now_unix_ms());
      append_app_log(fmt::format("skill learning review failed: {}", error));
      return fail(error);
    };
    if (!reply) return failed(reply.error().message);
    auto plan = read_review_plan(reply->text);
    if (!plan) return failed(plan.error().message);
    // Checked before anything is applied, so a plan without its reasons changes no skill.
    if (!plan->operations.empty() && !plan->experience)
      return failed("The model returned changes without an experience record (cue, lesson and evidence).");
    auto outcome =
        apply_review_operations(library, in.companion_id, plan->operations, plan->experience, auto_save, now_unix_ms());
    if (!outcome) return failed(outcome.error().message);
    outcome->no_entry = plan->no_entry || plan->operations.empty() ||
                        (outcome->created.empty() && outcome->updated.empty() && outcome->skipped.empty());
    std::string status;
    // One saved change is enough to settle the lessons: one update beside two skipped operations
    // is still "changed".
    if (!outcome->created.empty() || !outcome->updated.empty()) {
      mark_signals_applied(*db, in.companion_id, prompt->signal_ids, now_unix_ms());
      status = "changed";
    } else if (!outcome->skipped.empty()) {
      // Operations were given but none took effect, so the lessons get one more attempt counted
      // instead of being marked as applied.
      bump_signal_attempts(*db, in.companion_id, prompt->signal_ids, now_unix_ms());
      status = "invalid";
    } else {
      mark_signals_applied(*db, in.companion_id, prompt->signal_ids, now_unix_ms());
      status = "no_entry";
    }
    // Stored under the prompt's fingerprint, which is where the lookup in the first step finds it
    // the next time the same input comes up.
    record_skill_run(*db, in, status, *outcome, prompt->fingerprint, reply->input_tokens, reply->output_tokens,
                     now_unix_ms());
    append_app_log(fmt::format("ui  skill learning: {}", review_run_summary(*outcome)));
    return outcome;
  };
  co_return co_await run_blocking_on(runtime, std::move(finish));
}

}  // namespace qv::skills
