/*
 * Reads a model's skill review reply into a plan, converts review outcomes to and from JSON, and
 * keeps lessons and review runs in the database. Parsing is strict about the experience record but
 * lenient about single operations, which keep a message instead of failing the plan. Lessons move
 * from pending to applied or dismissed, and reading, counting attempts and applying all filter on
 * pending. Run records store the outcome in the form the cached reader accepts. Errors that would
 * lose a lesson are returned, while those of upkeep and bookkeeping are only logged.
 */
#include "app/skills/review.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/skills/bundle.h"
#include "app/skills/learning.h"
#include "app/skills/skill_guard.h"
#include "app/skills/store.h"

namespace qv::skills {

namespace {

constexpr std::string_view kNoPlan = "The model did not return a skill plan.";
constexpr std::string_view kUnreadablePlan = "The model returned a skill plan that could not be read.";
constexpr std::string_view kNoOperations = "The model returned a skill plan without an operations array.";
constexpr std::string_view kBadExperience = "The model returned an experience record that could not be read.";
constexpr std::string_view kPartialExperience =
    "The experience record needs cue, lesson and evidence; a partial lesson is not stored.";

// Folds missing, empty and whitespace-only text into one "not given", so a patch field is set only
// when it has something to apply.
std::optional<std::string> non_blank(const Json& o, const char* key) {
  std::string t = trim(string_member_or_empty(o, key));
  if (t.empty()) return std::nullopt;
  return t;
}

// Gives a pair only if it would change something: a blank find or a replacement equal to find is
// dropped without an error. Find is trimmed but the replacement is kept as written, so its spaces
// and line breaks survive.
std::optional<ReplacePair> read_pair(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ReplacePair p;
  p.find = trim(string_member_or_empty(v, "find"));
  // "replace" wins whenever it is present, even when empty, which makes deleting the found text
  // possible; "with" is read only in its absence.
  if (v.contains("replace"))
    p.replacement = string_member_or_empty(v, "replace");
  else
    p.replacement = string_member_or_empty(v, "with");
  if (p.find.empty() || p.find == p.replacement) return std::nullopt;
  return p;
}

// Does not fail: an unknown or missing action is recorded in the message, so one odd element does
// not cost the plan its other operations.
ReviewOperation read_operation(const Json& element) {
  ReviewOperation op;
  const std::string action = string_member_or_empty(element, "action");
  if (action == "patch") {
    op.kind = ReviewOperation::Kind::patch;
    op.id = trim(string_member_or_empty(element, "id"));
    op.patch_description = non_blank(element, "description");
    op.patch_body = non_blank(element, "body");
    op.append = non_blank(element, "append");
    op.prepend = non_blank(element, "prepend");
    // Three shapes are accepted: an array of pairs, one pair object, or find and replace on the
    // operation itself. In {"action":"patch","find":"a","replace":"b"} the replace member is a
    // string, so the last branch reads the pair from the element.
    const Json replace = element.value("replace", Json());
    if (replace.is_array()) {
      for (const auto& r : replace)
        if (auto p = read_pair(r)) op.replace.push_back(std::move(*p));
    } else if (replace.is_object()) {
      if (auto p = read_pair(replace)) op.replace.push_back(std::move(*p));
    } else if (auto p = read_pair(element)) {
      op.replace.push_back(std::move(*p));
    }
  } else if (action == "create") {
    op.kind = ReviewOperation::Kind::create;
    op.name = trim(string_member_or_empty(element, "name"));
    op.description = trim(string_member_or_empty(element, "description"));
    op.body = trim(string_member_or_empty(element, "body"));
  } else {
    op.message = fmt::format("unsupported action {}", action);
  }
  return op;
}

// The experience object of a document, with repeated keys refused.
Result<Experience> read_experience(const Json& v, bool repeated) {
  static constexpr const char* kKeys[] = {"cue", "lesson", "evidence", "confidence", "verdict"};
  Experience e;
  std::string* fields[] = {&e.cue, &e.lesson, &e.evidence, &e.confidence, &e.verdict};
  if (v.is_object()) {
    // The parsed object can no longer show a repeated key, so the caller passes in what it saw
    // during parsing.
    if (repeated) return fail(std::string(kBadExperience));
    for (int i = 0; i < 5; ++i) {
      auto it = v.find(kKeys[i]);
      if (it == v.end()) continue;
      if (!it->is_string()) return fail(std::string(kBadExperience));
      *fields[i] = it->get<std::string>();
    }
    return e;
  }
  if (v.is_array() && v.size() <= 5) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) return fail(std::string(kBadExperience));
      *fields[i] = v[i].get<std::string>();
    }
    return e;
  }
  return fail(std::string(kBadExperience));
}

