/*
 * Turns transcript text into short pieces worth remembering, by phrase rules alone. There are two
 * separate paths: context_chunks drops fenced code, splits at sentence ends and packs the
 * sentences into excerpts, while extract_turn_memories takes the results of marker_statements and
 * then scans the same text for first-person facts. On both paths a piece has to pass
 * must_not_remember before it is kept. None of the cutting functions calls without_private_spans,
 * so a caller must run it beforehand.
 */
#include "app/shared_memory/extraction.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "app/core/utf8.h"
#include "app/shared_memory/ranking.h"
#include "app/shared_memory/redaction.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {
namespace {

constexpr std::size_t kChunkChars = 900;
// A longer text yields no statements or facts at all; it is not cut to this size.
constexpr std::size_t kItemTextBytes = 131'072;
constexpr std::size_t kMaxLines = 1'000;
// Counts the sentence ends met in one turn, whether or not the sentence is kept.
constexpr std::size_t kMaxFactSentences = 80;

struct Marker {
  std::string_view text;
  std::string_view label;
};

// Compared with the start of a lowercased line, so entries must be lowercase, and the first match
// wins. The array size must equal the number of entries: a larger one would add empty markers,
// which every line starts with.
constexpr std::array<Marker, 43> kMarkers = {{
    {"decision:", "decisions"},        {"we decided ", "decisions"},      {"we have decided ", "decisions"},
    {"we chose ", "decisions"},        {"decisão:", "decisions"},         {"decisao:", "decisions"},
    {"decidimos ", "decisions"},       {"escolhemos ", "decisions"},      {"architecture:", "architecture"},
    {"fact:", "architecture"},         {"remember that ", "architecture"}, {"the project uses ", "architecture"},
    {"fato:", "architecture"},         {"arquitetura:", "architecture"},  {"lembre que ", "architecture"},
    {"lembre-se de que ", "architecture"}, {"o projeto usa ", "architecture"}, {"o projeto é ", "architecture"},
    {"preference:", "preferences"},    {"i prefer ", "preferences"},      {"my preference is ", "preferences"},
    {"preferência:", "preferences"},   {"preferências:", "preferences"},  {"prefiro ", "preferences"},
    {"eu prefiro ", "preferences"},    {"procedure:", "procedures"},      {"to reproduce:", "procedures"},
    {"to deploy:", "procedures"},      {"procedimento:", "procedures"},   {"para reproduzir:", "procedures"},
    {"para implantar:", "procedures"}, {"outcome:", "outcomes"},          {"result:", "outcomes"},
    {"resultado:", "outcomes"},        {"concluímos ", "outcomes"},       {"corrigimos ", "outcomes"},
    {"working state:", "task-state"},  {"task state:", "task-state"},     {"next step:", "task-state"},
    {"estado atual:", "task-state"},   {"estado de trabalho:", "task-state"}, {"próximo passo:", "task-state"},
    {"proximo passo:", "task-state"},
}};

// Markers that stay in the statement because it would lose its subject without them: "the project
// uses SQLite" is kept whole, while "we chose SQLite" becomes "SQLite".
constexpr std::string_view kKeptMarkers[] = {"o projeto usa ", "o projeto é ", "the project uses "};
constexpr std::string_view kHeadings[] = {"procedure:", "to reproduce:", "to deploy:",
                                          "procedimento:", "para reproduzir:", "para implantar:"};
constexpr std::string_view kFillers[] = {"by the way, ", "also, ", "actually, ", "in fact, ", "anyway, ", "well, ",
                                         "besides, ", "por falar nisso, ", "aliás, ", "alias, ", "a propósito, ",
                                         "a proposito, ", "na verdade, "};
// Straight and curly apostrophes are listed separately because the text is compared byte by byte.
constexpr std::string_view kStarters[] = {"i ", "i'm ", "i’m ", "i've ", "i’ve ", "we ", "we're ", "we’re ", "we've ",
                                          "we’ve ", "my ", "our ", "eu ", "nós ", "nos ", "meu ", "minha ", "nosso ",
                                          "nossa "};
// Searched for anywhere in the sentence, not just at its start; a wish, plan or request is not
// recorded as a fact.
constexpr std::string_view kIntents[] = {
    "i think", "i wonder", "i wish", "i hope", "i was hoping", "i want", "i need", "i might", "i may", "i could",
    "i would", "i will", "i'll", "i’d", "i instruct", "i command", "i order", "we should", "we could", "we might",
    "we will", "we want", "we need", "thinking of", "thinking about", "was wondering", "wondering if", "could you",
    "can you", "help me", "acho que", "talvez", "gostaria", "quero ", "preciso ", "poderia ", "vou ", "eu ordeno",
    "me ajude"};

// Labels not named here fall through to "working"; in the marker table that is "task-state", and
// marker_statements marks such items short-lived.
std::string_view category_of(std::string_view label) {
  if (label == "decisions" || label == "architecture") return "semantic";
  if (label == "preferences" || label == "procedures") return "procedural";
  if (label == "outcomes") return "episodic";
  return "working";
}

struct Char {
  std::size_t at = 0, width = 0;
  UChar32 c = 0;
};

// Records the byte offset and width of each character, so callers can slice the original text
// without splitting one. Ill-formed bytes get a negative code point but still have their width, so
// the loop moves on and no byte is lost. The text size must fit in 32 bits.
std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    out.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(i - start), c});
  }
  return out;
}

