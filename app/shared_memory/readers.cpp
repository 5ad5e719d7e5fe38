// Each coding agent's session format, read into a `ParsedTranscript`: the session id, the
// project folder and the user and assistant turns. Tool traffic, reasoning, side chains
// and configuration records are left out.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "app/core/utf8.h"
#include "app/platform/files.h"
#include "app/shared_memory/transcripts.h"
#include "app/shared_memory/transcript_parts.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

// Returns a shared static null when `value` is not an object or lacks `key`, so lookups can be
// nested, as in member(member(minfo, "time"), "created"), without checking each level. A found
// result is a reference into `value` and lasts no longer than it does.
const OrderedJson& member(const OrderedJson& value, std::string_view key) {
  static const OrderedJson kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// The record's own type decides whether it counts; the role passed on comes from the nested
// message.
Result<void> read_claude(const std::vector<OrderedJson>& records, ParsedTranscript& t) {
  for (const auto& r : records) {
    const std::string type = json_str_or_empty(r, "type");
    if (type != "user" && type != "assistant") continue;
    // Runs before the side chain test, so a side chain record still supplies its session id and
    // folder even though its text is dropped.
    RETURN_IF_ERROR(set_session_context(t, json_str_or_empty(r, "sessionId"), json_str_or_empty(r, "cwd")));
    if (member(r, "isSidechain") == true) continue;
    const auto& message = member(r, "message");
    RETURN_IF_ERROR(add_transcript_turn(t, json_str_or_empty(r, "uuid"), json_str_or_empty(message, "role"),
                                        member(message, "content"), member(r, "timestamp")));
  }
  return ok();
}

// Serves both the scan over the whole file and the test of a single record in `read_codex`; the
// two must agree, or event messages could be dropped with nothing in their place.
bool is_response_message(const OrderedJson& r) {
  return json_str_or_empty(r, "type") == "response_item" && json_str_or_empty(member(r, "payload"), "type") == "message";
}

Result<void> read_codex(const std::vector<OrderedJson>& records, ParsedTranscript& t) {
  // Turns can arrive as response items or as event messages. One response message anywhere in the
  // file, even after the events, switches event messages off, so the two forms are never mixed in
  // one transcript.
  const bool responses = std::any_of(records.begin(), records.end(), is_response_message);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const std::string type = json_str_or_empty(r, "type");
    const auto& payload = member(r, "payload");
    if (type == "session_meta") {
      // The first id and the first folder found are kept. A later session_meta record with other
      // values is passed over without an error.
      if (t.session_id.empty()) t.session_id = json_str_or_empty(payload, "id");
      const std::string cwd = json_str_or_empty(payload, "cwd");
      if (!t.project_dir && !cwd.empty()) {
        // Reached only while no folder is set, so a relative path in a later session_meta is not
        // rejected once a folder is known.
        if (!fs::path(cwd).is_absolute()) return fail("Transcript project directory must be absolute");
        t.project_dir = cwd;
      }
    } else if (is_response_message(r)) {
      std::string id = json_str_or_empty(payload, "id");
      // The fallback id uses the record's index in the file, not a count of turns: a message
      // without an id in the eighth record becomes "rollout:7". It stays the same when records are
      // appended, but shifts if earlier ones are removed.
      if (id.empty()) id = fmt::format("rollout:{}", i);
      RETURN_IF_ERROR(add_transcript_turn(t, id, json_str_or_empty(payload, "role"), member(payload, "content"),
                                          member(r, "timestamp")));
    } else if (type == "event_msg" && !responses) {
      const std::string kind = json_str_or_empty(payload, "type");
      std::string role, key;
      if (kind == "user_message") role = "user", key = "message";
      else if (kind == "agent_message") role = "assistant", key = "message";
      else if (kind == "assistant_output_text") role = "assistant", key = "text";
      else continue;
      // The event's text is a plain string, so it is wrapped as JSON to fit the content argument
      // that the other formats fill with a JSON value.
      RETURN_IF_ERROR(add_transcript_turn(t, fmt::format("event:{}", i), role, OrderedJson(json_str_or_empty(payload, key)),
                                          member(r, "timestamp")));
    }
  }
  return ok();
}

