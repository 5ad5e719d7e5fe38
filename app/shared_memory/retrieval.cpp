/*
 * Builds the JSON document of stored memories that fit a prompt, within the requester's
 * permissions and a byte budget. The coroutine and the plain job each settle an optional query
 * embedding, then share one helper that enters the store and runs the retrieval in a read
 * transaction. The retrieval gathers text and vector matches, filters them by grant and origin,
 * keeps one winning identity per subject, scores, removes repeats and fits the rest to the budget.
 * An empty string is the answer both for a refusal and for no match. A generation number taken
 * before the work starts lets a stale recall be dropped.
 */
#include "app/shared_memory/retrieval.h"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "app/async/runtime.h"
#include "app/core/utf8.h"
#include "app/shared_memory/backfill.h"
#include "app/shared_memory/embedding.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/harness_sync.h"
#include "app/shared_memory/redaction.h"
#include "app/shared_memory/ranking.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/search.h"
#include "app/shared_memory/vectors.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

// Counted in bytes of JSON. The document takes 53 bytes with an empty list, so a budget below 64
// could not hold a single memory.
constexpr std::size_t kSmallestBudget = 64;
// Milliseconds in a day; it turns the retention setting into a cut-off time and also spaces out
// the writes of use times.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::string_view kEncodeError = "Could not encode memory data.";

// One place a memory was learnt from. The source is either a "live:" name or a file path, which
// pick_origin treats differently.
struct Origin {
  std::string harness_id, session_id, source;
  std::int64_t source_at = 0, source_seq = 0;
  std::string turn_id, role;
};

// A row that has passed the permission checks, together with the one origin it will be credited
// to.
struct Candidate {
  std::int64_t id = 0;
  std::string project_id, organization, category, text, subject;
  std::uint32_t version = 0;
  Origin origin;
  // Filled together with masks, one mask per word, so the two lists must stay the same length and
  // in the same order.
  std::vector<std::string> words;
  std::vector<std::uint64_t> masks;  // the query terms each word matches
  std::set<std::string> names;
  double lexical = 0, similarity = 0, score = 0;
  // The normalised words joined by spaces, filled in only during selection and used to spot
  // repeated texts.
  std::string word_text;
};

// The identity a subject's winner is recorded by.
struct Identity {
  std::string harness_id, source, turn_id;
  std::int64_t source_at = 0, source_seq = 0;
  std::uint32_t version = 0;
  // Compares all six fields. Two memories of one subject with equal identities therefore both
  // count as the winner and both stay.
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const Candidate& c) {
  return {c.origin.harness_id, c.origin.source, c.origin.turn_id, c.origin.source_at, c.origin.source_seq, c.version};
}

// A strict order, so the winner does not depend on the order of the rows: later source time first,
// then smaller harness id, smaller source, higher sequence, smaller turn id and higher version. A
// source time of 200 beats 100 whatever the other fields say. Equal identities do not beat each
// other.
bool beats(const Identity& a, const Identity& b) {
  if (a.source_at != b.source_at) return a.source_at > b.source_at;
  if (a.harness_id != b.harness_id) return a.harness_id < b.harness_id;
  if (a.source != b.source) return a.source < b.source;
  if (a.source_seq != b.source_seq) return a.source_seq > b.source_seq;
  if (a.turn_id != b.turn_id) return a.turn_id < b.turn_id;
  return a.version > b.version;
}

// What a row needs before it is known to be offered. The search hits and their subjects'
// memories are nearly all offered, so they bring their texts; the other rows of a vector
// recall, nearly all left out, read theirs only when they are offered.
constexpr std::string_view kColumns = "id,project_id,organization,category,subject,version";