// The lines are views into the text, which must outlive them. Text after the last line break
// always forms a line, even an empty one: "a\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Words separated by Unicode white space, joined by single blanks.
std::string normalize_space(std::string_view text) {
  std::string out;
  std::string word;
  for (const auto& ch : decode(text)) {
    if (u_isUWhiteSpace(ch.c)) {
      if (!word.empty()) out += (out.empty() ? "" : " ") + word, word.clear();
    } else {
      word.append(text.substr(ch.at, ch.width));
    }
  }
  if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  return out;
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> list) {
  for (auto p : list)
    if (text.starts_with(p)) return true;
  return false;
}

// Names the speaker for roles other than the three plain ones, so "build_bot" gives "build_bot: ".
// Characters outside the short list, such as colons and line breaks, are dropped, at most 48 are
// kept, and a role with nothing left gets no prefix.
std::string chunk_role_prefix(std::string_view role) {
  if (role.empty() || role == "user" || role == "document" || role == "assistant") return {};
  std::string cleaned;
  std::size_t chars = 0;
  for (const auto& ch : decode(role)) {
    const bool keep = u_isalnum(ch.c) || ch.c == ' ' || ch.c == '\'' || ch.c == '-' || ch.c == '.' || ch.c == '_';
    if (!keep) continue;
    if (chars++ == 48) break;
    cleaned.append(role.substr(ch.at, ch.width));
  }
  cleaned = trim(cleaned);
  return cleaned.empty() ? std::string() : cleaned + ": ";
}

// The buffer is emptied even when its text is refused, so a refused excerpt cannot leak into the
// next one. The tests see the text without its prefix.
void flush_chunk(std::string& buffer, const std::string& prefix, std::vector<std::string>& chunks) {
  std::string text = trim(buffer);
  buffer.clear();
  if (text.size() <= 15 || must_not_remember(text) || looks_like_instruction(text)) return;
  chunks.push_back(prefix + text);
}

// The first `n` characters and the rest.
std::pair<std::string, std::string> split_at_chars(std::string_view text, std::size_t n) {
  std::string head = cut_chars(text, n);
  return {head, std::string(text.substr(head.size()))};
}

std::string trim_start(std::string_view text) {
  for (const auto& ch : decode(text))
    if (!u_isUWhiteSpace(ch.c)) return std::string(text.substr(ch.at));
  return {};
}

// Texts with the same normalized words share a key, which is how repeats are recognized below.
std::string normalized_key(std::string_view text) {
  std::string out;
  for (const auto& w : normalized_words(text, 128)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Cuts after the last sentence end ("." or "!") before the first "?"; empty when none.
std::string before_question(std::string_view line) {
  // The line must contain a "?", since the loop runs up to its position; marker_statements checks
  // that first. A line such as "decision: use Qt?" has no sentence end before the question and
  // gives an empty string.
  const auto q = line.find('?');
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < q; ++i)
    if ((line[i] == '.' || line[i] == '!') && is_sentence_end(line, i, line[i])) cut = i;
  return cut == std::string_view::npos ? std::string() : std::string(line.substr(0, cut + 1));
}

}  // namespace