Result<void> read_copilot(const std::vector<OrderedJson>& records, ParsedTranscript& t) {
  for (const auto& r : records) {
    const std::string type = json_str_or_empty(r, "type");
    const auto& data = member(r, "data");
    if (type == "session.start") {
      RETURN_IF_ERROR(set_session_context(t, json_str_or_empty(data, "sessionId"),
                                          json_str_or_empty(member(data, "context"), "cwd")));
    } else if (type == "session.context_changed") {
      // This event is read for its folder only, hence the empty session id.
      RETURN_IF_ERROR(set_session_context(t, "", json_str_or_empty(data, "cwd")));
    } else if (type == "user.message" || type == "assistant.message") {
      // The presence of the key is enough; its value is not looked at.
      if (r.is_object() && r.contains("agentId")) continue;  // a sub-agent's message
      RETURN_IF_ERROR(add_transcript_turn(t, json_str_or_empty(r, "id"), type == "user.message" ? "user" : "assistant",
                                          member(data, "content"), member(r, "timestamp")));
    }
  }
  return ok();
}

// Only the active branch: from the last entry back to the root.
Result<void> read_pi(const std::vector<OrderedJson>& records, ParsedTranscript& t) {
  // Points into `records`, which outlives this map, so no entry is copied. When an id occurs
  // twice, the later record replaces the earlier one.
  std::map<std::string, const OrderedJson*> entries;
  std::string leaf;
  for (const auto& r : records) {
    if (json_str_or_empty(r, "type") == "session") {
      RETURN_IF_ERROR(set_session_context(t, json_str_or_empty(r, "id"), json_str_or_empty(r, "cwd")));
      continue;
    }
    const std::string id = json_str_or_empty(r, "id");
    if (id.empty()) continue;
    entries[id] = &r;
    // Ends as the last entry with an id in file order, whatever its type; that entry defines the
    // active branch.
    leaf = id;
  }
  // A file with no such entries succeeds with no turns, keeping whatever session context was read.
  if (leaf.empty()) return ok();
  std::vector<const OrderedJson*> branch;
  std::set<std::string> seen;
  // Follows parentId upward until it is empty. With a, then b and c both children of a, the leaf
  // is c and the walk collects c, a; b is left out.
  for (std::string at = leaf; !at.empty();) {
    // Without this check, entries that name each other as parents would keep the loop running
    // forever.
    if (!seen.insert(at).second) return fail("Cyclic Pi transcript branch");
    auto it = entries.find(at);
    if (it == entries.end()) return fail("Pi transcript has a missing branch parent");
    branch.push_back(it->second);
    at = json_str_or_empty(*it->second, "parentId");
  }
  // The walk ran from leaf to root, so it is reversed to add turns oldest first.
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    const auto& e = **it;
    // Entries of other types are filtered here and not during the walk, because they may be the
    // link between two messages.
    if (json_str_or_empty(e, "type") != "message") continue;
    const auto& message = member(e, "message");
    RETURN_IF_ERROR(add_transcript_turn(t, json_str_or_empty(e, "id"), json_str_or_empty(message, "role"),
                                        member(message, "content"), member(e, "timestamp")));
  }
  return ok();
}

// The whole session sits in the first record; further records are not read.
Result<void> read_continue_session(const std::vector<OrderedJson>& records, ParsedTranscript& t) {
  if (records.empty()) return fail("Empty Continue session");
  const auto& session = records.front();
  RETURN_IF_ERROR(set_session_context(t, json_str_or_empty(session, "sessionId"),
                                      json_str_or_empty(session, "workspaceDirectory")));
  const auto& history = member(session, "history");
  if (!history.is_array()) return fail("Invalid Continue history array");
  for (std::size_t n = 0; n < history.size(); ++n) {
    const auto& message = member(history[n], "message");
    // The messages get their id from their position in the history, starting at "history:0", and a
    // null timestamp.
    RETURN_IF_ERROR(add_transcript_turn(t, fmt::format("history:{}", n), json_str_or_empty(message, "role"),
                                        member(message, "content"), OrderedJson()));
  }
  return ok();
}

