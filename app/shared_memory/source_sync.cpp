#include "app/shared_memory/source_sync.h"


#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "app/core/utf8.h"
#include "app/shared_memory/extraction.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/policy.h"
#include "app/shared_memory/vectors.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kSeqBlock = 513;
constexpr std::size_t kEmbedChunk = 32;
// Candidates written in one turn of the store lock: a large import writes in batches, each in
// a transaction of its own, and whoever waits for the lock gets it between two of them.
constexpr std::size_t kWriteBatch = 128;
// Turn ?3 and its excerpts "?3#ctx…". The range first, every such id lying in it, lets the
// index find them instead of reading every origin of the source for each turn.
constexpr std::string_view kTurnOrExcerpts =
    "turn_id>=?3 AND turn_id<?3 || '#cty' AND (turn_id=?3 OR instr(turn_id,?3 || '#ctx')=1)";

std::int64_t source_time_ms(std::int64_t timestamp) {
  if (timestamp <= 0) return 0;
  return timestamp >= 100'000'000'000 ? timestamp : timestamp * 1'000;
}

std::string turn_fingerprint(std::string_view role, std::string_view text) {
  std::string joined(role);
  joined += '\0';
  joined += text;
  return sha256_hex(joined);
}

struct Candidate {
  std::string turn_id;
  std::string fingerprint;
  std::int64_t source_at = 0;
  std::int64_t seq = 0;
  MemoryItem item;
  std::optional<Vector> vector;
};

struct KnownTurn {
  std::string fingerprint;
  std::int64_t seq = 0;
};

// ---- the upsert's candidate lists, read once per transaction and kept current ----
//
// A statement is compared with the first stored candidate, in the order of the candidate
// query, that it matches. Walking the whole list for each of thousands of statements made a
// large sync quadratic; the lists are indexed instead by what a match needs (the normalized
// text, or for a structure match the subject or the marker and name sets), and the first in
// order among the few that can match is the one the walk would have found.

// What a structure match reads of a text, worked out once per stored candidate.
struct Structure {
  std::optional<std::string> tail;
  std::vector<std::string> words;
  std::set<std::string> names;
  std::string bucket;  // what must be equal for a match, below
};

// The marker and name sets; without names only equal words can match, so the words too.
std::string structure_bucket(const std::vector<std::string>& words, const std::set<std::string>& names) {
  std::string key;
  for (const auto& m : marker_words(words)) key += m + '\x1f';
  key += '\x1e';
  for (const auto& n : names) key += n + '\x1f';
  if (names.empty()) {
    key += '\x1e';
    for (const auto& w : words) key += w + '\x1f';
  }
  return key;
}

Structure structure_of(std::string_view text) {
  Structure out;
  if (auto split = split_assertion(text)) out.tail = split->second;
  out.words = canonical_words(text);
  out.names = distinctive_names(text);
  out.bucket = structure_bucket(out.words, out.names);
  return out;
}

struct StoredCandidate {
  std::int64_t id = 0;
  std::string text;
  std::string normalized;
  std::string subject;
  std::int64_t source_at = 0;
  bool active = false;
  bool usable_vector = false;  // a stored vector the cosine accepts
  std::array<float, kVectorDimensions> vector{};
  std::optional<Structure> structure;  // on first need
};

// Earlier in the candidate query's order: active first, then newer, then the higher id.
bool earlier(const StoredCandidate& a, const StoredCandidate& b) {
  if (a.active != b.active) return a.active;
  if (a.source_at != b.source_at) return a.source_at > b.source_at;
  return a.id > b.id;
}

void set_vector(StoredCandidate& c, std::span<const std::uint8_t> blob) {
  c.usable_vector = usable_blob_vector(blob, c.vector);
}

struct CandidateList {
  std::vector<StoredCandidate> rows;
  std::unordered_map<std::int64_t, std::size_t> by_id;
  std::unordered_map<std::string, std::vector<std::size_t>> by_normalized, by_subject, by_structure;
  bool structures_indexed = false;

  const Structure& structure(std::size_t i) {
    auto& row = rows[i];
    if (!row.structure) row.structure = structure_of(row.text);
    return *row.structure;
  }
  void index_structures() {
    if (structures_indexed) return;
    for (std::size_t i = 0; i < rows.size(); ++i) by_structure[structure(i).bucket].push_back(i);
    structures_indexed = true;
  }
  void add(StoredCandidate row) {
    const std::size_t i = rows.size();
    rows.push_back(std::move(row));
    by_id[rows[i].id] = i;
    by_normalized[rows[i].normalized].push_back(i);
    by_subject[rows[i].subject].push_back(i);
    if (structures_indexed) by_structure[structure(i).bucket].push_back(i);
  }
  StoredCandidate* find(std::int64_t id) {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : &rows[it->second];
  }
};

using ScopeKey = std::tuple<std::string, std::string, std::string>;  // project, organization, category

class CandidateCache {
 public:
  CandidateCache(Db& db, std::int64_t now) : db_(&db), now_(now) {}
  // The connection of the next turn of the lock; the lists stay.
  void use(Db& db) { db_ = &db; }

