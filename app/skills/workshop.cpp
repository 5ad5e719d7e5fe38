/*
 * Answers the two skill tools' calls and supplies what a turn needs for them: their definitions,
 * the catalogue and the context text for "@skill:" references. skill_workshop_tool picks the
 * handler for an action. Each handler reads its arguments, and those that need an existing skill
 * find it in the companion's list. Writes then go to a store connection opened only after the
 * checks here have passed. install_skill_tools stores full skill records in the tool list, and
 * turn_skill_catalog turns them back into the catalogue that skill_read_tool takes. Refusals
 * travel as failed Results whose sentences tell the model what to do next.
 */
#include "app/skills/workshop.h"

#include <fmt/format.h>

#include "app/companions/mentions.h"
#include "app/core/built_once.h"
#include "app/core/json_members.h"
#include "app/skills/learning.h"
#include "app/skills/skill_guard.h"
#include "app/skills/store.h"

namespace qv::skills {

namespace {

// Given for an unknown id and for a skill of another companion alike, since view, patch and remove
// search only the list of the calling companion.
constexpr std::string_view kNotAssigned = "This skill is not assigned to this companion.";
constexpr std::string_view kHeldWrite =
    "Nothing was changed: this turn read outside content, so a skill is only patched or deleted from the person's "
    "next message.";
// Goes out inside a successful answer, unlike kHeldWrite, which is the text of a refusal.
constexpr std::string_view kHeldNote =
    "This turn read outside content, so the skill waits for the person's review in Control. Tell them what it does "
    "and why.";

// An empty description leaves the member out of the schema altogether, as for the `id` of
// skill_read.
OrderedJson string_prop(std::string_view description) {
  OrderedJson p = OrderedJson::object();
  p["type"] = "string";
  if (!description.empty()) p["description"] = description;
  return p;
}

// The shape under `created` and `updated`. announce_workshop_answer looks for `name` there, so
// renaming the member here would cost the events.
OrderedJson id_name_revision(const Skill& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["revision"] = s.revision;
  return o;
}

// Lists the paths without the texts. The caller picks one and asks for it in a further call
// through the `path` argument.
OrderedJson file_paths(const Skill& s) {
  OrderedJson paths = OrderedJson::array();
  for (const auto& [path, text] : s.files) paths.push_back(path);
  return paths;
}

// Drops a CR only when an LF follows it directly, so "a\r\nb" becomes "a\nb" while a lone CR
// stays. It makes one pass over the input: "\r\r\n" comes out as "\r\n".
std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

// Saves the skill at once in a normal turn. In a held turn `db` stays untouched and the skill goes
// into the learning store as a proposal.
Result<OrderedJson> create_or_propose_skill(Db& db, const Skill& skill, bool held, std::uint64_t now_ms) {
  if (!held) {
    auto saved = validate_and_save_skill(db, skill);
    if (!saved) return std::move(saved).error();
    return OrderedJson{{"created", id_name_revision(*saved)}};
  }
  // This branch does not call validate_and_save_skill, so the bundle gets its guard check here,
  // before the learning store is opened.
  if (auto unsafe = guard_skill_bundle(skill.content, skill.files)) return fail(*unsafe);
  auto learning = open_skill_learning_store();
  if (!learning) return std::move(learning).error();
  // The Result and the flag inside it mean different things: a failed Result is a store error,
  // while false is a normal outcome that still has to be told to the model.
  auto inserted = insert_skill_proposal(*learning, skill, now_ms);
  if (!inserted) return std::move(inserted).error();
  // A name the person already decided keeps its row: nothing waits for review.
  if (!*inserted)
    return fail(fmt::format(
        "The person already reviewed a skill named {} for this companion, so it was not proposed again.", skill.name));
  // The member is `proposed` and not `created`, because the skill is not in the library yet. An
  // answer of this shape carries none of the members that lead to a skill event.
  OrderedJson answer = OrderedJson::object();
  answer["proposed"] = OrderedJson{{"name", skill.name}};
  answer["note"] = kHeldNote;
  return answer;
}

Result<OrderedJson> view(SkillLibrary& library, std::string_view companion_id, const OrderedJson& args) {
  auto id = optional_string_member(args, "id");
  if (!id) return fail("Choose a skill id from this companion's list.");
  const auto list = companion_skill_list(library, companion_id);
  // Points into the local `list`, which therefore has to live until the answer is built.
  const Skill* skill = find_skill_by_id(list, *id);
  if (skill == nullptr) return fail(std::string(kNotAssigned));
  const std::string path = optional_string_member(args, "path").value_or("SKILL.md");
  std::string text;
  // The main text is kept in `content`, apart from the `files` map, so this name is handled before
  // the map lookup. Other paths must equal a key of the map exactly; nothing is read from disk
  // here.
  if (path == "SKILL.md") {
    text = skill->content;
  } else if (auto it = skill->files.find(path); it != skill->files.end()) {
    text = it->second;
  } else {
    return fail("This file is not in the skill bundle.");
  }
  OrderedJson o = OrderedJson::object();
  o["id"] = skill->id;
  o["name"] = skill->name;
  o["revision"] = skill->revision;
  o["path"] = path;
  o["content"] = std::move(text);
  o["files"] = file_paths(*skill);
  return o;
}

// Runs the text checks and the duplicate search before it looks at `held`, so a proposal has to
// pass the same ones as a direct save. No id is set here; the answer to a direct save takes it
// from the saved record.
Result<OrderedJson> create(SkillLibrary& library, std::string_view companion_id, const OrderedJson& args, bool held,
                           std::uint64_t now_ms) {
  auto content = optional_string_member(args, "content");
  if (!content) return fail("Provide the full SKILL.md, with name and description in its frontmatter.");
  Skill skill;
  // Line ends are changed before parsing, so the text that is parsed and checked is also the text
  // that is stored.
  skill.content = crlf_to_lf(*content);
  auto md = parse_skill_md(skill.content);
  if (!md) return std::move(md).error();
  if (auto bad = validate_learned_description(md->description, md->instructions)) return fail(*bad);
  skill.name = md->name;
  skill.description = md->description;
  // The new skill belongs to the calling companion alone. The "agent" mark is what patch later
  // looks at to tell a learned skill from others.
  skill.companion_ids = {std::string(companion_id)};
  skill.created_by = "agent";
  skill.learned_at = now_ms;
  // The comparison covers this companion's list only. The refusal names the twin's id, so that the
  // model can go on with a patch of it.
  const auto list = companion_skill_list(library, companion_id);
  if (auto twin = find_near_duplicate_skill(skill, list))
    return fail(fmt::format("A near-duplicate skill already exists ({} \u00b7 {}). Patch that one instead.",
                            twin->skill->name, twin->skill->id));
  auto db = skills_schema();
  if (!db) return std::move(db).error();
  return create_or_propose_skill(*db, skill, held, now_ms);
}

// Edits SKILL.md only; the supporting files are carried over with the copy of the record. Nothing
// is written until the edited text has been parsed and checked again.
Result<OrderedJson> patch(SkillLibrary& library, std::string_view companion_id, const OrderedJson& args,
                          std::uint64_t now_ms) {
  auto id = optional_string_member(args, "id");
  if (!id) return fail("Choose the skill id to patch.");
  auto old_text = optional_string_member(args, "old_text");
  // The test for empty is needed by replace_once_in_skill_md: an empty search text matches at
  // every position with a step of zero, so its loop would not end.
  if (!old_text || old_text->empty()) return fail("Provide the exact old_text to replace.");
  auto new_text = optional_string_member(args, "new_text");
  // A missing new_text is refused, but an empty one is a valid request to cut the passage out.
  if (!new_text) return fail("Provide new_text; it may be empty.");
  const auto list = companion_skill_list(library, companion_id);
  const Skill* found = find_skill_by_id(list, *id);
  if (found == nullptr) return fail(std::string(kNotAssigned));
  auto content = replace_once_in_skill_md(found->content, *old_text, *new_text);
  if (!content) return std::move(content).error();
  // An exact replacement can still damage the frontmatter, so the whole result is parsed again.
  auto md = parse_skill_md(*content);
  if (!md) return std::move(md).error();
  // A skill without a creator compares unequal to "agent" and counts as not learned. The flag
  // picks the check below and decides whether learned_at moves to the present time.
  const bool learned = found->created_by == std::optional<std::string>("agent");
  auto bad = learned ? validate_learned_description(md->description, md->instructions, found->files)
                     : check_learned_skill_text(md->description, md->instructions, found->files);
  if (bad) return fail(*bad);
  Skill next = *found;
  next.content = std::move(*content);
  if (learned) next.learned_at = now_ms;
  auto db = skills_schema();
  if (!db) return std::move(db).error();
  // The store may hand back a record that differs from `next`, so the answer is built from the
  // saved one, with its revision.
  auto saved = validate_and_save_skill(*db, std::move(next));
  if (!saved) return std::move(saved).error();
  return OrderedJson{{"updated", id_name_revision(*saved)}};
}

// Removes the skill on behalf of one companion. Success and `removedFromLibrary` are separate
// facts: the call can succeed and still report false there.
Result<OrderedJson> remove(SkillLibrary& library, std::string_view companion_id, const OrderedJson& args) {
  auto id = optional_string_member(args, "id");
  if (!id) return fail("Choose the skill id to delete.");
  const auto list = companion_skill_list(library, companion_id);
  const Skill* found = find_skill_by_id(list, *id);
  if (found == nullptr) return fail(std::string(kNotAssigned));
  auto db = skills_schema();
  if (!db) return std::move(db).error();
  auto removed = remove_skill_for_companion(*db, *found, companion_id);
  if (!removed) return std::move(removed).error();
  OrderedJson deleted = OrderedJson::object();
  // `found` points into the list loaded before the removal, so id and name can still be read after
  // the store has changed.
  deleted["id"] = found->id;
  deleted["name"] = found->name;
  deleted["removedFromLibrary"] = *removed;
  return OrderedJson{{"deleted", std::move(deleted)}};
}

}  // namespace

static OrderedJson build_skill_workshop_definition() {
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  // These values have to match the actions that skill_workshop_tool compares against; one added
  // only here would be answered as unknown.
  action["enum"] = {"list", "view", "create", "patch", "delete"};
  OrderedJson props = OrderedJson::object();
  props["action"] = std::move(action);
  props["id"] = string_prop("The skill to view, patch or delete");
  props["path"] = string_prop("SKILL.md (default) or a relative supporting-file path, for view");
  props["content"] = string_prop("The full SKILL.md for create, with name and description in YAML frontmatter");
  props["old_text"] = string_prop("Exact text that must match once in SKILL.md, for patch");
  props["new_text"] = string_prop("Replacement text for patch; it may be empty");
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // Only `action` is required, because the other arguments depend on it. Each handler checks for
  // its own, so patch asks for id, old_text and new_text itself.
  schema["required"] = {"action"};
  schema["additionalProperties"] = false;
  OrderedJson t = OrderedJson::object();
  t["name"] = "skill_workshop";
  t["description"] =
      "Read, create, patch or delete this companion's own skills. A skill is reusable workflow instructions, not a "
      "tool or a permission. Call list first, and view a skill before patching it. Delete only when the user asks to "
      "remove that skill.";
  t["input_schema"] = std::move(schema);
  return t;
}

SharedJson skill_workshop_definition() { return built_once<build_skill_workshop_definition>(); }

static OrderedJson build_skill_read_definition() {
  OrderedJson props = OrderedJson::object();
  props["id"] = string_prop("");
  props["path"] = string_prop("SKILL.md (default) or a relative supporting-file path");
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = {"id"};
  schema["additionalProperties"] = false;
  OrderedJson t = OrderedJson::object();
  t["name"] = "skill_read";
  t["description"] =
      "Read a selected skill's SKILL.md or a supporting text file. Skill IDs and descriptions are in the system "
      "context. Never executes scripts.";
  t["input_schema"] = std::move(schema);
  return t;
}

SharedJson skill_read_definition() { return built_once<build_skill_read_definition>(); }

// Clearing the entries and removing skill_workshop by name before adding it keeps a repeated call
// from doubling them. skill_workshop is offered even with an empty list, since a companion needs
// it to create its first skill.
void install_skill_tools(SkillLibrary& library, tools::ToolList& list, std::string_view companion_id,
                         const extension::ToolFamily* family) {
  CompanionSkills skills = skills_for_companion(library, companion_id);
  list.skill_entries.clear();
  for (const auto& skill : skills.skills) list.skill_entries.push_back(skill_to_json(skill));
  list.oversized_skills = static_cast<std::uint32_t>(skills.left_out);
  list.remove_named("skill_workshop");
  list.add(skill_workshop_definition(), extension::own_turn_traits(extension::ToolAbility::skill_edit), family);
  if (!skills.skills.empty()) {
    list.remove_named("skill_read");
    // skill_read changes nothing in the store, which is what lets it be prefetched and counted as
    // exploring. skill_workshop can write and gets its traits from own_turn_traits instead.
    extension::ToolTraits read;
    read.prefetch = extension::Prefetch::always;
    read.explores = true;
    read.ability = extension::ToolAbility::skills;
    list.add(skill_read_definition(), read, family);
  }
}

// Reverses the skill_to_json step of install_skill_tools. An entry that cannot be read back is
// left out without an error, and skill_read_tool then answers that the skill is unavailable in
// this turn.
std::vector<Skill> turn_skill_catalog(const tools::ToolList& list) {
  std::vector<Skill> out;
  for (const auto& entry : list.skill_entries)
    if (auto skill = skill_from_document(dump_json(entry))) out.push_back(std::move(*skill));
  return out;
}

OrderedJson skill_catalog_json(SkillLibrary& library, std::string_view companion_id) {
  OrderedJson out = OrderedJson::array();
  for (const auto& skill : skills_for_companion(library, companion_id).skills) {
    OrderedJson o = OrderedJson::object();
    o["id"] = skill.id;
    o["name"] = skill.name;
    o["description"] = skill.description;
    out.push_back(std::move(o));
  }
  return out;
}

// Returns a pointer into `list`, valid only while that vector lives and is not changed; null when
// no id matches. The comparison is exact, including case.
const Skill* find_skill_by_id(const std::vector<Skill>& list, std::string_view id) {
  for (const auto& skill : list)
    if (skill.id == id) return &skill;
  return nullptr;
}

// Replaces only when there is a single match, so an ambiguous edit never lands in the wrong place.
// old_text must not be empty. With "a b c", "b" and "x", `first` is 2 and the result is "a " + "x"
// + " c".
Result<std::string> replace_once_in_skill_md(std::string_view text, std::string_view old_text, std::string_view new_text) {
  std::size_t count = 0, first = std::string_view::npos;
  // The search goes on behind each match, so overlapping ones are not counted: "aa" in "aaaa"
  // gives 2. It runs through the whole text because the refusal states the number.
  for (std::size_t at = text.find(old_text); at != std::string_view::npos; at = text.find(old_text, at + old_text.size())) {
    if (count++ == 0) first = at;
  }
  if (count == 0) return fail("old_text does not match SKILL.md. View the skill and copy the exact text.");
  if (count > 1)
    return fail(fmt::format("old_text matches {} times in SKILL.md. Include enough surrounding text to match once.", count));
  std::string out(text.substr(0, first));
  out += new_text;
  out += text.substr(first + old_text.size());
  return out;
}

Result<OrderedJson> skill_workshop_tool(SkillLibrary& library, std::string_view companion_id,
                                        const OrderedJson& arguments, bool held, std::uint64_t now_ms) {
  // A missing action becomes an empty string, which fits no branch and ends in the last sentence
  // of the function.
  const std::string action = optional_string_member(arguments, "action").value_or("");
  // Refused before any lookup, so a held turn cannot change an existing skill through this tool.
  // list and view go on as usual, and create receives the flag and decides itself.
  if (held && (action == "patch" || action == "delete")) return fail(std::string(kHeldWrite));
  if (action == "list") return OrderedJson{{"skills", skill_catalog_json(library, companion_id)}};
  if (action == "view") return view(library, companion_id, arguments);
  if (action == "create") return create(library, companion_id, arguments, held, now_ms);
  if (action == "patch") return patch(library, companion_id, arguments, now_ms);
  if (action == "delete") return remove(library, companion_id, arguments);
  return fail(fmt::format("Unknown skill_workshop action {}. Use list, view, create, patch or delete.", action));
}

// Takes the text from the turn's catalogue but the permission from the store as it is now. A skill
// edited during the turn is still served in the revision the turn began with.
Result<OrderedJson> skill_read_tool(SkillLibrary& library, const std::vector<Skill>& catalog,
                                    const OrderedJson& arguments) {
  auto id = optional_string_member(arguments, "id");
  if (!id) return fail("Choose a skill ID from this turn's catalog.");
  const Skill* turn_copy = find_skill_by_id(catalog, *id);
  if (turn_copy == nullptr) return fail("This skill is unavailable in this turn.");
  auto fresh = load_skill_catalog(library);
  if (!fresh) return std::move(fresh).error();
  const Skill* now = find_skill_by_id(*fresh, *id);
  // Being deleted, disabled or reassigned since the turn began ends the access. The assignments
  // are compared as a whole, so even adding another companion counts as a change.
  if (now == nullptr || !now->enabled || now->companion_ids != turn_copy->companion_ids)
    return fail("Skill access changed. Start a new turn.");
  const std::string path = optional_string_member(arguments, "path").value_or("SKILL.md");
  std::string text;
  if (path == "SKILL.md") {
    text = turn_copy->content;
  } else if (auto it = turn_copy->files.find(path); it != turn_copy->files.end()) {
    text = it->second;
  } else {
    return fail("This file is not in the selected skill bundle.");
  }
  OrderedJson o = OrderedJson::object();
  o["name"] = turn_copy->name;
  o["revision"] = turn_copy->revision;
  o["path"] = path;
  o["content"] = std::move(text);
  o["files"] = file_paths(*turn_copy);
  return o;
}

// All or nothing: one name that is unknown or ambiguous refuses the message, even when the others
// are fine. The names are looked up in the same limited list that install_skill_tools offers, so
// an accepted reference is one that the turn can load.
Result<std::optional<std::string>> skill_references_context(SkillLibrary& library, std::string_view text,
                                                             std::string_view companion_id) {
  const auto names = companions::collect_mentions(text, "skill");
  if (names.empty()) return std::optional<std::string>();
  const auto list = skills_for_companion(library, companion_id).skills;
  OrderedJson entries = OrderedJson::array();
  for (const auto& name : names) {
    // A skill whose name and id both equal the reference is still one hit. If the reference is the
    // name of one skill and the id of another, there are two hits and the message is refused.
    std::vector<const Skill*> hits;
    for (const auto& skill : list)
      if (skill.name == name || skill.id == name) hits.push_back(&skill);
    if (hits.empty())
      return fail(fmt::format("{} is not available to this companion. Assign it in Apps & skills first.", name));
    if (hits.size() > 1) return fail(fmt::format("Two skills are named {}. Rename one before referencing it.", name));
    OrderedJson entry = OrderedJson::object();
    entry["reference"] = "@skill:" + name;
    entry["id"] = hits.front()->id;
    entry["name"] = hits.front()->name;
    entries.push_back(std::move(entry));
  }
  // The entries go in as JSON, so quotes or line breaks in a skill name arrive escaped inside the
  // sentence.
  return std::optional<std::string>(fmt::format(
      "\n\nThe user explicitly referenced these skills in this message: {}. Load each one with skill_read before "
      "following it \u2014 or say plainly why it does not apply. A skill reference is not a tool permission.\n",
      dump_json(entries)));
}

}  // namespace qv::skills