// Like the Continue reader, takes everything from the first record. A message whose parts are not
// an array fails the whole export instead of being skipped.
Result<void> read_opencode_export(const std::vector<OrderedJson>& records, ParsedTranscript& t) {
  if (records.empty()) return fail("Empty OpenCode export");
  const auto& doc = records.front();
  const auto& info = member(doc, "info");
  RETURN_IF_ERROR(set_session_context(t, json_str_or_empty(info, "id"), json_str_or_empty(info, "directory")));
  const auto& messages = member(doc, "messages");
  if (!messages.is_array()) return fail("Expected an official OpenCode JSON export (info/messages)");
  for (const auto& m : messages) {
    const auto& parts = member(m, "parts");
    if (!parts.is_array()) return fail("Invalid OpenCode export parts");
    // Plain text parts the agent wrote; synthetic and ignored parts are not the conversation.
    OrderedJson kept = OrderedJson::array();
    // The cursor keeps the position between calls, so each pass of the loop takes the next text
    // part until none is left.
    ExportPartCursor cursor{parts.begin(), parts.end()};
    while (auto part = next_export_text_part(cursor)) kept.push_back(std::move(*part));
    const auto& minfo = member(m, "info");
    RETURN_IF_ERROR(add_transcript_turn(t, json_str_or_empty(minfo, "id"), json_str_or_empty(minfo, "role"), kept,
                                        member(member(minfo, "time"), "created")));
  }
  return ok();
}

// ---- Gemini CLI ----

constexpr std::size_t kMaxGeminiMessages = 20'000;

// Conversation state while a Gemini log is replayed. Messages are keyed by id and paired with a
// position number; the map's own order is by id and means nothing for the conversation. `counter`
// must stay above every position in use, so a new message sorts last. Gaps between positions are
// harmless.
struct GeminiState {
  OrderedJson metadata = OrderedJson::object();
  std::map<std::string, std::pair<std::uint64_t, OrderedJson>> messages;
  std::uint64_t counter = 0;
};

Result<void> merge_metadata(GeminiState& s, const OrderedJson& from) {
  for (std::string_view key : {"sessionId", "projectHash", "startTime", "lastUpdated"}) {
    auto it = from.find(key);
    if (it == from.end()) continue;
    // Session id and project hash may be repeated but not changed, so a log that mixes two
    // sessions or projects fails. The two times are simply overwritten by the latest value.
    if (key == "sessionId" || key == "projectHash") {
      auto held = s.metadata.find(key);
      if (held != s.metadata.end() && *held != *it) return fail("Conflicting Gemini session/project metadata");
    }
    s.metadata[std::string(key)] = *it;
  }
  return ok();
}

Result<void> insert_message(GeminiState& s, const OrderedJson& message) {
  const std::string id = json_str_or_empty(message, "id");
  if (id.empty()) return fail("Gemini message is missing a stable ID");
  auto it = s.messages.find(id);
  if (it != s.messages.end()) {
    // A known id gets its new body but keeps its position, so an updated message does not jump to
    // the end. It also does not count towards the limit.
    it->second.second = message;
    return ok();
  }
  if (s.messages.size() >= kMaxGeminiMessages) return fail("Gemini message limit exceeded");
  s.messages.emplace(id, std::make_pair(s.counter++, message));
  return ok();
}

