/*
 * Reads skills from two forms, a SKILL.md text and a stored JSON document, and measures how alike
 * two skills are. A SKILL.md has its line endings normalised, is split into front matter and body,
 * goes through a small line-based key reader and is then held to the limits. The JSON writer and
 * reader share their field names, so a field changed in one must be changed in the other. The
 * near-duplicate search rests on sets of trimmed lines taken from the body and the attached files.
 */
#include "app/skills/bundle.h"

#include <set>
#include <unordered_set>

#include "app/core/random.h"
#include "app/core/utf8.h"

namespace qv::skills {

namespace {

constexpr std::string_view kTooLarge = "SKILL.md exceeds 64 KB.";
constexpr std::string_view kNoFrontMatter = "Use a SKILL.md with name and description in YAML frontmatter.";
constexpr std::string_view kBadName =
    "Use a skill name with lowercase letters, digits and single hyphens (up to 64 characters).";
constexpr std::string_view kBadDescription =
    "Provide a description (up to 1,024 bytes) and instructions below the frontmatter.";

// Drops a CR only when an LF follows directly; a lone CR stays. "a\r\nb\rc" becomes "a\nb\rc".
std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The front matter and the rest, when the text opens with "---\n" and has a closing line.
std::optional<std::pair<std::string_view, std::string_view>> split_front_matter(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  // The closing LF "---" LF must begin after the opening four bytes.
  std::size_t close = text.find("\n---\n", 4);
  // The search begins after the opening line, so "---" followed at once by "---" does not count as
  // closed. Neither does a closing "---" at the very end of the text without its LF.
  if (close == std::string_view::npos) return std::nullopt;
  // Both parts are views into `text`, which must outlive them. In "---\nname: x\n---\nBody" the
  // closing mark is found at 11, so the front matter is the 7 bytes from 4 and the rest starts at
  // 16.
  return std::pair{text.substr(4, close - 4), text.substr(close + 5)};
}

// Removes every quote at both ends without checking that they pair up or are of one kind. A value
// made only of quotes becomes empty.
std::string strip_quotes(std::string value) {
  std::size_t b = 0, e = value.size();
  while (b < e && (value[b] == '"' || value[b] == '\'')) ++b;
  while (e > b && (value[e - 1] == '"' || value[e - 1] == '\'')) --e;
  return value.substr(b, e - b);
}

// Understands only a small part of YAML: "key: value" lines and indented continuation lines. An
// unindented line without a colon is ignored, and a repeated key replaces the earlier value.
std::map<std::string, std::string, std::less<>> front_matter_values(std::string_view front) {
  std::map<std::string, std::string, std::less<>> values;
  std::optional<std::string> current;
  std::size_t at = 0;
  while (at <= front.size()) {
    std::size_t end = front.find('\n', at);
    if (end == std::string_view::npos) end = front.size();
    std::string_view line = front.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (current && !current->empty()) {
        std::string& v = values[*current];
        // Continuation lines are joined by one space, whatever their indentation. "description: >"
        // followed by the indented lines "One" and "two" ends as " One two"; the leading space is
        // trimmed when the value is looked up.
        v += ' ';
        v += trim(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Only the first colon separates, so "description: a: b" keeps "a: b" as its value.
      std::string key = trim(line.substr(0, colon));
      std::string value = strip_quotes(trim(line.substr(colon + 1)));
      // A block marker is not text but announces the indented lines that follow, so the value
      // starts empty. Folded and literal blocks are treated alike, with line breaks turned into
      // spaces.
      if (value == ">" || value == "|" || value == ">-" || value == "|-") value.clear();
      // The key is copied here because the next line moves it away.
      values[key] = std::move(value);
      current = std::move(key);
    }
    if (end == front.size()) break;
  }
  return values;
}

// Accepts 1 to 64 bytes. "my-skill2" passes; "-a", "a-", "a--b" and "My" do not.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && i > 0 && name[i - 1] == '-')) return false;
  }
  return true;
}

// Files contribute their paths as lines too, so renaming a file lowers the similarity. Being a
// set, it ignores line order and repetition, and the front matter stays out because only the body
// is taken.
std::unordered_set<std::string> line_set(const Skill& skill) {
  std::string text(skill_body(skill.content));
  for (const auto& [path, body] : skill.files) {
    text += '\n';
    text += path;
    text += '\n';
    text += body;
  }
  std::unordered_set<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string t = trim(line);
    if (!t.empty() && t != "---") lines.insert(std::move(t));
    if (end == text.size()) break;
    at = end + 1;
  }
  return lines;
}

template <class T>
Result<T> member(const Json& doc, const char* key);

template <>
Result<std::string> member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return fail(std::string("missing ") + key);
  return it->get<std::string>();
}

// Absent and null both give an empty optional inside a successful result; only a value of another
// type is an error. Callers must therefore test the result before the optional.
Result<std::optional<std::string>> optional_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("bad ") + key);
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

OrderedJson skill_to_json(const Skill& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["description"] = s.description;
  o["content"] = s.content;
  OrderedJson files = OrderedJson::object();
  for (const auto& [path, text] : s.files) files[path] = text;
  o["files"] = std::move(files);
  o["enabled"] = s.enabled;
  o["companionIds"] = s.companion_ids;
  o["revision"] = s.revision;
  o["createdBy"] = json_or_null(s.created_by);
  o["learnedAt"] = json_or_null(s.learned_at);
  o["source"] = json_or_null(s.source);
  o["sourcePath"] = json_or_null(s.source_path);
  return o;
}