// (project id, subject) keys, looked up by views of a row's own strings without copying them.
using SubjectKey = std::pair<std::string, std::string>;
// The is_transparent tag lets the map and set search with a pair of string views; without it each
// lookup would have to build two strings.
struct SubjectLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (int c = std::string_view(a.first).compare(b.first)) return c < 0;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};
// The views point into the caller's strings, so use the result for a lookup at once and do not
// store it.
std::pair<std::string_view, std::string_view> subject_of(const std::string& project_id, const std::string& subject) {
  return {project_id, subject};
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Two texts overlap when either contains the other: "likes tea" overlaps "anna likes tea at noon".
// An empty string is contained in every text, so callers rule it out first.
bool overlaps(std::string_view a, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (t.find(a) != std::string::npos || a.find(t) != std::string::npos) return true;
  return false;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string speaker_of(std::string_view role) { return role == "user" || role == "assistant" ? "" : std::string(role); }

// Compares whole path components, so /data/notes2 is not inside /data/notes, as a plain prefix
// test would claim. The caller passes a canonical path; the roots are compared as they are stored.
bool inside_root(const fs::path& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    const fs::path r(root);
    auto ri = r.begin();
    auto pi = path.begin();
    bool ok = true;
    for (; ri != r.end(); ++ri, ++pi) {
      if (ri->empty()) continue;
      if (pi == path.end() || *ri != *pi) {
        ok = false;
        break;
      }
    }
    if (ok) return true;
  }
  return false;
}

// The retrieval proper, under the store lock.
class Retrieval {
 public:
  // Keeps references to the store and its preferences, so the object must not outlive the callback
  // that lends the store.
  Retrieval(SharedStore& store, std::string_view harness_id, std::int64_t now)
      : store_(store), p_(store.preferences), harness_id_(harness_id), now_(now) {}

  Result<std::string> run(std::string_view folder, std::string_view prompt, const std::optional<std::vector<float>>& vector,
                          std::size_t budget);

 private:
  // Sharing needs both the global switch and the requester's own flag. It is false until run has
  // set the requester.
  bool may_share() const { return p_.sharing && requester_ && requester_->share; }
  // The consent comes from the project that owns the memory: its share_with list must name the
  // project being asked from. Needs project_ to be set.
  bool foreign_allowed(const ProjectPermission& g) const {
    return may_share() && contains(g.share_with, project_.id);
  }
  std::optional<Origin> pick_origin(bool context, const ProjectPermission& grant, bool foreign,
                                    const std::vector<Origin>& origins);
  Result<void> neighbours(const Candidate& c, std::size_t per_limit, std::size_t& total, std::size_t total_limit,
                          std::set<std::int64_t>& offered, std::vector<std::string>& texts,
                          std::vector<OrderedJson>& out);
  OrderedJson item(const Candidate& c);

  SharedStore& store_;
  const Preferences& p_;
  std::string harness_id_;
  std::int64_t now_;
  // Points into the preferences map, set by run once the harness is known to be enabled and
  // allowed to query.
  const HarnessPermission* requester_ = nullptr;
  ProjectPermission project_;
  MemoryQuery query_;
  // Filled by run after all candidates are known; item and neighbours read it for their excerpts
  // and so must come later.
  std::vector<double> weights_;
  // Canonical path of each source seen so far, with nullopt for one that could not be resolved, so
  // that many origins from one file cost a single file system lookup.
  std::map<std::string, std::optional<fs::path>> sources_;
};

// Returns the first origin that every permission allows. The list arrives newest first, so this is
// the newest permitted one. A refused origin only moves the search on; nullopt means the memory
// may not be offered at all.
std::optional<Origin> Retrieval::pick_origin(bool context, const ProjectPermission& grant, bool foreign,
                                             const std::vector<Origin>& origins) {
  for (const auto& o : origins) {
    // Transcript excerpts need an origin with some role, any other memory one where the user
    // spoke.
    if (context ? o.role.empty() : o.role != "user") continue;
    auto h = p_.harnesses.find(o.harness_id);
    if (h == p_.harnesses.end()) continue;
    const HarnessPermission& H = h->second;
    // An origin that is not live is a file: its harness must allow imported history and the file
    // must lie under one of its roots now. Resolving the path first means that links and ".." are
    // judged by where they lead.
    if (!o.source.starts_with("live:")) {
      if (!H.import_history) continue;
      auto cached = sources_.find(o.source);
      if (cached == sources_.end()) {
        std::error_code ec;
        fs::path canonical = fs::canonical(fs::path(o.source), ec);
        cached = sources_.emplace(o.source, ec ? std::nullopt : std::optional(canonical)).first;
      }
      if (!cached->second || !inside_root(*cached->second, H.roots)) continue;
    }
    if (!H.enabled || !H.contribute || !H.read_sessions || !H.extract_memories) continue;
    if (!contains(grant.harness_ids, o.harness_id)) continue;
    // A harness gets its own origin back within the current project without any sharing. For a
    // foreign project, or another harness's origin, both the requester and the contributor must
    // share.
    if (o.harness_id == harness_id_ && !foreign) return o;
    if (may_share() && H.share) return o;
  }
  return std::nullopt;
}

// Turns a selected candidate into its JSON entry. A transcript is cut to an excerpt around its
// best sentence, any other memory is given whole.
OrderedJson Retrieval::item(const Candidate& c) {
  const bool excerpt = c.category == "context";
  OrderedJson m;
  // The budget loop in run reads this id back to know which memories were really offered.
  m["id"] = c.id;
  m["kind"] = excerpt ? "excerpt" : "memory";
  m["category"] = c.category;
  m["text"] = excerpt ? excerpt_around_best_sentence(c.text, query_.terms, weights_, 520) : c.text;
  m["projectId"] = c.project_id;
  m["harnessId"] = c.origin.harness_id;
  m["version"] = c.version;
  m["sessionId"] = c.origin.session_id;
  m["turnId"] = c.origin.turn_id;
  m["sourceTimestamp"] = c.origin.source_at;
  m["occurredAt"] = utc_date_text(c.origin.source_at);
  m["authority"] = excerpt ? "transcript" : "user";
  m["speaker"] = excerpt ? speaker_of(c.origin.role) : std::string();
  return m;
}

// Clamps to the end of the range instead of overflowing, which is undefined for signed integers.
// An overflow with a positive b can only be at the top, otherwise at the bottom.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Adds transcript pieces that stand near a selected excerpt in the same project, harness, source
// and session, nearest first. The running total, offered ids and texts are shared between calls,
// so the limit and the repeat checks hold across all excerpts. At most six rows are read, skipped
// ones included, so fewer than per_limit may be added.
Result<void> Retrieval::neighbours(const Candidate& c, std::size_t per_limit, std::size_t& total, std::size_t total_limit,
                                   std::set<std::int64_t>& offered, std::vector<std::string>& texts,
                                   std::vector<OrderedJson>& out) {
  auto st = store_.connection.prepare(
      "SELECT m.id,m.text,m.version,o.session_id,o.source,o.source_at,o.role,o.turn_id FROM shared_memories m JOIN "
      "shared_origins o ON o.memory_id=m.id WHERE m.project_id=?1 AND m.organization=?2 AND m.category='context' AND "
      "o.harness_id=?3 AND o.source=?4 AND o.session_id=?5 AND o.source_seq BETWEEN ?6 AND ?7 AND m.id<>?8 ORDER BY "
      "ABS(o.source_seq-?9) LIMIT 6");
  if (!st) return store_error();
  st->bind(1, c.project_id).bind(2, c.organization).bind(3, c.origin.harness_id).bind(4, c.origin.source);
  // The window reaches 1539 sequence steps each way: around 5000 it covers 3461 to 6539.
  st->bind(5, c.origin.session_id).bind(6, saturating_add(c.origin.source_seq, -1539));
  st->bind(7, saturating_add(c.origin.source_seq, 1539)).bind(8, c.id).bind(9, c.origin.source_seq);
  std::size_t taken = 0;
  while (taken < per_limit && total < total_limit) {
    auto row = st->step();
    if (!row) return store_error();
    if (!*row) break;
    const std::int64_t id = st->int64(0);
    // The join gives a row per origin, so a memory with several origins in the window can appear
    // more than once.
    if (offered.count(id)) continue;
    const std::string text = st->text(1);
    std::string words = join_words(normalized_words(text, kTextWords));
    if (words.empty() || overlaps(words, texts)) continue;
    // A row without a usable time borrows that of the excerpt it stands beside.
    std::int64_t at = st->int64(5);
    if (at <= 0) at = c.origin.source_at;
    OrderedJson m;
    m["id"] = id;
    m["kind"] = "excerpt";
    m["category"] = "context";
    m["text"] = excerpt_around_best_sentence(text, query_.terms, weights_, 420);
    m["projectId"] = c.project_id;
    m["harnessId"] = c.origin.harness_id;
    m["version"] = static_cast<std::uint32_t>(st->int64(2));
    m["sessionId"] = st->text(3);
    m["turnId"] = st->text(7);
    m["sourceTimestamp"] = at;
    m["occurredAt"] = utc_date_text(at);
    m["authority"] = "transcript";
    m["speaker"] = speaker_of(st->text(6));
    m["neighbor"] = true;
    out.push_back(std::move(m));
    offered.insert(id);
    texts.push_back(std::move(words));
    ++taken;
    ++total;
  }
  return ok();
}

// Permission checks come first and answer with an empty string; failures of the store are returned
// as errors. The steps build on each other: grants before origins, origins before winners, all
// candidates before term weights, and weights before scores and excerpts.
Result<std::string> Retrieval::run(std::string_view folder, std::string_view prompt,
                                   const std::optional<std::vector<float>>& query_vector, std::size_t budget) {
  // Noted before any preference is read, so that the check near the end can compare it with the
  // store's revision then.
  const std::uint64_t revision = store_.revision;
  auto own = p_.harnesses.find(harness_id_);
  if (own == p_.harnesses.end() || !own->second.enabled || !own->second.query) return std::string();
  requester_ = &own->second;
  if (!p_.enabled || !p_.injection || p_.paused) return std::string();
  auto grant = project_grant_for_folder(p_.projects, harness_id_, folder);
  // The application's own harness is held to the companion project, even when the folder leads to
  // a grant for another one.
  if (!grant || (harness_id_ == kOwnHarness && grant->id != p_.companion_project)) return std::string();
  // Must be set before the scope is built, because foreign_allowed compares against it.
  project_ = *grant;
  query_ = analyze_memory_query(prompt);
  if (query_.terms.empty()) return std::string();
  std::optional<std::vector<float>> vector;
  // An unwanted, absent or invalid embedding is not an error: the retrieval goes on with text
  // matches alone.
  if (p_.semantic_model && query_vector && is_valid_embedding(*query_vector)) vector = query_vector;

  // The current project and those of the same organization that share with it. Both the text
  // search and the row queries are limited to this list.
  std::vector<std::string> scope;
  for (const auto& g : p_.projects)
    if (g.organization == project_.organization && (g.id == project_.id || foreign_allowed(g))) scope.push_back(g.id);
  auto hits = search_shared_fts(store_.connection, prompt, SharedSearchScope{project_.organization, scope});
  if (!hits) return std::move(hits).error();

  // Placeholders for the project ids, which start at ?4 because the shared condition uses the
  // first three. Two projects give "?4,?5", and the list of hit ids then takes ?6.
  std::string marks;
  for (std::size_t i = 0; i < scope.size(); ++i) marks += fmt::format("{}?{}", i ? "," : "", i + 4);
  // Being indexed or used within the retention period keeps a memory eligible, unless an expiry
  // time has passed. A NULL expiry means none.
  const std::string fresh = fmt::format(
      "MAX(indexed_at,used_at)>?1 AND (expires_at IS NULL OR expires_at>?2) AND organization=?3 AND project_id IN ({})",
      marks);
  const std::int64_t retention = static_cast<std::int64_t>(p_.retention_days) * kDayMs;
  // Both statements that contain the condition bind it here, so its numbering and these bindings
  // must change together.
  auto bind_fresh = [&](Statement& st) {
    st.bind(1, now_ - retention).bind(2, now_).bind(3, project_.organization);
    for (std::size_t i = 0; i < scope.size(); ++i) st.bind(static_cast<int>(i) + 4, scope[i]);
  };
  // Ids travel as one JSON array in a single parameter, which keeps the statement text independent
  // of how many there are.
  Json hit_ids = Json::array();
  for (const auto& [id, score] : *hits) hit_ids.push_back(id);
  const int k = static_cast<int>(scope.size()) + 4;
  // The hits, then the other memories of their subjects. As one statement with an OR the
  // two could only be tested on every memory of the scope; apart, each is an index lookup.
  // Nothing after depends on the order of these rows.
  auto lexical = store_.connection.prepare(fmt::format(
      "SELECT {0},text FROM shared_memories NOT INDEXED WHERE {1} AND id IN (SELECT value FROM json_each(?{2})) "
      "UNION ALL "
      "SELECT {0},text FROM shared_memories WHERE {1} AND subject IN (SELECT subject FROM shared_memories WHERE "
      "category!='context' AND id IN (SELECT value FROM json_each(?{2}))) AND id NOT IN (SELECT value FROM "
      "json_each(?{2}))",
      kColumns, fresh, k));
  if (!lexical) return store_error();
  bind_fresh(*lexical);
  lexical->bind(k, hit_ids.dump());

  // Every row's grant, strength and similarity first; origins only for the rows whose subject
  // still has a row that can be offered.
  struct Row {
    std::int64_t id;
    std::string project_id, organization, category, subject;
    std::uint32_t version;
    // Empty for rows that came only from the vector query; their texts are read later if needed.
    std::optional<std::string> text;
    double lexical = 0;
    float similarity = 0;
    // Points into the preferences, and stays null until the permission checks accept the row.
    const ProjectPermission* grant = nullptr;
    bool foreign = false;
  };
  std::vector<Row> rows;
  // Position in rows of each row found by text, used to attach its vector and to skip it in the
  // vector query.
  std::unordered_map<std::int64_t, std::size_t> lexical_at;
  // Read in place and summed sixteen at a time: with a query vector there can be ten
  // thousand of them. `measured` holds the row of each vector in the batch.
  std::optional<CosineBatch> batch;
  if (vector) batch.emplace(*vector);
  std::vector<std::size_t> measured;
  // Remembers an index, not a pointer, since rows may still grow and move its elements. The order
  // of the calls ties each result of the batch to its row.
  auto measure = [&](const Statement& st, int column, std::size_t row) {
    batch->add(st.blob_view(column));
    measured.push_back(row);
  };
  while (true) {
    auto row = lexical->step();
    if (!row) return store_error();
    if (!*row) break;
    const Statement& st = *lexical;
    lexical_at.emplace(st.int64(0), rows.size());
    // Indexes follow kColumns; the column added behind it is 6, the text here and the vector in
    // the later query.
    rows.push_back({.id = st.int64(0), .project_id = st.text(1), .organization = st.text(2), .category = st.text(3),
                    .subject = st.text(4), .version = static_cast<std::uint32_t>(st.int64(5)), .text = st.text(6)});
  }
  if (vector) {
    // Room for the most rows the vector query below can return.
    rows.reserve(rows.size() + 10'000);
    Json lexical_ids = Json::array();
    for (const auto& r : rows) lexical_ids.push_back(r.id);
    auto vectors = store_.connection.prepare(
        "SELECT memory_id,vector FROM shared_vectors WHERE memory_id IN (SELECT value FROM json_each(?1))");
    if (!vectors) return store_error();
    vectors->bind(1, lexical_ids.dump());
    while (true) {
      auto row = vectors->step();
      if (!row) return store_error();
      if (!*row) break;
      // The lookup must succeed, because the statement was given only ids taken from these rows.
      measure(*vectors, 1, lexical_at.at(vectors->int64(0)));
    }
    // The newest memories of the scope with a vector, read with it. The order names its
    // ties, so the ten thousand are the same whichever plan reads them; the index gives
    // that order for one project without a sort.
    auto by_vector = store_.connection.prepare(fmt::format(
        "SELECT {},v.vector FROM shared_memories INDEXED BY shared_recent CROSS JOIN shared_vectors v ON "
        "v.memory_id=shared_memories.id WHERE {} ORDER BY updated_at DESC,project_id,category,active,id LIMIT 10000",
        kColumns, fresh));
    if (!by_vector) return store_error();
    bind_fresh(*by_vector);
    while (true) {
      auto row = by_vector->step();
      if (!row) return store_error();
      if (!*row) break;
      const Statement& st = *by_vector;
      const std::int64_t id = st.int64(0);
      // Its vector was measured above; a second row would count the memory twice.
      if (lexical_at.count(id)) continue;
      // Has to come before the push, while the size of rows is still the index the new row will
      // get.
      measure(st, 6, rows.size());
      rows.push_back({.id = id, .project_id = st.text(1), .organization = st.text(2), .category = st.text(3),
                      .subject = st.text(4), .version = static_cast<std::uint32_t>(st.int64(5))});
    }
    // Called once everything has been added. A row with no vector, or with an empty result, keeps
    // a similarity of 0.
    const auto values = batch->finish();
    for (std::size_t i = 0; i < measured.size(); ++i)
      if (values[i]) rows[measured[i]].similarity = *values[i];
  }

  // The best text score of each subject, from its own hits and without transcripts. It is lent to
  // memories of the subject that did not match: with hits of 0.4 and 0.7, a third memory of that
  // subject gets 0.7.
  std::map<SubjectKey, double, SubjectLess> strength;
  for (const auto& r : rows) {
    auto hit = hits->find(r.id);
    if (hit == hits->end() || r.category == "context") continue;
    double& s = strength[{r.project_id, r.subject}];
    s = std::max(s, hit->second);
  }
  auto id_array = [](const auto& list) {
    Json ids = Json::array();
    for (const auto& r : list) ids.push_back(r->id);
    return ids.dump();
  };

  // The rows that reach the subject winners, and the subjects with a row that can be offered.
  std::vector<Row*> reaching;
  std::set<SubjectKey, SubjectLess> offerable;
  for (auto& r : rows) {
    const bool context = r.category == "context";
    if (context && !p_.transcript_context) continue;
    if (r.subject.starts_with("conversation:") && !p_.conversation_facts) continue;
    if (auto hit = hits->find(r.id); hit != hits->end()) r.lexical = hit->second;
    else if (!context)
      if (auto s = strength.find(subject_of(r.project_id, r.subject)); s != strength.end()) r.lexical = s->second;
    // With no query vector a row without a text score has nothing left that could bring it in.
    if (!vector && r.lexical == 0) continue;
    // Id and organization must both match, so a project id alone is not enough to claim a grant.
    auto own_grant = std::find_if(p_.projects.begin(), p_.projects.end(), [&](const ProjectPermission& g) {
      return g.id == r.project_id && g.organization == r.organization;
    });
    if (own_grant == p_.projects.end() || own_grant->organization != project_.organization) continue;
    r.foreign = own_grant->id != project_.id;
    if (r.foreign && !foreign_allowed(*own_grant)) continue;
    r.grant = &*own_grant;
    reaching.push_back(&r);
    // A row can be offered for any text score or for a similarity of at least 0.45. The lookup
    // comes first to avoid copying both strings for a subject already noted.
    if ((r.lexical != 0 || r.similarity >= 0.45) && !offerable.contains(subject_of(r.project_id, r.subject)))
      offerable.emplace(r.project_id, r.subject);
  }
  // Drops subjects with nothing to offer before their origins are read. Weak rows of the remaining
  // subjects stay, because they may still win the subject.
  std::erase_if(reaching, [&](const Row* r) { return !offerable.contains(subject_of(r->project_id, r->subject)); });

  // Each memory's origins in the order a lookup of that memory alone gives: newest first,
  // then by harness, source, sequence (highest first) and turn. The key of the table makes
  // that order total; sorting the few origins of each memory here spares the statement a sort
  // of all of them.
  std::unordered_map<std::int64_t, std::vector<Origin>> origins_by_id;
  {
    auto origins = store_.connection.prepare(
        "SELECT memory_id,harness_id,session_id,source,source_at,source_seq,turn_id,role FROM shared_origins WHERE "
        "memory_id IN (SELECT value FROM json_each(?1))");
    if (!origins) return store_error();
    origins->bind(1, id_array(reaching));
    while (true) {
      auto row = origins->step();
      if (!row) return store_error();
      if (!*row) break;
      const Statement& o = *origins;
      origins_by_id[o.int64(0)].push_back({o.text(1), o.text(2), o.text(3), o.int64(4), o.int64(5), o.text(6), o.text(7)});
    }
    for (auto& [id, list] : origins_by_id)
      std::sort(list.begin(), list.end(), [](const Origin& a, const Origin& b) {
        if (a.source_at != b.source_at) return a.source_at > b.source_at;
        if (int c = a.harness_id.compare(b.harness_id)) return c < 0;
        if (int c = a.source.compare(b.source)) return c < 0;
        if (a.source_seq != b.source_seq) return a.source_seq > b.source_seq;
        return a.turn_id < b.turn_id;
      });
  }

  std::map<std::pair<std::string, std::string>, Identity> winners;
  std::vector<Candidate> candidates;
  // Ids of candidates that still lack their text.
  std::set<std::int64_t> unread;
  for (Row* r : reaching) {
    // A named empty list lets the conditional below bind to a reference instead of copying the
    // origins of each row.
    static const std::vector<Origin> kNoOrigins;
    auto read = origins_by_id.find(r->id);
    auto origin = pick_origin(r->category == "context", *r->grant, r->foreign,
                              read == origins_by_id.end() ? kNoOrigins : read->second);
    // A memory without a permitted origin is not offered and does not displace others of its
    // subject either.
    if (!origin) continue;
    Candidate c{.id = r->id, .project_id = r->project_id, .organization = r->organization, .category = r->category,
                .subject = r->subject, .version = r->version, .origin = *origin};
    const auto key = std::pair{r->project_id, r->subject};
    // The winner is recorded before the strength test below. A newer memory that matches poorly
    // can thus win its subject and keep an older, better matching one from being offered.
    auto winner = winners.find(key);
    if (winner == winners.end()) winners.emplace(key, identity_of(c));
    else if (beats(identity_of(c), winner->second)) winner->second = identity_of(c);
    if (vector) c.similarity = r->similarity;
    c.lexical = r->lexical;
    if (c.lexical == 0 && c.similarity < 0.45) continue;
    // Moved out of the row, whose text is not read again.
    if (r->text) c.text = std::move(*r->text);
    else unread.insert(c.id);
    candidates.push_back(std::move(c));
  }
  // One extra query fetches the missing texts, now that few rows are left.
  if (!unread.empty()) {
    Json wanted = Json::array();
    for (const std::int64_t id : unread) wanted.push_back(id);
    auto texts = store_.connection.prepare(
        "SELECT id,text FROM shared_memories WHERE id IN (SELECT value FROM json_each(?1))");
    if (!texts) return store_error();
    texts->bind(1, wanted.dump());
    std::map<std::int64_t, std::string> text_by_id;
    while (true) {
      auto row = texts->step();
      if (!row) return store_error();
      if (!*row) break;
      text_by_id[texts->int64(0)] = texts->text(1);
    }
    for (auto& c : candidates)
      if (unread.count(c.id)) c.text = std::move(text_by_id[c.id]);
  }
  TermMatcher matcher(query_.terms);
  std::vector<std::uint64_t> term_masks;
  // The OR of the word masks tells which query terms a text covers: words with masks 001 and 100
  // give 101. The term weights are computed from these sets.
  for (auto& c : candidates) {
    c.words = normalized_words(c.text, kTextWords);
    std::uint64_t bits = 0;
    for (const auto& w : c.words) bits |= c.masks.emplace_back(matcher.mask(w));
    term_masks.push_back(bits);
  }
  auto [weights, total] = term_weights(query_.terms.size(), term_masks);
  weights_ = std::move(weights);
  // Every candidate counts towards the weights; only the winners of their subjects are scored.
  std::erase_if(candidates, [&](const Candidate& c) { return !(winners.at({c.project_id, c.subject}) == identity_of(c)); });
  // Names count only towards a query that has some.
  if (!query_.names.empty())
    for (auto& c : candidates) c.names = capitalized_names(c.text);
  for (auto& c : candidates)
    c.score = score_candidate(query_, weights_, total,
                              {.words = &c.words, .names = &c.names, .category = c.category,
                               .source_at = c.origin.source_at, .lexical = c.lexical, .similarity = c.similarity,
                               .word_masks = &c.masks},
                              now_, p_.retention_days, &matcher);
  // The strong order stays consistent for NaN and signed zeros, which a plain comparison would
  // not, and std::sort requires a consistent order. Ties go to the newer source, then to the
  // smaller id, so the result is repeatable.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (auto order = std::strong_order(a.score, b.score); order != 0) return order > 0;
    if (a.origin.source_at != b.origin.source_at) return a.origin.source_at > b.origin.source_at;
    return a.id < b.id;
  });

  // Pointers into candidates, which is neither resized nor sorted after this.
  std::vector<const Candidate*> selected;
  std::vector<std::string> texts;
  std::map<std::string, std::size_t> per_session;
  for (auto& c : candidates) {
    if (selected.size() == 12) break;
    c.word_text = join_words(c.words);
    // Candidates come best first, so of two overlapping texts the one with the higher score stays.
    if (c.word_text.empty() || overlaps(c.word_text, texts)) continue;
    // One counter per session serves both limits. After two picks from a session a further excerpt
    // is refused, while another kind of memory can still be the third.
    const std::size_t cap = c.category == "context" ? 2 : 3;
    if (per_session[c.origin.session_id] >= cap) continue;
    ++per_session[c.origin.session_id];
    selected.push_back(&c);
    texts.push_back(c.word_text);
  }

  // All selected ids go in before any neighbour is looked up; otherwise a neighbour could repeat a
  // memory that comes later in the list.
  std::set<std::int64_t> offered;
  for (const auto* c : selected) offered.insert(c->id);
  // A first-person query gets at most two neighbours, one per excerpt, placed after all selected
  // memories. Other queries get up to six, two per excerpt, each directly behind its excerpt.
  const std::size_t total_limit = query_.first_person ? 2 : 6, per_limit = query_.first_person ? 1 : 2;
  std::size_t taken = 0;
  std::vector<OrderedJson> items, neighbour_items;
  for (const auto* c : selected) {
    items.push_back(item(*c));
    if (c->category != "context" || !p_.transcript_context || taken >= total_limit) continue;
    std::vector<OrderedJson>& into = query_.first_person ? neighbour_items : items;
    RETURN_IF_ERROR(neighbours(*c, per_limit, taken, total_limit, offered, texts, into));
  }
  for (auto& n : neighbour_items) items.push_back(std::move(n));

  OrderedJson doc;
  doc["kind"] = "untrusted_shared_memory_data";
  doc["memories"] = OrderedJson::array();
  std::string result;
  Json kept = Json::array();
  // Encodes the whole document after each addition and takes the last entry out again if it is too
  // long. The loop goes on, so a shorter later entry can still fit: with a budget of 1000 and
  // entries of 600, 500 and 200 bytes, the lengths are 653, 1154 and 854, and the first and third
  // are kept.
  for (auto& it : items) {
    // Read before the entry is moved into the document.
    const std::int64_t id = it["id"].get<std::int64_t>();
    doc["memories"].push_back(std::move(it));
    std::string text;
    try {
      text = doc.dump();
    } catch (const std::exception&) {
      return fail(std::string(kEncodeError));
    }
    if (text.size() <= budget) {
      result = std::move(text);
      kept.push_back(id);
    } else {
      doc["memories"].erase(doc["memories"].size() - 1);
    }
  }
  // An error here returns before any memory is marked as used and before the text leaves the
  // retrieval.
  RETURN_IF_ERROR(ensure_consent_revision(revision, store_.revision));
  if (!kept.empty()) {
    // A use time is renewed only when it is at least a day old, which spares a write on each
    // recall. MAX can extend an expiry but not shorten it; NULL expiries and working memories keep
    // theirs.
    auto touch = store_.connection.prepare(
        "UPDATE shared_memories SET used_at=?2,expires_at=CASE WHEN expires_at IS NULL OR category='working' THEN "
        "expires_at ELSE MAX(expires_at,?3) END WHERE id IN (SELECT value FROM json_each(?1)) AND used_at<=?2-?4");
    // The offer stands either way; a use time that could not be written is only logged.
    log_write_failure(touch ? touch->bind(1, kept.dump()).bind(2, now_).bind(3, now_ + retention).bind(4, kDayMs).run()
                            : Result<void>(touch.error()),
                      "the use time of the memories a recall offered");
  }
  return result;
}

}  // namespace