  Result<CandidateList*> list(const ScopeKey& key) {
    auto it = lists_.find(key);
    if (it != lists_.end()) return &it->second;
    auto st = db_->cached(
        "SELECT m.id,m.text,m.subject,m.source_at,m.active,v.vector FROM shared_memories m LEFT JOIN shared_vectors v "
        "ON v.memory_id=m.id WHERE m.project_id=?1 AND m.organization=?2 AND m.category=?3 AND (m.expires_at IS NULL "
        "OR m.expires_at>?4) ORDER BY m.active DESC,m.source_at DESC,m.id DESC");
    if (!st) return store_error();
    (*st)->bind_all(std::get<0>(key), std::get<1>(key), std::get<2>(key), now_);
    CandidateList list;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return store_error();
      if (!*row) break;
      StoredCandidate c;
      c.id = (*st)->int64(0);
      c.text = (*st)->text(1);
      c.normalized = normalized_form(c.text);
      c.subject = (*st)->text(2);
      c.source_at = (*st)->int64(3);
      c.active = (*st)->int64(4) != 0;
      if (!(*st)->is_null(5)) {
        set_vector(c, (*st)->blob_view(5));
      }
      list.add(std::move(c));
    }
    return &lists_.emplace(key, std::move(list)).first->second;
  }

  // A list read beforehand, while the store stood as it stands now.
  void adopt(const ScopeKey& key, CandidateList list) { lists_.insert_or_assign(key, std::move(list)); }

  // After a rechain: the subject's rows take the active flags it wrote.
  void refresh_subject(const std::string& project, const std::string& organization,
                       const std::vector<std::pair<std::int64_t, bool>>& active) {
    for (auto& [key, list] : lists_) {
      if (std::get<0>(key) != project || std::get<1>(key) != organization) continue;
      for (const auto& [id, flag] : active)
        if (auto* r = list.find(id)) r->active = flag;
    }
  }

 private:
  Db* db_;
  std::int64_t now_;
  std::map<ScopeKey, CandidateList> lists_;
};

// ---- the candidate lists read before the write ----
//
// Reading a scope's candidates and working out their normalized texts and structures takes
// longer than everything else a small sync writes. So the lists are read beforehand in short
// turns of the lock, and prepared without it; the write adopts them only when the store has
// not changed since the first read, and reads them itself otherwise.

// Changes to the store: this connection's own writes, and commits of any other connection.
struct StoreStamp {
  std::int64_t own_changes = 0;
  std::int64_t data_version = 0;
  bool operator==(const StoreStamp&) const = default;
};

Result<StoreStamp> store_stamp(Db& db) {
  auto st = db.cached("PRAGMA data_version");
  if (!st) return store_error();
  auto row = (*st)->step();
  if (!row || !*row) return store_error();
  StoreStamp stamp{db.total_changes(), (*st)->int64(0)};
  (*st)->reset();
  return stamp;
}

constexpr std::int64_t kPreloadRows = 256;

struct Preloaded {
  StoreStamp stamp;
  std::map<ScopeKey, CandidateList> lists;
};

struct RawCandidate {
  std::int64_t id = 0;
  std::string text, subject;
  std::int64_t source_at = 0;
  bool active = false;
  std::optional<std::vector<std::uint8_t>> vector;
};

// None when the store changed between two reads; the write then reads the lists itself.
Result<std::optional<Preloaded>> preload_candidates(Runtime& runtime, std::uint64_t expected,
                                                    const std::set<ScopeKey>& keys, std::int64_t now, bool structures) {
  Preloaded out;
  bool first = true;
  for (const auto& key : keys) {
    std::vector<StoredCandidate> rows;
    std::optional<std::pair<bool, std::int64_t>> last;  // (active, id) of the last row read
    bool done = false, changed = false;
    while (!done && !changed) {
      std::vector<RawCandidate> raw;
      RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
        RETURN_IF_ERROR(ensure_consent_revision(expected, store.revision));
        Db& db = store.connection;
        ASSIGN_OR_RETURN(StoreStamp stamp, store_stamp(db));
        if (first) out.stamp = stamp, first = false;
        if (!(stamp == out.stamp)) {
          changed = true;
          return ok();
        }
        // In the order of the index, a page after the last row read.
        auto st = db.cached(
            "SELECT m.id,m.text,m.subject,m.source_at,m.active,v.vector FROM shared_memories m LEFT JOIN shared_vectors "
            "v ON v.memory_id=m.id WHERE m.project_id=?1 AND m.organization=?2 AND m.category=?3 AND (m.expires_at IS "
            "NULL OR m.expires_at>?4) AND (m.active,m.id)>(?5,?6) ORDER BY m.active,m.id LIMIT ?7");
        if (!st) return store_error();
        const std::int64_t active = last ? std::int64_t{last->first} : -1;
        const std::int64_t id = last ? last->second : 0;
        (*st)->bind_all(std::get<0>(key), std::get<1>(key), std::get<2>(key), now, active, id, kPreloadRows);
        std::int64_t read = 0;
        for (;; ++read) {
          auto row = (*st)->step();
          if (!row) return store_error();
          if (!*row) break;
          RawCandidate c{.id = (*st)->int64(0), .text = (*st)->text(1), .subject = (*st)->text(2),
                         .source_at = (*st)->int64(3), .active = (*st)->int64(4) != 0, .vector = std::nullopt};
          if (!(*st)->is_null(5)) c.vector = (*st)->blob(5);
          raw.push_back(std::move(c));
        }
        done = read < kPreloadRows;
        return ok();
      }));
      // Worked out between two turns of the lock, which a waiting caller takes meanwhile.
      if (!raw.empty()) last.emplace(raw.back().active, raw.back().id);
      for (auto& r : raw) {
        StoredCandidate c;
        c.id = r.id;
        c.text = std::move(r.text);
        c.normalized = normalized_form(c.text);
        c.subject = std::move(r.subject);
        c.source_at = r.source_at;
        c.active = r.active;
        if (r.vector) set_vector(c, *r.vector);
        rows.push_back(std::move(c));
      }
    }
    if (changed) return std::optional<Preloaded>();
    std::sort(rows.begin(), rows.end(), earlier);
    CandidateList list;
    for (auto& c : rows) list.add(std::move(c));
    if (structures) list.index_structures();
    out.lists.emplace(key, std::move(list));
  }
  return std::optional<Preloaded>(std::move(out));
}