// Required fields get no defaults: a missing or mistyped one fails the whole document with the
// same message. Unknown keys are ignored.
Result<Skill> skill_from_document(std::string_view document) {
  bool repeated = false;
  // One set of keys for each object still open, pushed at its start and popped at its end, so
  // `back()` belongs to the object being read.
  std::vector<std::set<std::string>> seen;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) seen.emplace_back();
    if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    // The parser would accept a repeated key silently, so it is noted here. Depth 1 means the keys
    // of the outermost object; those of nested objects such as `files` are not checked.
    if (event == Json::parse_event_t::key && !seen.empty() && depth == 1)
      if (!seen.back().insert(parsed.get<std::string>()).second) repeated = true;
    // Returning true keeps the element; false would drop it from the parsed document.
    return true;
  };
  auto parsed = parse_json(document, "skill", watch);
  if (!parsed || repeated || !parsed->is_object()) return fail("unreadable skill");
  const Json& doc = *parsed;
  Skill s;
  auto id = member<std::string>(doc, "id");
  auto name = member<std::string>(doc, "name");
  auto description = member<std::string>(doc, "description");
  auto content = member<std::string>(doc, "content");
  if (!id || !name || !description || !content) return fail("unreadable skill");
  s.id = *id;
  s.name = *name;
  s.description = *description;
  s.content = *content;
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return fail("unreadable skill");
  for (const auto& [path, text] : files->items()) {
    if (!text.is_string()) return fail("unreadable skill");
    s.files[path] = text.get<std::string>();
  }
  auto enabled = doc.find("enabled");
  if (enabled == doc.end() || !enabled->is_boolean()) return fail("unreadable skill");
  s.enabled = enabled->get<bool>();
  auto ids = doc.find("companionIds");
  if (ids == doc.end() || !ids->is_array()) return fail("unreadable skill");
  for (const auto& c : *ids) {
    if (!c.is_string()) return fail("unreadable skill");
    s.companion_ids.push_back(c.get<std::string>());
  }
  auto revision = doc.find("revision");
  // Negative numbers and fractions are refused, and so is 1.0, because it parses as floating
  // point.
  if (revision == doc.end() || !revision->is_number_unsigned()) return fail("unreadable skill");
  s.revision = revision->get<std::uint64_t>();
  auto created_by = optional_text(doc, "createdBy");
  auto source = optional_text(doc, "source");
  auto source_path = optional_text(doc, "sourcePath");
  if (!created_by || !source || !source_path) return fail("unreadable skill");
  s.created_by = *created_by;
  s.source = *source;
  s.source_path = *source_path;
  if (auto learned = doc.find("learnedAt"); learned != doc.end() && !learned->is_null()) {
    if (!learned->is_number_unsigned()) return fail("unreadable skill");
    s.learned_at = learned->get<std::uint64_t>();
  }
  return s;
}

Result<SkillMd> parse_skill_md(std::string_view raw) {
  // Measured on the raw bytes, so in a CRLF file the CRs count towards the limit.
  if (raw.size() > kSkillMdBytes) return fail(std::string(kTooLarge));
  const std::string text = crlf_to_lf(raw);
  auto parts = split_front_matter(text);
  if (!parts) return fail(std::string(kNoFrontMatter));
  auto values = front_matter_values(parts->first);
  // A missing key reads as an empty string and is then caught by the name or description check
  // below.
  auto value = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : trim(it->second);
  };
  SkillMd md{value("name"), value("description"), trim(parts->second)};
  if (!valid_name(md.name)) return fail(std::string(kBadName));
  if (md.description.empty() || md.description.size() > 1024 || md.instructions.empty())
    return fail(std::string(kBadDescription));
  return md;
}

// Accepts only relative paths with forward slashes. A leading, trailing or doubled slash makes an
// empty segment and fails, and the ban on a leading dot excludes "..", "." and dotfiles.
// "scripts/run.py" passes; "/a", "a//b" and "a/../b" do not.
bool is_valid_skill_resource_path(std::string_view path) {
  if (path.empty() || path.size() > 240) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  std::size_t at = 0;
  while (true) {
    std::size_t end = path.find('/', at);
    std::string_view segment = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (segment.empty() || segment.front() == '.') return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

std::string new_skill_id() { return random_hex(16); }

bool is_skill_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string_view skill_body(std::string_view content) {
  // The split needs LF line endings, so content that opens with "---" and CRLF comes back whole,
  // just like content without front matter.
  if (auto parts = split_front_matter(content)) return parts->second;
  return content;
}

double skill_similarity(const Skill& a, const Skill& b) {
  auto la = line_set(a);
  auto lb = line_set(b);
  // Two empty sets would otherwise divide zero by zero.
  if (la.empty() && lb.empty()) return 1.0;
  std::size_t common = 0;
  for (const auto& line : la) common += lb.count(line);
  // Shared lines over all distinct lines of both. Sets of 4 and 5 lines with 4 in common give 4 /
  // (4 + 5 - 4) = 0.8.
  return static_cast<double>(common) / static_cast<double>(la.size() + lb.size() - common);
}

std::optional<NearDuplicate> find_near_duplicate_skill(const Skill& candidate, const std::vector<Skill>& list) {
  std::optional<NearDuplicate> best;
  for (const auto& skill : list) {
    double s = skill_similarity(candidate, skill);
    // The threshold is inclusive, so 0.8 counts, and on a tie the later entry wins. The result
    // points into `list`, which must stay unchanged while it is used.
    if (s >= 0.8 && (!best || s >= best->similarity)) best = NearDuplicate{&skill, s};
  }
  return best;
}

// Counts the content and the file texts in bytes; file paths and the other fields are left out.
std::size_t skill_bytes(const Skill& skill) {
  std::size_t n = skill.content.size();
  for (const auto& [path, text] : skill.files) n += text.size();
  return n;
}

}  // namespace qv::skills