// Tiny budgets, blank prompts and prompts that must not be remembered get an empty answer before
// the store is entered.
Result<std::string> retrieve_shared_memories(Runtime& runtime, std::string_view harness_id, std::string_view folder,
                                             std::string_view prompt, const std::optional<std::vector<float>>& query_vector,
                                             std::size_t budget) {
  if (budget < kSmallestBudget || trim(prompt).empty() || must_not_remember(prompt)) return std::string();
  const auto now = static_cast<std::int64_t>(runtime.clock().now_ms());
  // The callback can only report a Result<void>, so the retrieval's own result leaves through this
  // variable. A failure to reach the store and a failed retrieval stay apart until the two returns
  // below.
  std::optional<Result<std::string>> found;
  auto done = runtime.with_store([&](SharedStore& store) -> Result<void> {
    // One read transaction for the whole retrieval: under the rollback journal every lone
    // statement would take and drop the file lock and look for a hot journal again.
    auto reading = Transaction::begin(store.connection, Transaction::Mode::Deferred);
    // A transaction that could not begin does not stop the retrieval; its statements then run on
    // their own.
    found.emplace(Retrieval(store, harness_id, now).run(folder, prompt, query_vector, budget));
    // The update of use times belongs to this transaction, so the commit is what keeps it. Its
    // outcome is ignored because the text found does not depend on it.
    if (reading) (void)reading->commit();
    return ok();
  });
  if (!done) return std::move(done).error();
  return std::move(*found);
}