OrderedJson experience_json(const Experience& e) {
  OrderedJson o = OrderedJson::object();
  o["cue"] = e.cue;
  o["lesson"] = e.lesson;
  o["evidence"] = e.evidence;
  o["confidence"] = e.confidence;
  o["verdict"] = e.verdict;
  return o;
}

}  // namespace

Result<ReviewPlan> read_review_plan(std::string_view reply) {
  // Cuts from the first opening brace to the last closing one, so prose or a code fence around the
  // plan is tolerated: from 'Plan: {"noEntry":true} done' only the object is parsed. Braces in the
  // surrounding prose would widen the cut and make the parse fail.
  const std::size_t open = reply.find('{');
  if (open == std::string_view::npos) return fail(std::string(kNoPlan));
  const std::size_t close = reply.rfind('}');
  if (close == std::string_view::npos || close < open) return fail(std::string(kNoPlan));
  // Repeated keys inside `experience` make it unreadable.
  bool experience_repeated = false;
  // Two stacks with one entry per open object: the keys met so far, and whether that object is the
  // experience itself. They are pushed and popped together.
  std::vector<std::set<std::string>> seen;
  std::vector<bool> in_experience;
  bool next_is_experience = false;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (event == E::key) {
      const std::string key = parsed.get<std::string>();
      // Depth 1 is a key of the outermost object, so an "experience" key deeper down is not taken
      // for the record.
      next_is_experience = depth == 1 && key == "experience";
      if (!in_experience.empty() && in_experience.back() && !seen.empty() && !seen.back().insert(key).second)
        experience_repeated = true;
    } else if (event == E::object_start) {
      seen.emplace_back();
      in_experience.push_back(next_is_experience);
      // Cleared once used, so objects nested inside the experience are not marked and their
      // repeated keys do not count.
      next_is_experience = false;
    } else if (event == E::object_end) {
      if (!seen.empty()) seen.pop_back();
      if (!in_experience.empty()) in_experience.pop_back();
    } else if (event == E::value || event == E::array_start) {
      // A scalar or array under "experience" uses up the mark; otherwise the next object in the
      // document would be taken for the record.
      next_is_experience = false;
    }
    // True keeps every element; the callback only watches and filters nothing.
    return true;
  };
  auto parsed = parse_json(reply.substr(open, close - open + 1), "skill plan", watch);
  if (!parsed || !parsed->is_object()) return fail(std::string(kUnreadablePlan));
  const Json& doc = *parsed;
  ReviewPlan plan;
  // A missing operations member means an empty list, but a member of any other type than array is
  // refused.
  if (auto ops = doc.find("operations"); ops != doc.end()) {
    if (!ops->is_array()) return fail(std::string(kNoOperations));
    // Takes the first 8 operations and drops the rest without a message.
    for (std::size_t i = 0; i < ops->size() && i < 8; ++i) plan.operations.push_back(read_operation((*ops)[i]));
  }
  auto flag = doc.find("noEntry");
  if (flag == doc.end()) flag = doc.find("no_entry");
  // An explicit boolean wins even when operations are present. Without one, or with another type
  // such as "yes", the answer is whether the operations list is empty.
  plan.no_entry = flag != doc.end() && flag->is_boolean() ? flag->get<bool>() : plan.operations.empty();
  if (auto e = doc.find("experience"); e != doc.end() && !e->is_null()) {
    auto experience = read_experience(*e, experience_repeated);
    if (!experience) return std::move(experience).error();
    const bool cue = !trim(experience->cue).empty(), lesson = !trim(experience->lesson).empty(),
               evidence = !trim(experience->evidence).empty();
    // Cue, lesson and evidence must all hold more than whitespace; confidence and verdict may be
    // empty. Three exactly empty strings mean no record, while a partial one, such as a cue alone,
    // fails the whole plan along with its operations.
    if (cue && lesson && evidence) {
      plan.experience = std::move(*experience);
    } else if (!(experience->cue.empty() && experience->lesson.empty() && experience->evidence.empty())) {
      return fail(std::string(kPartialExperience));
    }
  }
  return plan;
}

