/*
 * Saves what can be learnt from a finished turn. capture_facts_and_excerpts first asks whether a
 * fact was already saved during the turn, takes one from the person's message only if not, and
 * then stores excerpts either way. Mode "off" or a missing conversation stops both captures, while
 * a private conversation stops only the excerpts. Each step enters the store separately, so a
 * failed fact does not hold back the excerpts.
 */
#include "app/memory/learning_capture.h"

#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/memory/fact_store.h"
#include "app/memory/memory.h"
#include "app/memory/text.h"

namespace qv::memory {
namespace {

constexpr std::size_t kChunkChars = 900;
constexpr std::size_t kMaxChunks = 6;

void capture_fact(ChatStore& store, const TurnCapture& turn) {
  if (!turn.conversation_id || turn.mode == "off") return;
  auto fact = extract_fact_text(turn.user_text);
  if (!fact) return;
  const std::string state = turn.mode == "approve" ? "pending" : "active";
  auto stored = store.use([&](Db& db) -> Result<void> {
    const std::string kind(fact_kind(*fact));
    if (kind == "preference") {
      // The check and the insert share one `use` call, so under the store's lock no other
      // preference can slip in between them.
      auto refused = check_preference_limits(db, turn.companion_id, *fact, std::nullopt);
      if (!refused) return refused.error();
      if (*refused) return ok();  // over the limits: dropped without a word
    }
    // Repeating a wording only refreshes its time: kind and state stay, so an entry waiting for
    // review is not activated by being said again, and a forgotten one is left untouched.
    return db.run(
        "INSERT INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at,state) VALUES "
        "(?1,?2,?3,?4,?5,?5,?6) ON CONFLICT(companion_id,text) DO UPDATE SET updated_at=excluded.updated_at WHERE "
        "memory_facts.state<>'forgotten'",
        turn.companion_id, *turn.conversation_id, *fact, kind, turn.now_ms, state);
  });
  if (!stored) log_line("ui  companion fact capture unavailable: {}", stored.error().message);
}

void capture_excerpts(ChatStore& store, const TurnCapture& turn) {
  if (!turn.conversation_id || turn.private_conversation || turn.mode == "off") return;
  std::vector<std::pair<std::string_view, std::string_view>> sides = {{"user", turn.user_text}};
  if (!turn.saw_outside) sides.emplace_back("assistant", turn.reply_text);
  std::vector<std::pair<std::string_view, std::string>> chunks;
  for (const auto& [speaker, text] : sides) {
    // At least 12 characters must remain after trimming. Each side is judged alone, so a secret
    // word in the message drops the message but not the reply.
    if (utf8_length(trim(text)) <= 11) continue;
    if (contains_secret_words(to_lower(text))) continue;
    for (auto& chunk : excerpt_chunks(text)) chunks.emplace_back(speaker, std::move(chunk));
  }
  // The chunks are built before the store is entered, which keeps the work under its lock to the
  // inserts.
  if (chunks.empty()) return;
  auto stored = store.use([&](Db& db) -> Result<void> {
    auto insert = [&]() -> Result<void> {
      for (const auto& [speaker, chunk] : chunks)
        if (auto r = db.run("INSERT OR IGNORE INTO memory_excerpts(companion_id,provider,conversation_id,speaker,text,"
                            "at) VALUES (?1,?2,?3,?4,?5,?6)",
                            turn.companion_id, turn.thread_key, *turn.conversation_id, speaker, chunk, turn.now_ms);
            !r)
          return r;
      return ok();
    };
    if (chunks.size() == 1) return insert();
    // One commit for all the chunks; the chunks before a failed one stay, as they did when
    // each was its own commit.
    auto tx = Transaction::begin(db);
    // Without a transaction the chunks are still stored, each insert committing by itself.
    if (!tx) return insert();
    Result<void> inserted = insert();
    // Commits even when an insert failed, because rolling back would lose the chunks before it.
    // The insert's own error is returned afterwards.
    if (auto committed = tx->commit(); !committed) return committed;
    return inserted;
  });
  if (!stored) log_line("ui  companion excerpt capture unavailable: {}", stored.error().message);
}

std::string first_chars_of(std::string_view word, std::size_t n) {
  std::size_t i = 0;
  // Advances by code points, so the cut never falls inside a multi-byte character.
  for (std::size_t count = 0; i < word.size() && count < n; ++count) text::next_code_point(word, i);
  return std::string(word.substr(0, i));
}

}  // namespace

std::string learning_mode(std::string_view setting) {
  if (setting == "off" || setting == "approve") return std::string(setting);
  return "auto";
}

std::vector<std::string> excerpt_chunks(std::string_view text) {
  std::vector<std::string> chunks;
  std::string chunk;
  std::size_t chunk_chars = 0;
  for (auto piece : text::split_whitespace(text)) {
    // The part of a word beyond 900 characters is dropped, not carried into the next chunk.
    std::string word = first_chars_of(piece, kChunkChars);
    const std::size_t word_chars = utf8_length(word);
    if (chunk.empty()) {
      chunk = std::move(word);
      // The 1 is the joining space: a chunk of 895 characters takes a word of 4, making exactly
      // 900, while a word of 5 starts a new chunk.
      chunk_chars = word_chars;
    } else if (chunk_chars + 1 + word_chars <= kChunkChars) {
      chunk += ' ' + word;
      chunk_chars += 1 + word_chars;
    } else {
      chunks.push_back(std::move(chunk));
      // With the sixth chunk stored, the current word and the rest of the text are dropped.
      if (chunks.size() >= kMaxChunks) return chunks;
      chunk = std::move(word);
      chunk_chars = word_chars;
    }
  }
  if (!chunk.empty() && chunks.size() < kMaxChunks) chunks.push_back(std::move(chunk));
  return chunks;
}

bool fact_saved_in_turn(ChatStore& store, std::string_view companion_id, std::int64_t turn_start_ms) {
  if (!store.is_open()) return false;
  auto count = store.use([&](Db& db) -> Result<std::int64_t> {
    auto st = db.cached(
        "SELECT COUNT(*) FROM memory_facts WHERE companion_id=?1 AND updated_at>=?2 AND state<>'forgotten'");
    if (!st) return std::move(st).error();
    (*st)->bind_all(companion_id, turn_start_ms);
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    return *row ? (*st)->int64(0) : 0;
  });
  // A failed query counts as nothing saved, so the capture still goes ahead.
  return count.value_or(0) > 0;
}

bool capture_facts_and_excerpts(ChatStore& store, const TurnCapture& turn) {
  // Must be asked before capture_fact, which stamps its row with `now_ms`; asked afterwards, the
  // count could include that row.
  const bool saved = fact_saved_in_turn(store, turn.companion_id, turn.turn_start_ms);
  if (!store.is_open()) return saved;
  // Skipped when the turn already saved a fact, so the same statement is not stored again in the
  // message's own wording.
  if (!saved) capture_fact(store, turn);
  capture_excerpts(store, turn);
  return saved;
}

}  // namespace qv::memory