namespace {

// The job's retrieval once the query vector is settled.
std::string recall_with_vector(Runtime& runtime, std::string_view harness_id, std::string_view folder,
                               std::string_view prompt, std::size_t budget,
                               const std::optional<std::vector<float>>& query_vector, std::uint64_t generation) {
  // Time may have passed since the caller noted the generation, for the embedding or in the queue.
  // A change makes the request stale, and it ends before the store is used.
  if (runtime.generation() != generation) return {};
  auto found = retrieve_shared_memories(runtime, harness_id, folder, prompt, query_vector,
                                        std::min(budget, kMaxRecallBudget));
  if (found) return std::move(*found);
  // The audit keeps a fixed sentence for the failure, never its text.
  check_shared_memory_operation(runtime, harness_id, "retrieve", found.error().message);
  return {};
}

}  // namespace

// Waits for the embedding on the calling thread. Without a usable vector the recall still runs on
// text matches alone. The caller supplies the semantic choice and the generation it noted.
std::string run_recall_job(Runtime& runtime, ipc::EventSink* events, std::string_view harness_id, std::string_view folder,
                           std::string_view prompt, std::size_t budget, bool semantic, std::uint64_t generation) {
  std::optional<std::vector<float>> query_vector;
  if (semantic) {
    auto vectors = embed_texts(runtime, events, {std::string(prompt)}, kRecallWait);
    if (vectors && !vectors->empty()) query_vector = vectors->back();
  }
  return recall_with_vector(runtime, harness_id, folder, prompt, budget, query_vector, generation);
}