struct UpsertContext {
  Db& db;
  const ProjectPermission& grant;
  const SourceRevision& revision;
  std::int64_t now;
  std::uint32_t retention_days;
  CandidateCache& cache;
  std::set<std::int64_t>& touched;
  // Context excerpts of the grant by exact text: the first id the lookup by text gives.
  std::optional<std::unordered_map<std::string, std::int64_t>> context_ids;
};

// The verb and the filtered words after it, for statements that name a stored thing.
std::optional<std::pair<std::string, std::vector<std::string>>> verb_tail(const std::vector<std::string>& words,
                                                                        const std::set<std::string>& names) {
  static constexpr std::string_view kVerbs[] = {"store", "run", "prefer", "uses", "usa"};
  auto verb = std::find_if(words.begin(), words.end(), [](const std::string& w) {
    return std::find(std::begin(kVerbs), std::end(kVerbs), w) != std::end(kVerbs);
  });
  if (verb == words.end()) return std::nullopt;
  return std::make_pair(*verb, filter_subject_words(std::vector<std::string>(verb + 1, words.end()), names));
}

bool structure_matches(const MemoryItem& item, const Structure& a, const StoredCandidate& c, const Structure& b) {
  if (a.tail) return c.subject == item.subject && b.tail && *b.tail == *a.tail;
  if (a.bucket != b.bucket) return false;
  if (a.words == b.words && !a.words.empty()) return true;
  if (a.names.empty()) return false;
  if (key_before_verb(a.words, a.names) != key_before_verb(b.words, b.names)) return false;
  auto x = verb_tail(a.words, a.names), y = verb_tail(b.words, b.names);
  return x && y && x->first == y->first && x->second == y->second && !x->second.empty();
}

Result<void> write_origin(UpsertContext& ctx, std::int64_t memory_id, const Candidate& c) {
  auto st = ctx.db.cached(
      "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision,source_at,"
      "source_seq,role) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(memory_id,harness_id,source,turn_id) DO "
      "UPDATE SET fingerprint=excluded.fingerprint,revision=excluded.revision,source_at=excluded.source_at,"
      "source_seq=excluded.source_seq,role=excluded.role");
  if (!st) return store_error();
  (*st)->bind_all(memory_id, ctx.revision.harness_id, ctx.revision.source, ctx.revision.session, c.turn_id,
                  c.fingerprint, ctx.revision.revision, c.source_at, c.seq, c.item.role);
  if (!(*st)->run()) return store_error();
  ctx.touched.insert(memory_id);
  return ok();
}

Result<std::int64_t> insert_memory(UpsertContext& ctx, const Candidate& c, std::int64_t expires, bool active) {
  auto st = ctx.db.cached(
      active ? "INSERT INTO shared_memories(harness_id,project_id,organization,session_id,source,category,text,subject,"
               "created_at,updated_at,expires_at,version,supersedes,active,source_at,indexed_at) VALUES(?1,?2,?3,?4,?5,"
               "?6,?7,?8,?9,?9,?10,1,NULL,1,?11,?12)"
             : "INSERT INTO shared_memories(harness_id,project_id,organization,session_id,source,category,text,subject,"
               "created_at,updated_at,expires_at,version,supersedes,active,source_at,indexed_at) VALUES(?1,?2,?3,?4,?5,"
               "?6,?7,?8,?9,?9,?10,1,NULL,0,?11,?12)");
  if (!st) return store_error();
  (*st)->bind_all(ctx.revision.harness_id, ctx.grant.id, ctx.grant.organization, ctx.revision.session,
                  ctx.revision.source, c.item.category, c.item.text, c.item.subject, c.source_at, expires, c.source_at,
                  ctx.now);
  if (!(*st)->run()) return store_error();
  return ctx.db.last_insert_rowid();
}

