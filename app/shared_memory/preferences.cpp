/*
 * Reads JSON documents back into typed values in two ways. The stored policy is lenient about
 * missing keys, which keep their defaults, and gives one fixed error for whatever else is wrong.
 * The harness list is strict: a missing required field is an error that names it. Both paths first
 * walk the text separately for repeated keys, because the parsed value no longer shows them, and
 * both use a private exception type that the public function catches and turns into an error
 * result.
 */
#include <fmt/format.h>

#include <limits>
#include <set>
#include <vector>

#include "app/core/json.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {
namespace {

// Thrown from deep inside the readers and caught in preferences_visitor; it carries nothing
// because the caller gets the same message whatever the cause.
struct Unreadable {};

// Walks the text once and remembers the first key an object names twice. nlohmann keeps
// the last of two equal keys without a word, so the check has to see the text itself.
class DuplicateKeys : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // open_ has an entry for each container still open, so its size is the depth. Returning false
    // stops the walk, and first_duplicate_key then treats the text as no JSON.
    if (open_.size() >= kJsonMaxDepth) return false;
    open_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    // insert reports false for a name the innermost object already has. The same name in a nested
    // object is no duplicate: {"a":{"a":1}} passes, while {"a":1,"a":2} records "a".
    if (!open_.back().insert(key).second && !duplicate_) duplicate_ = key;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (open_.size() >= kJsonMaxDepth) return false;
    open_.emplace_back();  // arrays hold no keys; the entry keeps the depth count
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> open_;
  std::optional<std::string> duplicate_;
};

// The first key named twice in one object; "" for a text that is no JSON.
std::optional<std::string> first_duplicate_key(std::string_view text) {
  DuplicateKeys sax;
  // An empty string, not an empty optional, marks a failed walk, so a caller that tests only for a
  // value refuses broken text as well as repeated keys.
  if (sax_parse_limited<Json>(text, sax) != SaxOutcome::parsed) return std::string();
  return sax.duplicate();
}

std::optional<Json> parse_without_duplicates(std::string_view text) {
  if (first_duplicate_key(text)) return std::nullopt;
  auto value = parse_json(text, "preference");
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The pointer aims into object and lives no longer than it. A key holding null still gives a
// pointer, so the readers below refuse null instead of taking the default.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An absent key leaves out as it was, which is how a field keeps the default of its struct.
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
    // Negative numbers, fractions such as 30.5 and values above 4294967295 are refused before the
    // narrowing cast. The range of 1 to 3650 is left to validate_preferences, so 0 is read here
    // without an error.
    if (!days->is_number_unsigned() || days->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      throw Unreadable{};
    p.retention_days = static_cast<std::uint32_t>(days->get<std::uint64_t>());
  }
  read_string(v, "companionProject", p.companion_project);
  read_bool(v, "autoProjects", p.auto_projects);
  read_bool(v, "allHarnesses", p.all_harnesses);
  if (const Json* harnesses = member(v, "harnesses")) {
    if (!harnesses->is_object()) throw Unreadable{};
    // The keys of this object are the harness ids. A repeated id was refused before parsing, so no
    // grant overwrites another; the form of the id is not checked here.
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

bool json_keys_unique(std::string_view text) { return !first_duplicate_key(text); }

namespace {

// The counterpart of Unreadable for the harness list: its message reaches the caller of
// read_harness_info_list.
struct FieldError {
  std::string message;
};

const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw FieldError{fmt::format("missing field `{}`", key)};
  return *it;
}

// The predicate is tested before get runs, so a wrong type raises FieldError with the field's name
// instead of an exception from nlohmann.
template <class T>
T typed(const Json& v, const char* key, bool (Json::*is)() const noexcept) {
  if (!(v.*is)()) throw FieldError{fmt::format("invalid type for field `{}`", key)};
  return v.get<T>();
}

std::vector<std::string> text_list(const Json& v, const char* key) {
  if (!v.is_array()) throw FieldError{fmt::format("invalid type for field `{}`", key)};
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(typed<std::string>(item, key, &Json::is_string));
  return out;
}

// Missing and null both give no value; a present value of the wrong type is still an error.
template <class T>
std::optional<T> nullable(const Json& object, const char* key, bool (Json::*is)() const noexcept) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return typed<T>(*it, key, is);
}

// Names the repeated key of the first object of the list that repeats one.
std::optional<std::string> repeated_field(std::string_view document) {
  auto key = first_duplicate_key(document);
  // The empty string stands for text that did not parse; it is passed over so that parse_json
  // reports the syntax error itself.
  if (key && !key->empty()) return fmt::format("duplicate field `{}`", *key);
  return std::nullopt;
}

HarnessInfo read_harness_info(const Json& v) {
  if (!v.is_object()) throw FieldError{"invalid type: expected a harness object"};
  HarnessInfo h;
  // Fields are read in this order and the first bad one ends the read: an object without name and
  // note is reported as missing name.
  h.id = typed<std::string>(required(v, "id"), "id", &Json::is_string);
  h.name = typed<std::string>(required(v, "name"), "name", &Json::is_string);
  h.detected = typed<bool>(required(v, "detected"), "detected", &Json::is_boolean);
  h.compatible = typed<bool>(required(v, "compatible"), "compatible", &Json::is_boolean);
  h.supported = typed<bool>(required(v, "supported"), "supported", &Json::is_boolean);
  h.enabled = typed<bool>(required(v, "enabled"), "enabled", &Json::is_boolean);
  h.connected = typed<bool>(required(v, "connected"), "connected", &Json::is_boolean);
  h.sync_active = typed<bool>(required(v, "syncActive"), "syncActive", &Json::is_boolean);
  h.version = nullable<std::string>(v, "version", &Json::is_string);
  h.locations = text_list(required(v, "locations"), "locations");
  h.sources = text_list(required(v, "sources"), "sources");
  h.last_sync = nullable<std::int64_t>(v, "lastSync", &Json::is_number_integer);
  h.sessions = typed<std::uint64_t>(required(v, "sessions"), "sessions", &Json::is_number_unsigned);
  h.memories = typed<std::uint64_t>(required(v, "memories"), "memories", &Json::is_number_unsigned);
  h.error = nullable<std::string>(v, "error", &Json::is_string);
  h.note = typed<std::string>(required(v, "note"), "note", &Json::is_string);
  return h;
}

}  // namespace

Result<std::vector<HarnessInfo>> read_harness_info_list(std::string_view document) {
  if (auto repeated = repeated_field(document)) return fail(*repeated);
  auto value = parse_json(document, "harness list");
  if (!value) return std::move(value).error();
  if (!value->is_array()) return fail("invalid type: expected a list of harnesses");
  std::vector<HarnessInfo> out;
  try {
    // One bad entry fails the list as a whole; the entries read before it are dropped.
    for (const auto& item : *value) out.push_back(read_harness_info(item));
  } catch (const FieldError& e) {
    return fail(e.message);
  }
  return out;
}

}  // namespace qv::shared_memory