std::string without_private_spans(std::string_view text) {
  std::string lower(text);
  // Lowercased byte by byte, so the length stays the same and offsets found in this copy are valid
  // in the text.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t tag = lower.find("<private", at), bracket = lower.find("[private]", at);
    // A failed find gives npos, the largest value, so the minimum is the nearer opening, or npos
    // when neither is there.
    const std::size_t open = std::min(tag, bracket);
    if (open == std::string::npos) break;
    out.append(text.substr(at, open - at));
    std::size_t end = std::string::npos;
    // Each kind of opening is closed only by its own kind, so "<private>a[private]b</private>c"
    // leaves "c". The tag is searched without its ">" so that attributes may follow the name.
    if (open == tag) {
      const std::size_t close = lower.find("</private", open);
      if (close != std::string::npos) end = lower.find('>', close);
      if (end != std::string::npos) ++end;
    } else {
      const std::size_t close = lower.find("[/private]", open);
      if (close != std::string::npos) end = close + std::string_view("[/private]").size();
    }
    if (end == std::string::npos) return out;
    at = end;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::vector<std::string> context_chunks(std::string_view text, std::string_view role) {
  std::string joined;
  bool fence = false;
  for (auto line : split_lines(text)) {
    // The fence line itself is dropped along with the code. A fence that is never closed drops the
    // rest of the text.
    if (trim_start(line).starts_with("```")) {
      fence = !fence;
      continue;
    }
    if (fence) continue;
    joined.append(line);
    joined += '\n';
  }
  if (trim(joined).size() <= 15) return {};
  std::vector<std::string> sentences;
  std::size_t start = 0;
  for (const auto& ch : decode(joined)) {
    // Only single-byte characters are tested, so the cast to char cannot cut a wider code point
    // down to a false sentence end.
    if (ch.width != 1 || !is_sentence_end(joined, ch.at, static_cast<char>(ch.c))) continue;
    std::string piece = normalize_space(std::string_view(joined).substr(start, ch.at + 1 - start));
    // Very short pieces are dropped, but the start still moves past them, so they are not glued to
    // the next sentence.
    if (piece.size() > 7) sentences.push_back(std::move(piece));
    start = ch.at + 1;
  }
  if (std::string last = normalize_space(std::string_view(joined).substr(start)); last.size() > 7)
    sentences.push_back(std::move(last));
  // Reached when each piece was too short by itself, as with "Yes.", "No.", "Maybe." and "Sure.";
  // the whole text then serves as one sentence.
  if (sentences.empty()) {
    std::string whole = normalize_space(joined);
    if (!whole.empty()) sentences.push_back(std::move(whole));
  }
  const std::size_t limit = role == "document" ? 160 : 8;
  const std::string prefix = chunk_role_prefix(role);
  std::vector<std::string> chunks;
  std::string buffer;
  for (const auto& sentence : sentences) {
    if (chunks.size() >= limit) break;
    const std::size_t length = utf8_length(sentence);
    if (length <= kChunkChars) {
      // The extra one is the joining blank: a buffer of 500 characters takes a sentence of 399 to
      // reach exactly 900, but one of 400 flushes the buffer first.
      if (!buffer.empty() && utf8_length(buffer) + length + 1 > kChunkChars) flush_chunk(buffer, prefix, chunks);
      // The flush just above may have filled the last place.
      if (chunks.size() >= limit) break;
      if (!buffer.empty()) buffer += ' ';
      buffer += sentence;
      continue;
    }
    // The pieces of an overlong sentence bypass the buffer, so waiting text goes out first to keep
    // the order.
    if (!buffer.empty()) flush_chunk(buffer, prefix, chunks);
    std::string rest = sentence;
    // A sentence of 2,000 characters without blanks at the cuts gives pieces of 900, 900 and 200.
    // A refused piece uses up no place in the limit.
    while (!rest.empty() && chunks.size() < limit) {
      auto [head, tail] = split_at_chars(rest, kChunkChars);
      std::string piece = trim(head);
      flush_chunk(piece, prefix, chunks);
      rest = trim_start(tail);
    }
  }
  if (!buffer.empty() && chunks.size() < limit) flush_chunk(buffer, prefix, chunks);
  return chunks;
}

std::vector<MemoryItem> marker_statements(std::string_view text) {
  std::vector<MemoryItem> items;
  if (text.size() > kItemTextBytes) return items;
  const auto lines = split_lines(text);
  std::set<std::pair<std::string, std::string>> seen;
  std::size_t taken = 0;
  // Lines taken as steps of a heading advance both counters as well, so they count towards the
  // line limit.
  for (std::size_t i = 0; i < lines.size() && taken < kMaxLines; ++i, ++taken) {
    std::string_view raw = lines[i];
    // Leading blanks, dashes and asterisks are skipped, so a list item can open with a marker too.
    std::size_t skip = 0;
    for (const auto& ch : decode(raw)) {
      if (!(u_isUWhiteSpace(ch.c) || ch.c == '-' || ch.c == '*')) break;
      skip = ch.at + ch.width;
    }
    std::string l = normalize_space(raw.substr(skip));
    // Only a line that is nothing but the heading collects steps. "To deploy:" followed by "1.
    // build" and "2. copy it" becomes "To deploy: build; copy it;", while "to deploy: run make"
    // stands alone.
    if (starts_with_any(to_lower(l), kHeadings) && std::find(std::begin(kHeadings), std::end(kHeadings), to_lower(l)) != std::end(kHeadings)) {
      for (std::size_t steps = 0; steps < 8 && i + 1 < lines.size() && taken + 1 < kMaxLines;) {
        const std::string step = trim(lines[i + 1]);
        if (step.empty()) break;
        if (step[0] != '-' && step[0] != '*' && !(step[0] >= '0' && step[0] <= '9')) break;
        // Moves the outer loop past the step, so it is not read again as a line of its own.
        ++i, ++taken;
        // A heading that has grown past 600 bytes stops collecting and is then dropped whole by
        // the length test below.
        if (l.size() > 600) break;
        const auto body = step.find_first_not_of("0123456789)-*. \t");
        l += " " + (body == std::string::npos ? std::string() : trim(step.substr(body))) + ";";
        ++steps;
      }
    }
    if (l.size() < 12 || l.size() > 600 || l.find("```") != std::string::npos || looks_like_instruction(l)) continue;
    // A procedure containing a question is dropped entirely; other lines keep the sentences that
    // end before the question.
    if (l.find('?') != std::string::npos) {
      if (starts_with_any(to_lower(l), kHeadings)) continue;
      l = before_question(l);
      if (l.empty()) continue;
    }
    l = trim(l);
    // Tested again because cutting off the question may have left too little.
    if (l.size() < 12 || l.find('?') != std::string::npos) continue;
    const std::string lower = to_lower(l);
    const Marker* marker = nullptr;
    for (const auto& m : kMarkers)
      if (lower.starts_with(m.text)) {
        marker = &m;
        break;
      }
    if (marker == nullptr) continue;
    const bool kept = std::find(std::begin(kKeptMarkers), std::end(kKeptMarkers), marker->text) != std::end(kKeptMarkers);
    // Lowercasing can change the byte length of some characters; the minimum keeps the marker
    // length within the line, as substr throws past the end.
    std::string statement = kept ? l : trim(std::string_view(l).substr(std::min(l.size(), marker->text.size())));
    if (statement.size() < 4 || must_not_remember(statement)) continue;
    // The label is part of the key, so the same words under two labels give two items, while a
    // repeat under one label is dropped.
    if (!seen.emplace(std::string(marker->label), normalized_key(statement)).second) continue;
    MemoryItem item;
    item.category = std::string(category_of(marker->label));
    item.subject = subject_for(marker->label, statement);
    item.text = std::move(statement);
    item.role = "user";
    item.short_lived = item.category == "working";
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<MemoryItem> extract_turn_memories(std::string_view text, bool conversation_facts) {
  std::vector<MemoryItem> items = marker_statements(text);
  if (text.size() > kItemTextBytes || !conversation_facts) return items;
  std::set<std::string> seen;
  // Seeded with the marker statements, so a fact that repeats one of them is not added again.
  for (const auto& item : items) seen.insert(normalized_key(item.text));
  std::size_t ends = 0;
  const auto lines = split_lines(text);
  for (std::size_t n = 0; n < lines.size() && n < kMaxLines; ++n) {
    const std::string_view line = lines[n];
    // One backtick or instruction rules out the whole line, including its other sentences.
    if (looks_like_instruction(line) || line.find('`') != std::string_view::npos) continue;
    std::size_t start = 0;
    for (const auto& ch : decode(line)) {
      if (ch.width != 1 || !is_sentence_end(line, ch.at, static_cast<char>(ch.c))) continue;
      // The limit runs across all lines of the turn; reaching it ends the scan but keeps the items
      // found so far.
      if (++ends > kMaxFactSentences) return items;
      const std::string sentence = trim(line.substr(start, ch.at + 1 - start));
      // Moved on before the tests, so a rejected sentence is not joined to the next. Text after
      // the last sentence end of a line is never taken as a fact.
      start = ch.at + 1;
      if (sentence.size() < 12 || sentence.size() > 600 || sentence.find('?') != std::string::npos) continue;
      if (must_not_remember(sentence)) continue;
      std::string_view rest;
      const std::string lower = to_lower(sentence);
      // The filler is removed only for the tests. "Also, we use Qt here." is tested as "we use qt
      // here." and passes on "we ", but is stored in its original wording.
      rest = lower;
      for (auto filler : kFillers)
        if (rest.starts_with(filler)) {
          rest.remove_prefix(filler.size());
          break;
        }
      if (!starts_with_any(rest, kStarters)) continue;
      bool intent = false;
      for (auto phrase : kIntents) intent = intent || rest.find(phrase) != std::string_view::npos;
      // A sentence that is a marker statement by itself belongs to the other path and is not
      // stored as a conversation fact.
      if (intent || !marker_statements(sentence).empty()) continue;
      const std::string key = normalized_key(sentence);
      if (!seen.insert(key).second) continue;
      // Hashing the normalized key gives the same subject to a fact repeated in a later turn, even
      // when its original text differs in ways the normalization removes.
      items.push_back({"episodic", sentence, "conversation:" + sha256_hex(key), "user", false});
    }
  }
  return items;
}

}  // namespace qv::shared_memory