// Applies updates, then removals, then reordering. The order matters: orderIds is checked against
// the messages left after removal, so naming a message removed by the same patch fails.
Result<void> apply_patch(GeminiState& s, const OrderedJson& patch) {
  auto apply_update = [&s](const OrderedJson& update) -> Result<void> {
    // An update without content is ignored before its id is looked up. This lets a patch that only
    // removes or reorders pass through the single update branch below.
    if (!update.is_object() || !update.contains("content")) return ok();
    auto it = s.messages.find(json_str_or_empty(update, "id"));
    if (it == s.messages.end()) return fail("Gemini patch target is missing");
    it->second.second["content"] = update["content"];
    return ok();
  };
  const auto& updates = member(patch, "updates");
  if (updates.is_array()) {
    for (const auto& u : updates) RETURN_IF_ERROR(apply_update(u));
  } else {
    RETURN_IF_ERROR(apply_update(patch));
  }
  // Removing an id that is not held does nothing, unlike updating one, which fails.
  const auto& remove = member(patch, "removeIds");
  if (remove.is_array())
    for (const auto& id : remove)
      if (id.is_string()) s.messages.erase(id.get<std::string>());
  const auto& order = member(patch, "orderIds");
  if (order.is_array()) {
    std::set<std::string> listed;
    // The list is checked in full before any position changes. This also guarantees that the
    // lookups by id below find existing messages and do not insert empty ones.
    for (const auto& id : order) {
      if (!id.is_string()) return fail("Invalid Gemini message order");
      if (!listed.insert(id.get<std::string>()).second) return fail("Duplicate Gemini ordered message");
      if (!s.messages.count(id.get<std::string>())) return fail("Gemini ordered message is missing");
    }
    // Messages the list does not name follow the named ones in their former order. With a, b, c, d
    // at 0 to 3 and orderIds [c, a], the result is c 0, a 1, b 2, d 3, and the counter becomes 4.
    std::vector<std::pair<std::uint64_t, std::string>> rest;
    for (const auto& [id, entry] : s.messages)
      if (!listed.count(id)) rest.emplace_back(entry.first, id);
    std::sort(rest.begin(), rest.end());
    std::uint64_t next = 0;
    for (const auto& id : order) s.messages[id.get<std::string>()].first = next++;
    for (const auto& [old, id] : rest) s.messages[id].first = next++;
    s.counter = next;
  }
  return ok();
}

// Replays the log from the first record to the last. One record can carry several changes, applied
// in a fixed order: metadata, full message list, rewind, patch, then the record itself as a
// message.
Result<void> replay_gemini(const std::vector<OrderedJson>& records, GeminiState& s) {
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    if (r.contains("sessionId")) RETURN_IF_ERROR(merge_metadata(s, r));
    const auto& set = member(r, "$set");
    if (set.is_object()) RETURN_IF_ERROR(merge_metadata(s, set));
    // A list inside $set takes precedence over one at the top level of the record.
    const OrderedJson& messages = set.is_object() && set.contains("messages") ? set["messages"] : member(r, "messages");
    if (messages.is_array()) {
      // A full list replaces the held messages instead of merging with them, so numbering restarts
      // at 0.
      s.messages.clear();
      s.counter = 0;
      for (const auto& m : messages) RETURN_IF_ERROR(insert_message(s, m));
    }
    const auto& rewind = member(r, "$rewindTo");
    if (rewind.is_string()) {
      auto it = s.messages.find(rewind.get<std::string>());
      if (it == s.messages.end()) {
        // A rewind to an id that is not held drops every message.
        s.messages.clear();
      } else {
        // Copied out first, because the erase below destroys the entry `it` points to. The target
        // goes too: with positions 0 to 4, rewinding to the message at 2 leaves 0 and 1.
        const std::uint64_t from = it->second.first;
        std::erase_if(s.messages, [from](const auto& e) { return e.second.first >= from; });
      }
    }
    if (r.contains("$patch")) RETURN_IF_ERROR(apply_patch(s, r["$patch"]));
    if (r.contains("id") && r.contains("type")) RETURN_IF_ERROR(insert_message(s, r));
  }
  return ok();
}