Result<void> upsert_shared_memory(UpsertContext& ctx, const Candidate& c) {
  const std::int64_t retention = static_cast<std::int64_t>(ctx.retention_days) * kDayMs;
  {
    auto same = ctx.db.cached(
        "SELECT m.id FROM shared_memories m JOIN shared_origins o ON o.memory_id=m.id WHERE m.project_id=?1 AND "
        "m.organization=?2 AND m.category=?3 AND m.text=?4 AND o.harness_id=?5 AND o.source=?6 AND o.turn_id=?7 AND "
        "o.fingerprint=?8 LIMIT 1");
    if (!same) return store_error();
    (*same)->bind_all(ctx.grant.id, ctx.grant.organization, c.item.category, c.item.text, ctx.revision.harness_id,
                      ctx.revision.source, c.turn_id, c.fingerprint);
    auto row = (*same)->step();
    if (!row) return store_error();
    if (*row) {
      const std::int64_t id = (*same)->int64(0);
      (*same)->reset();
      auto update = ctx.db.cached(
          "UPDATE shared_origins SET revision=?5,source_at=?6,source_seq=?7,role=?8 WHERE memory_id=?1 AND "
          "harness_id=?2 AND source=?3 AND turn_id=?4");
      if (!update) return store_error();
      (*update)->bind_all(id, ctx.revision.harness_id, ctx.revision.source, c.turn_id, ctx.revision.revision,
                          c.source_at, c.seq, c.item.role);
      if (!(*update)->run()) return store_error();
      ctx.touched.insert(id);
      return ok();
    }
  }

  if (c.item.category == "context") {
    const std::int64_t expires = ctx.now + retention;
    if (!ctx.context_ids) {
      // The excerpts of the grant, read once: a lookup by text for each of them walked them all.
      // The lookup's order (active, then id) decides which of two equal texts it finds.
      auto all = ctx.db.cached(
          "SELECT id,text FROM shared_memories WHERE project_id=?1 AND organization=?2 AND category='context' ORDER BY "
          "active,id");
      if (!all) return store_error();
      (*all)->bind_all(ctx.grant.id, ctx.grant.organization);
      ctx.context_ids.emplace();
      for (;;) {
        auto row = (*all)->step();
        if (!row) return store_error();
        if (!*row) break;
        ctx.context_ids->emplace((*all)->text(1), (*all)->int64(0));
      }
    }
    std::int64_t id = 0;
    if (auto found = ctx.context_ids->find(c.item.text); found != ctx.context_ids->end()) {
      id = found->second;
      auto update = ctx.db.cached(
          "UPDATE shared_memories SET source_at=MAX(source_at,?2),updated_at=MAX(source_at,?2),indexed_at=?3,"
          "expires_at=MAX(expires_at,?4) WHERE id=?1");
      if (!update) return store_error();
      (*update)->bind_all(id, c.source_at, ctx.now, expires);
      if (!(*update)->run()) return store_error();
    } else {
      ASSIGN_OR_RETURN(id, insert_memory(ctx, c, expires, true));
      ctx.context_ids->emplace(c.item.text, id);
    }
    return write_origin(ctx, id, c);
  }

  const ScopeKey key{ctx.grant.id, ctx.grant.organization, c.item.category};
  ASSIGN_OR_RETURN(CandidateList* list, ctx.cache.list(key));
  const std::string normalized = normalized_form(c.item.text);
  const Structure item_structure = structure_of(c.item.text);
  std::int64_t newest = 0;
  if (auto same = list->by_subject.find(c.item.subject); same != list->by_subject.end())
    for (std::size_t i : same->second) newest = std::max(newest, list->rows[i].source_at);
  // Only these can match: the same normalized text, or, with a vector, a structure match,
  // which needs the same subject (an assertion) or the same marker and name sets.
  std::vector<std::size_t> possible;
  if (auto same = list->by_normalized.find(normalized); same != list->by_normalized.end()) possible = same->second;
  if (c.vector) {
    const std::unordered_map<std::string, std::vector<std::size_t>>* index = &list->by_subject;
    std::string bucket = c.item.subject;
    if (!item_structure.tail) {
      list->index_structures();
      index = &list->by_structure;
      bucket = item_structure.bucket;
    }
    if (auto same = index->find(bucket); same != index->end())
      possible.insert(possible.end(), same->second.begin(), same->second.end());
  }
  StoredCandidate* match = nullptr;
  for (std::size_t i : possible) {
    StoredCandidate& r = list->rows[i];
    if (match != nullptr && !earlier(r, *match)) continue;
    if (!r.active && newest < c.source_at) continue;
    bool matches = r.normalized == normalized;
    if (!matches && c.vector && r.usable_vector && vector_dot(*c.vector, r.vector) >= 0.75f)
      matches = structure_matches(c.item, item_structure, r, list->structure(i));
    if (matches) match = &r;
  }
  const std::int64_t expires =
      c.item.short_lived ? c.source_at + std::min<std::int64_t>(ctx.retention_days, 7) * kDayMs : ctx.now + retention;
  std::int64_t id = 0;
  std::string subject;
  if (match == nullptr) {
    ASSIGN_OR_RETURN(id, insert_memory(ctx, c, expires, false));
    subject = c.item.subject;
    if (expires > ctx.now) {
      StoredCandidate added;
      added.id = id;
      added.text = c.item.text;
      added.normalized = normalized;
      added.subject = subject;
      added.source_at = c.source_at;
      added.structure = item_structure;
      if (c.vector) set_vector(added, vector_blob(*c.vector));
      list->add(std::move(added));
    }
  } else {
    id = match->id;
    subject = match->subject;
    auto update = ctx.db.cached(
        "UPDATE shared_memories SET source_at=MAX(source_at,?2),updated_at=MAX(source_at,?2),created_at=CASE WHEN ?2>0 "
        "THEN CASE WHEN created_at>0 THEN MIN(created_at,?2) ELSE ?2 END ELSE created_at END,indexed_at=?3,"
        "expires_at=MAX(expires_at,?4) WHERE id=?1");
    if (!update) return store_error();
    (*update)->bind_all(id, c.source_at, ctx.now, expires);
    if (!(*update)->run()) return store_error();
    match->source_at = std::max(match->source_at, c.source_at);
    if (c.vector) set_vector(*match, vector_blob(*c.vector));
  }
  RETURN_IF_ERROR(write_origin(ctx, id, c));
  if (c.vector) {
    auto st = ctx.db.cached(
        "INSERT INTO shared_vectors(memory_id,vector) VALUES(?1,?2) ON CONFLICT(memory_id) DO UPDATE SET "
        "vector=excluded.vector");
    if (!st) return store_error();
    (*st)->bind_all(id, vector_blob(*c.vector));
    if (!(*st)->run()) return store_error();
  }
  std::vector<std::pair<std::int64_t, bool>> chain;
  if (!rechain_subject(ctx.db, ctx.grant.id, ctx.grant.organization, subject, &chain)) return store_error();
  ctx.cache.refresh_subject(ctx.grant.id, ctx.grant.organization, chain);
  return ok();
}