OrderedJson outcome_json(const Outcome& o) {
  OrderedJson j = OrderedJson::object();
  j["created"] = o.created;
  j["updated"] = o.updated;
  j["skipped"] = o.skipped;
  // No experience is written as null, which read_cached_outcome reads back as absent.
  j["experience"] = o.experience ? experience_json(*o.experience) : OrderedJson();
  j["noEntry"] = o.no_entry;
  j["cached"] = o.cached;
  j["proposed"] = o.proposed;
  return j;
}

std::string write_review_outcome_json(const Outcome& o) { return dump_json(outcome_json(o)); }

// Accepts the object that outcome_json writes, or an array of exactly 7 values in the same order.
// The three lists are required in the object form, and the other members have defaults. Any wrong
// type gives the same error, and no partly filled outcome is returned.
Result<Outcome> read_cached_outcome(std::string_view text) {
  bool repeated = false;
  std::vector<std::set<std::string>> seen;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) seen.emplace_back();
    if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    // Repeated keys are refused down to depth 2, which covers the outcome's own keys and those of
    // the experience inside it.
    if (event == Json::parse_event_t::key && !seen.empty() && depth <= 2)
      if (!seen.back().insert(parsed.get<std::string>()).second) repeated = true;
    return true;
  };
  auto parsed = parse_json(text, "review outcome", watch);
  if (!parsed || repeated) return fail("unreadable review outcome");
  // May have appended some names before it meets a non-string; that does no harm, as the caller
  // then discards the whole outcome.
  auto names = [](const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const auto& n : v) {
      if (!n.is_string()) return false;
      out.push_back(n.get<std::string>());
    }
    return true;
  };
  Outcome o;
  Json created, updated, skipped, experience, no_entry = false, cached = false, proposed = Json::array();
  if (parsed->is_object()) {
    for (const char* key : {"created", "updated", "skipped"})
      if (!parsed->contains(key)) return fail("unreadable review outcome");
    created = (*parsed)["created"];
    updated = (*parsed)["updated"];
    skipped = (*parsed)["skipped"];
    experience = parsed->value("experience", Json());
    // The default applies only to an absent key; a stored null stays null and is refused by the
    // boolean check below.
    no_entry = parsed->value("noEntry", Json(false));
    cached = parsed->value("cached", Json(false));
    proposed = parsed->value("proposed", Json::array());
  } else if (parsed->is_array() && parsed->size() == 7) {
    const Json& a = *parsed;
    created = a[0], updated = a[1], skipped = a[2], experience = a[3], no_entry = a[4], cached = a[5], proposed = a[6];
  } else {
    return fail("unreadable review outcome");
  }
  if (!names(created, o.created) || !names(updated, o.updated) || !names(skipped, o.skipped) ||
      !names(proposed, o.proposed) || !no_entry.is_boolean() || !cached.is_boolean())
    return fail("unreadable review outcome");
  o.no_entry = no_entry.get<bool>();
  o.cached = cached.get<bool>();
  if (!experience.is_null()) {
    auto e = read_experience(experience, false);
    if (!e) return fail("unreadable review outcome");
    o.experience = std::move(*e);
  }
  return o;
}