// Looks for a .project_root marker from the transcript's folder up to the granted root, and the
// nearest one decides. Only when none exists is the project hash compared with the grants. A
// marker that is present but invalid ends the search with an error, without trying parent folders
// or the hash.
Result<std::string> gemini_project_dir(const TranscriptSource& source, const std::vector<ProjectPermission>& projects,
                                       const std::string& project_hash, const ConsentCheck& consent) {
  const fs::path root(source.root);
  for (fs::path dir = fs::path(source.path).parent_path();; dir = dir.parent_path()) {
    // The marker's own directory must stay inside the grant.
    const std::string rel = fs::path(dir).lexically_relative(root).string();
    if (rel.empty() || rel.starts_with("..")) break;
    // Asked again at each level, before the disk is touched, so withdrawn consent stops the climb
    // partway.
    RETURN_IF_ERROR(consent());
    const fs::path marker = dir / ".project_root";
    auto meta = platform::read_meta_nofollow(marker.string());
    if (meta) {
      // The metadata is read without following links, so a marker that is itself a link is seen as
      // one and refused, as are directories and oversized files.
      if (meta->directory || meta->link || meta->size > kMarkerByteLimit) return fail("Invalid Gemini project ownership marker");
      TranscriptSource marker_source{marker.string(), source.root,
                                     fmt::format("{}:{}:{}", meta->size, meta->modified_ns, meta->created_ns), meta->size};
      ASSIGN_OR_RETURN(auto content, read_transcript_source(marker_source, kMarkerByteLimit, consent));
      if (!is_valid_utf8(content)) return fail("Invalid Gemini project marker encoding");
      const std::string path = trim(content);
      if (path.empty() || !fs::path(path).is_absolute()) return fail("Invalid Gemini project ownership path");
      return path;
    }
    // "." means `dir` is the granted root itself. It is tested after the marker lookup so that a
    // marker directly in the root still counts.
    if (rel == ".") break;
  }
  if (!project_hash.empty()) {
    for (const auto& grant : projects) {
      if (std::find(grant.harness_ids.begin(), grant.harness_ids.end(), "gemini") == grant.harness_ids.end()) continue;
      if (sha256_hex(grant.root) == project_hash) return grant.root;
      // On Windows a granted root may carry the four-character extended path prefix, so the hash
      // is also tried without it. The root is returned with the prefix kept.
      if (grant.root.starts_with("\\\\?\\") && sha256_hex(grant.root.substr(4)) == project_hash) return grant.root;
    }
  }
  return fail(
      "Gemini project ownership is unavailable: authorize the containing project directory with .project_root, or "
      "its exact project grant for legacy hashed sessions");
}

Result<void> read_gemini_session(const std::vector<OrderedJson>& records, const TranscriptSource& source,
                                 const std::vector<ProjectPermission>& projects, ParsedTranscript& t,
                                 const ConsentCheck& consent) {
  GeminiState s;
  RETURN_IF_ERROR(replay_gemini(records, s));
  // Has to follow the replay, because the project hash may come from any record in the log.
  ASSIGN_OR_RETURN(auto project, gemini_project_dir(source, projects, json_str_or_empty(s.metadata, "projectHash"), consent));
  RETURN_IF_ERROR(set_session_context(t, json_str_or_empty(s.metadata, "sessionId"), project));
  std::vector<const std::pair<std::uint64_t, OrderedJson>*> ordered;
  // The pointers stay valid because the map is not changed after the replay.
  for (const auto& [id, entry] : s.messages) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : ordered) {
    const auto& m = entry->second;
    const std::string type = json_str_or_empty(m, "type");
    // Other message types get no role and are skipped only here; during the replay they still had
    // to exist as targets for rewinds, patches and ordering.
    const std::string role = type == "gemini" ? "assistant" : type == "user" ? "user" : "";
    if (role.empty()) continue;
    RETURN_IF_ERROR(add_transcript_turn(t, json_str_or_empty(m, "id"), role, member(m, "content"), member(m, "timestamp")));
  }
  return ok();
}

}  // namespace

// The caller must have set `harness_id` on the transcript, since it selects the reader. Only the
// Gemini reader uses `source`, `projects` and `consent`, because it has to find the project folder
// outside the records.
Result<void> read_harness_transcript(const std::vector<OrderedJson>& records, const TranscriptSource& source,
                                     const std::vector<ProjectPermission>& projects, ParsedTranscript& transcript,
                                     const ConsentCheck& consent) {
  const std::string& h = transcript.harness_id;
  if (h == "claude") return read_claude(records, transcript);
  if (h == "codex") return read_codex(records, transcript);
  if (h == "copilot") return read_copilot(records, transcript);
  if (h == "pi" || h == "vavedava") return read_pi(records, transcript);
  if (h == "continue") return read_continue_session(records, transcript);
  if (h == "opencode") return read_opencode_export(records, transcript);
  if (h == "gemini") return read_gemini_session(records, source, projects, transcript, consent);
  return fail("Unknown harness");
}

}  // namespace qv::shared_memory
