#include <limits>
#include <set>
#include <vector>

#include "app/core/json.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {
namespace {

struct Unreadable {};

// Parses strictly: a key given twice in one object makes the whole text unreadable.
std::optional<Json> parse_without_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  Json value = parse_json(text, "preference", watch).value_or(Json(Json::value_t::discarded));
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void read_bool(const Json& object, const char* key, bool& out) {
  if (const Json* v = member(object, key)) {
    if (!v->is_boolean()) throw Unreadable{};
    out = v->get<bool>();
  }
}

void read_string(const Json& object, const char* key, std::string& out) {
  if (const Json* v = member(object, key)) {
    if (!v->is_string()) throw Unreadable{};
    out = v->get<std::string>();
  }
}

void read_strings(const Json& object, const char* key, std::vector<std::string>& out) {
  if (const Json* v = member(object, key)) {
    if (!v->is_array()) throw Unreadable{};
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_string()) throw Unreadable{};
      out.push_back(item.get<std::string>());
    }
  }
}

HarnessPermission read_harness(const Json& v) {
  if (!v.is_object()) throw Unreadable{};
  HarnessPermission h;
  read_bool(v, "enabled", h.enabled);
  read_bool(v, "readSessions", h.read_sessions);
  read_bool(v, "importHistory", h.import_history);
  read_bool(v, "extractMemories", h.extract_memories);
  read_bool(v, "contribute", h.contribute);
  read_bool(v, "query", h.query);
  read_bool(v, "share", h.share);
  read_strings(v, "roots", h.roots);
  return h;
}

ProjectPermission read_project(const Json& v) {
  if (!v.is_object()) throw Unreadable{};
  ProjectPermission p;
  read_string(v, "id", p.id);
  read_string(v, "root", p.root);
  read_string(v, "organization", p.organization);
  read_strings(v, "harnessIds", p.harness_ids);
  read_strings(v, "shareWith", p.share_with);
  return p;
}

Preferences read_preferences(const Json& v) {
  if (!v.is_object()) throw Unreadable{};
  Preferences p;
  read_bool(v, "enabled", p.enabled);
  read_bool(v, "discovery", p.discovery);
  read_bool(v, "extraction", p.extraction);
  read_bool(v, "conversationFacts", p.conversation_facts);
  read_bool(v, "transcriptContext", p.transcript_context);
  read_bool(v, "sharing", p.sharing);
  read_bool(v, "injection", p.injection);
  read_bool(v, "backgroundSync", p.background_sync);
  read_bool(v, "paused", p.paused);
  read_bool(v, "semanticModel", p.semantic_model);
  if (const Json* days = member(v, "retentionDays")) {
    if (!days->is_number_unsigned() || days->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      throw Unreadable{};
    p.retention_days = static_cast<std::uint32_t>(days->get<std::uint64_t>());
  }
  read_string(v, "companionProject", p.companion_project);
  read_bool(v, "autoProjects", p.auto_projects);
  read_bool(v, "allHarnesses", p.all_harnesses);
  if (const Json* harnesses = member(v, "harnesses")) {
    if (!harnesses->is_object()) throw Unreadable{};
    for (const auto& [id, grant] : harnesses->items()) p.harnesses[id] = read_harness(grant);
  }
  if (const Json* projects = member(v, "projects")) {
    if (!projects->is_array()) throw Unreadable{};
    for (const auto& project : *projects) p.projects.push_back(read_project(project));
  }
  return p;
}

Error unreadable() { return fail("The shared memory document could not be read."); }

}  // namespace

Result<Preferences> preferences_visitor(std::string_view document) {
  auto value = parse_without_duplicates(document);
  if (!value) return unreadable();
  try {
    return read_preferences(*value);
  } catch (const Unreadable&) {
    return unreadable();
  }
}

Result<std::vector<std::string>> harness_status_visitor(std::string_view document) {
  auto value = parse_without_duplicates(document);
  if (!value || !value->is_array()) return unreadable();
  std::vector<std::string> statuses;
  for (const auto& item : *value) {
    if (!item.is_object()) return unreadable();
    statuses.push_back(dump_json(item));
  }
  return statuses;
}

}  // namespace qv::shared_memory