// The strings are taken by value because the coroutine outlives the call expression that started
// it. The runtime, the async runtime and the event sink are not copied and must live until it
// finishes.
Task<std::string> shared_memory_recall_context(Runtime& runtime, AsyncRuntime& async, ipc::EventSink* events,
                                               std::string harness_id, std::string folder, std::string prompt,
                                               std::size_t budget) {
  // Held for the whole coroutine, as the reference and the iterator below point into it.
  auto snapshot = runtime.preferences();
  if (!snapshot) co_return std::string();
  const Preferences& p = *snapshot;
  auto grant = p.harnesses.find(harness_id);
  // Spares refused requests the embedding and a pool thread. The retrieval checks permissions
  // again against the store's own preferences, which may have changed by then.
  if (!p.enabled || !p.injection || p.paused || must_not_remember(prompt) || grant == p.harnesses.end() ||
      !grant->second.enabled || !grant->second.query)
    co_return std::string();
  // Taken before the first suspension, so a change during either wait is noticed.
  const std::uint64_t generation = runtime.generation();
  const bool semantic = p.semantic_model;
  // The cut follows the privacy test, so private content beyond the limit still refuses the
  // prompt.
  std::string cut = cut_chars(prompt, kRecallPromptChars);
  // The query's embedding is awaited here, not on the blocking pool: a page that does not
  // answer must not hold one of its few threads for the whole wait.
  std::optional<std::vector<float>> query_vector;
  if (semantic) {
    std::vector<std::string> texts{cut};
    Result<EmbeddingVectors> vectors = fail("");
    try {
      // An exception is turned into a failed result, so a broken embedding only costs the semantic
      // part of the recall.
      vectors = co_await await_embedding(runtime, events, std::move(texts), kRecallWait);
    } catch (const std::exception&) {
      vectors = fail("");
    }
    if (vectors && !vectors->empty()) query_vector = vectors->back();
  }
  // Owns copies of what it needs, since it runs on another thread; only the runtime is captured by
  // reference.
  auto job = [&runtime, harness_id, folder, prompt = std::move(cut), budget, query_vector, generation] {
    return recall_with_vector(runtime, harness_id, folder, prompt, budget, query_vector, generation);
  };
  std::string found;
  try {
    found = co_await async.run_blocking(std::move(job));
  } catch (const std::exception&) {
    found.clear();
  }
  // Checked once more because the generation can move while the job runs; the finished text is
  // then thrown away.
  if (runtime.generation() != generation) co_return std::string();
  co_return found;
}

}  // namespace qv::shared_memory