// ---- bookkeeping reads ----

struct Bookkeeping {
  std::map<std::string, KnownTurn> known;
  std::set<std::string> user_origins, all_origins;
  std::map<std::string, std::set<std::string>> suppressed;
};

Result<std::set<std::string>> origin_bases(Db& db, const SourceRevision& r, bool user_only) {
  auto st = db.cached(
      user_only ? "SELECT DISTINCT CASE WHEN instr(turn_id,'#ctx')>0 THEN substr(turn_id,1,instr(turn_id,'#ctx')-1) "
                  "ELSE turn_id END FROM shared_origins WHERE harness_id=?1 AND source=?2 AND role='user'"
                : "SELECT DISTINCT CASE WHEN instr(turn_id,'#ctx')>0 THEN substr(turn_id,1,instr(turn_id,'#ctx')-1) "
                  "ELSE turn_id END FROM shared_origins WHERE harness_id=?1 AND source=?2");
  if (!st) return store_error();
  (*st)->bind_all(r.harness_id, r.source);
  std::set<std::string> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return store_error();
    if (!*row) break;
    out.insert((*st)->text(0));
  }
  return out;
}

Result<Bookkeeping> read_bookkeeping(Db& db, const SourceRevision& r) {
  Bookkeeping b;
  {
    auto st = db.cached("SELECT turn_id,fingerprint,source_seq FROM shared_turns WHERE harness_id=?1 AND source=?2");
    if (!st) return store_error();
    (*st)->bind_all(r.harness_id, r.source);
    for (;;) {
      auto row = (*st)->step();
      if (!row) return store_error();
      if (!*row) break;
      b.known[(*st)->text(0)] = {(*st)->text(1), (*st)->int64(2)};
    }
  }
  ASSIGN_OR_RETURN(b.user_origins, origin_bases(db, r, true));
  ASSIGN_OR_RETURN(b.all_origins, origin_bases(db, r, false));
  auto st = db.cached("SELECT turn_id,fingerprint FROM shared_suppressed_turns WHERE harness_id=?1 AND source=?2");
  if (!st) return store_error();
  (*st)->bind_all(r.harness_id, r.source);
  for (;;) {
    auto row = (*st)->step();
    if (!row) return store_error();
    if (!*row) break;
    b.suppressed[(*st)->text(0)].insert((*st)->text(1));
  }
  return b;
}

// 2: not known; 0: changed or to be read again; else whether it has origins.
int known_turn_state(const KnownTurn* known, const std::string& fingerprint, bool has_origins) {
  if (known == nullptr) return 2;
  if (known->fingerprint != fingerprint || known->seq < 0) return 0;
  return has_origins ? 1 : 0;
}

Result<void> collect_memory_ids(Db& db, const SourceRevision& r, const std::string& turn_id,
                                std::set<std::int64_t>& touched) {
  auto st = db.cached(
      "SELECT memory_id FROM shared_origins WHERE harness_id=?1 AND source=?2 AND " + std::string(kTurnOrExcerpts));
  if (!st) return store_error();
  (*st)->bind_all(r.harness_id, r.source, turn_id);
  for (;;) {
    auto row = (*st)->step();
    if (!row) return store_error();
    if (!*row) break;
    touched.insert((*st)->int64(0));
  }
  return ok();
}

}  // namespace