// The cached flag outranks everything else. Created {a}, updated {b, c} and one skipped give
// "created a; updated b, c (1 skipped)"; with nothing created or updated, the skipped count is
// left out.
std::string review_run_summary(const Outcome& o) {
  if (o.cached) return "reused the cached review";
  if (o.created.empty() && o.updated.empty())
    return o.no_entry ? "no skill needed changing (NO_ENTRY)" : "no skill needed changing";
  std::vector<std::string> parts;
  if (!o.created.empty()) parts.push_back(fmt::format("created {}", fmt::join(o.created, ", ")));
  if (!o.updated.empty()) parts.push_back(fmt::format("updated {}", fmt::join(o.updated, ", ")));
  std::string out = fmt::format("{}", fmt::join(parts, "; "));
  if (!o.skipped.empty()) out += fmt::format(" ({} skipped)", o.skipped.size());
  return out;
}

// Builds a name of at most 64 characters from a-z, 0-9 and single dashes: "Lição nº 2!" gives
// "licao-n-2". The result is empty when no character maps, so callers must allow for that.
std::string name_slug(std::string_view text) {
  std::string slug;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // Moves i past one code point; malformed bytes give a negative c, which matches no range and
    // so acts as a separator.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    char folded = 0;
    if (c >= 'A' && c <= 'Z') folded = static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) folded = static_cast<char>(c);
    else if (c >= 0xE0 && c <= 0xE5) folded = 'a';
    else if (c == 0xE7) folded = 'c';
    else if (c >= 0xE8 && c <= 0xEB) folded = 'e';
    else if (c >= 0xEC && c <= 0xEF) folded = 'i';
    else if (c == 0xF1) folded = 'n';
    else if (c >= 0xF2 && c <= 0xF6) folded = 'o';
    else if (c >= 0xF9 && c <= 0xFC) folded = 'u';
    else if (c == 0xFD || c == 0xFF) folded = 'y';
    // A run of unmapped characters yields one dash, and none at the front, because a dash is added
    // only after a letter or digit.
    if (folded != 0) slug.push_back(folded);
    else if (!slug.empty() && slug.back() != '-') slug.push_back('-');
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // The slug is pure ASCII, so cutting by bytes splits no character. The cut can expose a dash at
  // the end, hence the second trim below.
  if (slug.size() > 64) slug.resize(64);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

// ---- lessons and runs ----

Result<std::vector<PendingSignal>> pending_skill_signals(SkillLibrary& library, std::string_view companion_id) {
  return library.use_learning([&](Db& db) -> Result<std::vector<PendingSignal>> {
    auto cached = db.cached(
        "SELECT id,kind,text,created_at FROM skill_signals WHERE companion_id=?1 AND status='pending' AND attempts<?2 "
        "ORDER BY id LIMIT 8");
    if (!cached) return fail("Could not read recorded lessons.");
    Statement& st = **cached;
    st.bind_all(companion_id, 3);
    std::vector<PendingSignal> out;
    while (true) {
      // A step can fail after some rows were read; the whole read then fails, so a review does not
      // work on part of the list.
      auto row = st.step();
      if (!row) return fail("Could not read recorded lessons.");
      if (!*row) break;
      out.push_back({st.int64(0), st.text(1), st.text(2), st.int64(3)});
    }
    return out;
  });
}

// Folds a read error into false, so callers treat an unreadable store as having no work.
bool has_pending_skill_signals(SkillLibrary& library, std::string_view companion_id) {
  auto pending = pending_skill_signals(library, companion_id);
  return pending && !pending->empty();
}