Result<std::optional<ProjectPermission>> ensure_auto_project(Preferences& p, Db& db, const std::string& harness_id,
                                                             const std::string& folder) {
  const fs::path given(folder);
  if (!p.auto_projects || !given.is_absolute()) return std::optional<ProjectPermission>();
  for (const auto& part : given)
    if (part == "..") return std::optional<ProjectPermission>();
  std::error_code ec;
  const fs::path canonical = fs::canonical(given, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::optional<ProjectPermission>();
  const std::string root = canonical.string();
  if (!is_valid_utf8(root)) return fail("The recorded workspace path is not valid Unicode.");
  for (auto& grant : p.projects) {
    if (grant.root != root) continue;
    if (std::find(grant.harness_ids.begin(), grant.harness_ids.end(), harness_id) == grant.harness_ids.end()) {
      grant.harness_ids.push_back(harness_id);
      std::sort(grant.harness_ids.begin(), grant.harness_ids.end());
      grant.harness_ids.erase(std::unique(grant.harness_ids.begin(), grant.harness_ids.end()), grant.harness_ids.end());
      grant_all(p.harnesses, std::string(kOwnHarness));
      RETURN_IF_ERROR(write_policy_document(db, p));
    }
    return std::optional<ProjectPermission>(grant);
  }
  grant_all(p.harnesses, std::string(kOwnHarness));
  ProjectPermission grant;
  grant.id = "auto-" + sha256_hex(root).substr(0, 12);
  grant.root = root;
  grant.organization = "auto";
  grant.harness_ids = {harness_id};
  if (harness_id != kOwnHarness) grant.harness_ids.emplace_back(kOwnHarness);
  p.projects.push_back(grant);
  if (p.companion_project.empty() || p.companion_project.starts_with("auto-")) p.companion_project = grant.id;
  if (auto saved = write_policy_document(db, p); !saved) {
    p.projects.pop_back();
    return std::move(saved).error();
  }
  return std::optional<ProjectPermission>(grant);
}

Result<void> sync_source_revision(Runtime& runtime, const SourceRevision& rev, std::uint64_t expected,
                                  const Embedder& embed) {
  if (!rev.capture) return ok();
  if (!is_valid_utf8(rev.source)) return fail("A source path is not valid Unicode.");
  const bool live = rev.source.starts_with("live:");
  const auto now = static_cast<std::int64_t>(runtime.clock().now_ms());

  std::optional<ProjectPermission> grant;
  Bookkeeping book;
  std::uint32_t retention_days = 0;
  bool facts = false, context = false, semantic = false, done = false;
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
    RETURN_IF_ERROR(ensure_consent_revision(expected, store.revision));
    grant = project_grant_for_folder(store.preferences.projects, rev.harness_id, rev.project_folder);
    if (!grant) {
      ASSIGN_OR_RETURN(grant, ensure_auto_project(store.preferences, store.connection, rev.harness_id, rev.project_folder));
    }
    if (!grant || (rev.harness_id == kOwnHarness && grant->id != store.preferences.companion_project)) {
      done = true;
      return ok();
    }
    auto st = store.connection.cached("SELECT revision,deleted FROM shared_checkpoints WHERE harness_id=?1 AND source=?2");
    if (!st) return store_error();
    (*st)->bind_all(rev.harness_id, rev.source);
    auto row = (*st)->step();
    if (!row) return store_error();
    // A checkpoint of a source that went away no longer stands for its memories.
    if (*row && (*st)->text(0) == rev.revision && (*st)->int64(1) == 0) {
      done = true;
      return ok();
    }
    (*st)->reset();
    ASSIGN_OR_RETURN(book, read_bookkeeping(store.connection, rev));
    retention_days = store.preferences.retention_days;
    facts = store.preferences.conversation_facts;
    context = store.preferences.transcript_context;
    semantic = store.preferences.semantic_model;
    return ok();
  }));
  if (done) return ok();

  std::map<std::string, KnownTurn> current = live ? book.known : std::map<std::string, KnownTurn>{};
  std::int64_t base = 1;
  if (live)
    for (const auto& [id, k] : book.known) base = std::max(base, k.seq + 1);
  std::vector<Candidate> batch;
  for (std::size_t i = 0; i < rev.turns.size(); ++i) {
    const SourceTurn& turn = rev.turns[i];
    const std::string fingerprint = turn_fingerprint(turn.role, turn.text);
    std::int64_t seq = static_cast<std::int64_t>(i) + 1;
    if (live) {
      // A known turn keeps its number; a new one is numbered by its place in this exchange.
      auto known = book.known.find(turn.id);
      seq = known != book.known.end() ? known->second.seq : base + static_cast<std::int64_t>(i);
    }
    current[turn.id] = {fingerprint, seq};
    const bool has_origins = turn.role == "user" ? book.user_origins.count(turn.id) > 0
                                                 : context && book.all_origins.count(turn.id) > 0;
    auto known = book.known.find(turn.id);
    if (known_turn_state(known == book.known.end() ? nullptr : &known->second, fingerprint, has_origins) == 1) continue;
    if (auto s = book.suppressed.find(turn.id); s != book.suppressed.end() && s->second.count(fingerprint)) continue;
    const std::int64_t at = source_time_ms(turn.timestamp);
    const std::string visible = without_private_spans(turn.text);
    std::int64_t k = 0;
    if (context) {
      const std::string role = cut_chars(turn.role, 64);
      for (auto& excerpt : context_chunks(visible, role)) {
        Candidate c;
        c.turn_id = turn.id + "#ctx" + std::to_string(k);
        c.fingerprint = turn_fingerprint(role, excerpt);
        c.source_at = at;
        c.seq = seq * kSeqBlock + k;
        c.item = {"context", excerpt,
                  "context:" + sha256_hex(rev.session + std::string(1, '\0') + turn.id + std::string(1, '\0') +
                                          std::to_string(turn.timestamp) + std::string(1, '\0') + std::to_string(k)),
                  role, false};
        batch.push_back(std::move(c));
        ++k;
        if (batch.size() > kMaxSyncCandidates) return fail("A source revision exceeds the bounded local excerpt batch.");
      }
    }
    if (turn.role == "user") {
      for (auto& item : extract_turn_memories(visible, facts)) {
        if (item.short_lived &&
            !(at > 0 && now < at + std::min<std::int64_t>(retention_days, 7) * kDayMs))
          continue;
        Candidate c;
        c.turn_id = turn.id;
        c.fingerprint = fingerprint;
        c.source_at = at;
        c.seq = seq * kSeqBlock + k;
        c.item = std::move(item);
        batch.push_back(std::move(c));
        ++k;
        if (batch.size() > kMaxSyncCandidates) return fail("A source revision exceeds the bounded local extraction batch.");
      }
    }
  }

  std::set<ScopeKey> scopes;
  for (const auto& c : batch)
    if (c.item.category != "context") scopes.emplace(grant->id, grant->organization, c.item.category);
  ASSIGN_OR_RETURN(std::optional<Preloaded> preloaded, preload_candidates(runtime, expected, scopes, now, semantic));

  if (semantic) {
    std::vector<std::size_t> targets;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (batch[i].item.category != "context") targets.push_back(i);
    for (std::size_t start = 0; start < targets.size(); start += kEmbedChunk) {
      const std::size_t end = std::min(targets.size(), start + kEmbedChunk);
      RETURN_IF_ERROR(runtime.with_store([&](SharedStore& s) { return ensure_consent_revision(expected, s.revision); }));
      std::vector<std::string> texts;
      for (std::size_t j = start; j < end; ++j) texts.push_back(batch[targets[j]].item.text);
      auto vectors = embed(texts);
      if (!vectors) return fail("Local semantic embedding is unavailable; retry when the model is ready.");
      if (vectors->size() != texts.size() ||
          !std::all_of(vectors->begin(), vectors->end(), [](const Vector& v) { return is_valid_embedding(v); }))
        return fail("Local embedding output has an invalid shape or normalization.");
      for (std::size_t j = start; j < end; ++j) batch[targets[j]].vector = (*vectors)[j - start];
      RETURN_IF_ERROR(runtime.with_store([&](SharedStore& s) { return ensure_consent_revision(expected, s.revision); }));
    }
  }

  // The candidates of turns the store does not know yet go first, in batches: nothing else of
  // the write reads or changes their origins, and a batch written before a failure is found
  // again by the next sync of the source (the same text, turn and fingerprint). The rest, the
  // known turns' changes, the turns no batch recorded, the prune and the checkpoint, goes in
  // the last batch, so the checkpoint stands only for a finished write.
  std::vector<const Candidate*> fresh_first, last_batch;
  for (const auto& c : batch) {
    const std::string_view turn = std::string_view(c.turn_id).substr(0, c.turn_id.find("#ctx"));
    (book.known.contains(std::string(turn)) ? last_batch : fresh_first).push_back(&c);
  }
  std::set<std::int64_t> touched;
  std::optional<std::unordered_map<std::string, std::int64_t>> context_ids;
  // Kept past the lock: freeing thousands of prepared candidates is no work for the lock.
  std::optional<CandidateCache> lists;
  std::optional<StoreStamp> left;  // the store as the previous batch left it
  // Opens a batch: the candidate lists stand while nobody wrote since the previous batch.
  auto begin_batch = [&](Db& db) -> Result<void> {
    ASSIGN_OR_RETURN(StoreStamp stamp, store_stamp(db));
    if (!lists) {
      CandidateCache& cache = lists.emplace(db, now);
      if (preloaded && stamp == preloaded->stamp)
        for (auto& [key, list] : preloaded->lists) cache.adopt(key, std::move(list));
    } else if (left && stamp == *left) {
      lists->use(db);
    } else {
      lists.emplace(db, now);
      context_ids.reset();
    }
    return ok();
  };
  auto upsert_all = [&](Db& db, std::span<const Candidate* const> candidates) -> Result<void> {
    UpsertContext ctx{db, *grant, rev, now, retention_days, *lists, touched, std::move(context_ids)};
    for (const Candidate* c : candidates) RETURN_IF_ERROR(upsert_shared_memory(ctx, *c));
    context_ids = std::move(ctx.context_ids);
    return ok();
  };
  auto write_turn = [&](Db& db, const std::string& id, const KnownTurn& t) -> Result<void> {
    if (!db.run("INSERT INTO shared_turns(harness_id,source,turn_id,fingerprint,source_seq) VALUES(?1,?2,?3,?4,?5) ON "
                "CONFLICT(harness_id,source,turn_id) DO UPDATE SET fingerprint=excluded.fingerprint,"
                "source_seq=excluded.source_seq",
                rev.harness_id, rev.source, id, t.fingerprint, t.seq))
      return store_error();
    return ok();
  };
  // A new turn is recorded with the batch that writes its last candidate, or, having none, with
  // the batch that reaches past it: thousands of turns in the last batch held the lock far
  // longer than any other. A turn recorded before a failure has all its memories, or none and
  // is read again by the next sync (a known turn without origins counts as changed).
  // A turn id given twice is recorded with the last batch, where both are written.
  std::unordered_map<std::string_view, std::size_t> turn_place;
  std::unordered_set<std::string_view> repeated;
  for (std::size_t i = 0; i < rev.turns.size(); ++i)
    if (!turn_place.try_emplace(rev.turns[i].id, i).second) repeated.insert(rev.turns[i].id);
  std::unordered_set<std::string> recorded;
  std::size_t recorded_to = 0;  // the turns before this place are recorded, or known
  auto record_turns_before = [&](Db& db, const Candidate& next) -> Result<void> {
    const std::size_t end = turn_place.at(std::string_view(next.turn_id).substr(0, next.turn_id.find("#ctx")));
    for (; recorded_to < end; ++recorded_to) {
      const std::string& id = rev.turns[recorded_to].id;
      if (book.known.contains(id) || repeated.contains(id) || !recorded.insert(id).second) continue;
      RETURN_IF_ERROR(write_turn(db, id, current.at(id)));
    }
    return ok();
  };
  std::size_t at = 0;
  for (; fresh_first.size() - at > kWriteBatch; at += kWriteBatch) {
    RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
      RETURN_IF_ERROR(ensure_consent_revision(expected, store.revision));
      Db& db = store.connection;
      RETURN_IF_ERROR(begin_batch(db));
      auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
      if (!tx) return store_error();
      RETURN_IF_ERROR(upsert_all(db, std::span(fresh_first).subspan(at, kWriteBatch)));
      RETURN_IF_ERROR(record_turns_before(db, *fresh_first[at + kWriteBatch]));
      // Each batch leaves its memories realigned and their chains renumbered, so the last
      // batch, which holds the lock until the checkpoint, prunes only what it touched itself.
      RETURN_IF_ERROR(prune_touched_memories(
          db, touched, [&](const std::string& project, const std::string& organization, const auto& chain) {
            lists->refresh_subject(project, organization, chain);
          }));
      touched.clear();
      if (!tx->commit()) return store_error();
      ASSIGN_OR_RETURN(left, store_stamp(db));
      return ok();
    }));
  }
  return runtime.with_store([&](SharedStore& store) -> Result<void> {
    RETURN_IF_ERROR(ensure_consent_revision(expected, store.revision));
    Db& db = store.connection;
    RETURN_IF_ERROR(begin_batch(db));
    auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
    if (!tx) return store_error();
    for (const auto& turn : rev.turns) {
      auto known = book.known.find(turn.id);
      const auto& now_turn = current.at(turn.id);
      if (known == book.known.end() || known->second.fingerprint != turn_fingerprint(turn.role, turn.text)) continue;
      RETURN_IF_ERROR(collect_memory_ids(db, rev, turn.id, touched));
      auto st = db.cached(
          "UPDATE shared_origins SET source_at=?4,source_seq=?5+(source_seq % ?6) WHERE harness_id=?1 AND source=?2 AND " +
          std::string(kTurnOrExcerpts));
      if (!st) return store_error();
      (*st)->bind_all(rev.harness_id, rev.source, turn.id, source_time_ms(turn.timestamp), now_turn.seq * kSeqBlock,
                      kSeqBlock);
      if (!(*st)->run()) return store_error();
    }
    for (const auto& [id, known] : book.known) {
      auto still = current.find(id);
      if (still != current.end() && still->second.fingerprint == known.fingerprint) continue;
      RETURN_IF_ERROR(collect_memory_ids(db, rev, id, touched));
      if (!db.run("DELETE FROM shared_origins WHERE harness_id=?1 AND source=?2 AND " + std::string(kTurnOrExcerpts),
                  rev.harness_id, rev.source, id))
        return store_error();
      if (!db.run("DELETE FROM shared_turns WHERE harness_id=?1 AND source=?2 AND turn_id=?3", rev.harness_id, rev.source,
                  id))
        return store_error();
    }
    if (at == 0) {
      // All in one batch: in the order of the source.
      std::vector<const Candidate*> all;
      for (const auto& c : batch) all.push_back(&c);
      RETURN_IF_ERROR(upsert_all(db, all));
    } else {
      RETURN_IF_ERROR(upsert_all(db, std::span(fresh_first).subspan(at)));
      RETURN_IF_ERROR(upsert_all(db, last_batch));
    }
    for (const auto& [id, t] : current)
      if (!recorded.contains(id)) RETURN_IF_ERROR(write_turn(db, id, t));
    if (!prune_touched_memories(db, touched)) return store_error();
    if (!db.run("INSERT INTO shared_checkpoints(harness_id,source,revision,deleted,synced_at) VALUES(?1,?2,?3,0,?4) ON "
                "CONFLICT(harness_id,source) DO UPDATE SET revision=excluded.revision,deleted=0,"
                "synced_at=excluded.synced_at",
                rev.harness_id, rev.source, rev.revision, now))
      return store_error();
    if (!purge_expired_shared_memories(db, retention_days, store.preferences.enabled, static_cast<std::uint64_t>(now)))
      return store_error();
    RETURN_IF_ERROR(ensure_consent_revision(expected, store.revision));
    if (!tx->commit()) return store_error();
    return ok();
  });
}

}  // namespace qv::shared_memory