// Stores a lesson once per companion. A pending lesson with the same text, ignoring case as
// lower() does, is refreshed; otherwise a new one is inserted and the pending list is trimmed.
Result<void> record_skill_signal(Db& db, std::string_view companion_id, std::string_view conversation_id,
                                 std::string_view kind, std::string_view text, std::uint64_t now_ms) {
  auto find = db.prepare(
      "SELECT id FROM skill_signals WHERE companion_id=?1 AND status='pending' AND lower(text)=lower(?2) LIMIT 1");
  if (!find) return fail("Could not record the lesson.");
  find->bind_all(companion_id, text);
  auto row = find->step();
  if (!row) return fail("Could not record the lesson.");
  if (*row) {
    const std::int64_t id = find->int64(0);
    // Keeps the id, text, creation time and attempts, so repeating a lesson neither moves it in
    // the queue nor resets its count.
    auto up = db.prepare("UPDATE skill_signals SET kind=?2, conversation_id=?3, updated_at=?4 WHERE id=?1");
    if (!up || !up->bind_all(id, kind, conversation_id, now_ms).run()) return fail("Could not record the lesson.");
    return ok();
  }
  // The search above saw only pending rows, so a conflict here means the same text was already
  // applied or dismissed. Just its time is updated; the status stays, and the lesson does not
  // become pending again.
  auto ins = db.prepare(
      "INSERT INTO skill_signals(companion_id,conversation_id,kind,text,status,attempts,created_at,updated_at) VALUES "
      "(?1,?2,?3,?4,'pending',0,?5,?5) ON CONFLICT(companion_id,text) DO UPDATE SET updated_at=excluded.updated_at");
  if (!ins || !ins->bind_all(companion_id, conversation_id, kind, text, now_ms).run())
    return fail("Could not record the lesson.");
  // Keeps the 32 newest pending lessons: with 33, the one with the lowest id is deleted. The
  // lesson itself is already stored, so a failure is logged and the function still succeeds.
  log_write_failure(db.run("DELETE FROM skill_signals WHERE companion_id=?1 AND status='pending' AND id NOT IN (SELECT "
                           "id FROM skill_signals WHERE companion_id=?1 AND status='pending' ORDER BY id DESC LIMIT ?2)",
                           companion_id, 32),
                    fmt::format("the pruning of {}'s pending lessons", companion_id));
  return ok();
}

// Counts one more attempt for each listed lesson that is still pending. The right-hand sides see
// the old value, so a lesson at 2 attempts goes to 3 and is dismissed in the same statement.
void bump_signal_attempts(Db& db, std::string_view companion_id, const std::vector<std::int64_t>& ids,
                          std::uint64_t now_ms) {
  for (auto id : ids)
    log_write_failure(db.run("UPDATE skill_signals SET attempts=attempts+1, updated_at=?3, status=CASE WHEN "
                             "attempts+1>=?4 THEN 'dismissed' ELSE status END WHERE id=?1 AND companion_id=?2 AND "
                             "status='pending'",
                             id, companion_id, now_ms, 3),
                      fmt::format("the review attempt of lesson {}", id));
}

// Each id gets its own statement, so a failed one is logged and the rest still go through. The
// pending filter leaves dismissed lessons as they are.
void mark_signals_applied(Db& db, std::string_view companion_id, const std::vector<std::int64_t>& ids,
                          std::uint64_t now_ms) {
  for (auto id : ids)
    log_write_failure(db.run("UPDATE skill_signals SET status='applied', updated_at=?3 WHERE id=?1 AND companion_id=?2 "
                             "AND status='pending'",
                             id, companion_id, now_ms),
                      fmt::format("the applied state of lesson {}", id));
}

void record_skill_run(Db& db, const ReviewInput& in, std::string_view status, const Outcome& outcome,
                      std::string_view fingerprint, std::uint64_t input_tokens, std::uint64_t output_tokens,
                      std::uint64_t now_ms) {
  // The readable summary is cut to 400 characters, while the outcome column keeps the full JSON
  // next to the fingerprint.
  const std::string summary = cut_chars(review_run_summary(outcome), 400);
  log_write_failure(db.run("INSERT INTO skill_runs(companion_id,conversation_id,trigger_kind,status,summary,fingerprint,"
                           "outcome,input_tokens,output_tokens,cost_usd,created_at) VALUES "
                           "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                           in.companion_id, in.conversation_id, in.trigger_kind, status, summary, fingerprint,
                           write_review_outcome_json(outcome), input_tokens, output_tokens, 0.0, now_ms),
                    fmt::format("the skill review record of {}", in.companion_id));
  // Trims to the companion's 100 newest runs by id. It runs even if the insert failed, and neither
  // failure reaches the caller.
  log_write_failure(db.run("DELETE FROM skill_runs WHERE companion_id=?1 AND id NOT IN (SELECT id FROM skill_runs WHERE "
                           "companion_id=?1 ORDER BY id DESC LIMIT 100)",
                           in.companion_id),
                    fmt::format("the pruning of {}'s skill review records", in.companion_id));
}

}  // namespace qv::skills
