/*
 * Derives the subject of a memory from its text: a label, a colon and a key, so that statements
 * about the same thing can meet under one subject even when their values differ. subject_for tries
 * patterns from the most explicit to the loosest and falls back to a hash of the normalized text.
 * All of them rest on for_each_word, which cuts UTF-8 text into words; canonical_words then maps
 * English and Portuguese variants to one form. Apart from a word table that is built once and then
 * only read, the functions share no state.
 */
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/platform/sha256.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {
namespace {

// Words beyond this number are ignored, so two long texts that agree in their first 128 words have
// the same normalized form and the same hash.
constexpr std::size_t kSubjectWords = 128;

// Searched in the lowercased text with its punctuation still present. The blanks are part of the
// match: " is " isn't found in "this", nor ": " in a clock time such as 10:30.
constexpr std::array<std::string_view, 6> kSeparators = {" = ", ": ", " is ", " are ", " é ", " são "};
// Searched in normalized text, where "don't" has become the two words "don" and "t"; hence " don
// ".
constexpr std::array<std::string_view, 6> kNegations = {" not ", " never ", " don ", " não ", " nao ", " nunca "};
constexpr std::array<std::string_view, 11> kUseVerbs = {" use ",   " uses ",  " using ", " adopt ", " adopted ", " usar ",
                                                        " usamos ", " usa ",  " uso ",   " adotar ", " adotamos "};
constexpr std::array<std::string_view, 4> kRoleWords = {" for ", " as ", " para ", " como "};
constexpr std::array<std::string_view, 14> kChangeVerbs = {
    " moved ",   " switched ", " migrated ", " changed ", " move ",  " switch ", " migrate ",
    " migramos ", " mudamos ", " trocamos ", " passamos ", " migrar ", " mudar ", " trocar "};
constexpr std::array<std::string_view, 3> kTargets = {" to ", " over to ", " para "};
constexpr std::array<std::string_view, 6> kOriginWords = {" from ", " de ", " do ", " da ", " dos ", " das "};
constexpr std::array<std::string_view, 5> kFillers = {"nós", "nos", "vamos", "agora", "now"};
// Compared with canonical words, so "stores" and "persist" are covered by "store". "use" is
// missing because the table drops it, while "uses" and "usa" pass through unchanged.
constexpr std::array<std::string_view, 5> kStorageVerbs = {"store", "run", "prefer", "uses", "usa"};

// Canonical word for each listed word; an empty one drops the word.
const std::map<std::string_view, std::string_view>& canonical_table() {
  // Built on first use and never changed afterwards; the views point at string literals, so they
  // stay valid. Lookups compare bytes of lowercased words, so entries must be lowercase, and
  // accented and plain spellings such as "não" and "nao" each need their own.
  static const std::map<std::string_view, std::string_view> table = [] {
    std::map<std::string_view, std::string_view> t;
    auto add = [&](std::string_view canonical, std::initializer_list<std::string_view> words) {
      for (auto w : words) t[w] = canonical;
    };
    add("", {"a",   "o",   "an",  "to",  "of",   "in",   "on",   "as",   "we",   "os",
             "um",  "em",  "de",  "do",  "da",   "the",  "for",  "our",  "its",  "use",
             "uma", "seu", "sua", "dos", "das",  "com",  "with", "este", "esta", "using"});
    add("not", {"nao", "não"});
    add("without", {"sem"});
    add("never", {"nunca", "jamais"});
    add("no", {"nenhum", "nenhuma"});
    add("before", {"antes"});
    add("after", {"depois"});
    add("data", {"dados", "record", "records", "registro", "registros"});
    add("database", {"banco"});
    add("test", {"check", "checks", "tests"});
    add("store", {"stores", "stored", "storing", "persist", "persists", "persiste", "persistir", "persisting", "guarda",
                  "guardar", "armazena"});
    add("service", {"servico", "serviço"});
    add("run", {"execute", "executar"});
    add("deploy", {"implantar", "publishing", "deployment"});
    add("disabled", {"desativado", "desativada", "desabilitado", "desabilitada"});
    add("enabled", {"ativado", "ativada", "habilitado", "habilitada"});
    return t;
  }();
  return table;
}

// Calls take with each run of letters and digits, as a view into text, until take returns false.
// Anything else ends a word, so "node.js" gives "node" and "js".
template <class F>
void for_each_word(std::string_view text, F&& take) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t start = -1;
  while (i < length) {
    std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT yields a negative value for malformed UTF-8; such bytes act as a word break.
    bool word_char = c >= 0 && (u_isalpha(c) || u_isdigit(c));
    if (word_char && start < 0) start = at;
    if (!word_char && start >= 0) {
      if (!take(text.substr(start, at - start))) return;
      start = -1;
    }
  }
  // A word that runs to the end of the text meets no break in the loop and is delivered here.
  if (start >= 0) take(text.substr(start));
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// Picks out words that can reverse or pin down a statement: negations, on and off, order, and
// anything with a digit. The list is English, so Portuguese words count only after
// canonical_words. {"port", "8080", "not"} gives {"8080", "not"}.
std::set<std::string> marker_words(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 10> kMarkers = {"not",     "never",    "no",     "without", "disable",
                                                                "disabled", "enable", "enabled", "before",  "after"};
  std::set<std::string> out;
  for (const auto& w : words) {
    bool digit = std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digit || std::find(kMarkers.begin(), kMarkers.end(), w) != kMarkers.end()) out.insert(w);
  }
  return out;
}

// Removes words that add nothing beside their neighbour: with "postgres" among the names,
// {"postgres", "database"} becomes {"postgres"}, and "application data" becomes "data". Neighbours
// are looked up in the input, so an earlier removal doesn't affect a later test.
std::vector<std::string> filter_subject_words(const std::vector<std::string>& words,
                                              const std::set<std::string>& names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool name_before = i > 0 && names.count(words[i - 1]);
    const bool name_after = i + 1 < words.size() && names.count(words[i + 1]);
    if (words[i] == "database" && (name_before || name_after)) continue;
    if (words[i] == "application" && i + 1 < words.size() && words[i + 1] == "data") continue;
    out.push_back(words[i]);
  }
  return out;
}


// The position in the text decides, not the order of the list.
template <std::size_t N>
static std::optional<std::size_t> earliest(std::string_view text, const std::array<std::string_view, N>& needles) {
  std::optional<std::size_t> best;
  for (auto n : needles) {
    auto at = text.find(n);
    if (at != std::string_view::npos && (!best || at < *best)) best = at;
  }
  return best;
}

template <std::size_t N>
static bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](auto n) { return text.find(n) != std::string_view::npos; });
}

// The word limit applies before words are dropped, so the result may be shorter. "We stored the
// records" gives {"store", "data"}.
std::vector<std::string> canonical_words(std::string_view text) {
  std::vector<std::string> out;
  const auto& table = canonical_table();
  for (auto& w : normalized_words(text, kSubjectWords)) {
    auto it = table.find(w);
    if (it == table.end()) out.push_back(std::move(w));
    else if (!it->second.empty()) out.emplace_back(it->second);
  }
  return out;
}

// Splits at the earliest separator: "API port: 8080" gives "api port" and "8080". Both halves are
// cut from the lowercased copy, because lowercasing can change byte lengths and the offsets belong
// to that copy.
std::optional<std::pair<std::string, std::string>> split_assertion(std::string_view text) {
  std::string lower = to_lower(text);
  std::optional<std::size_t> at;
  std::size_t width = 0;
  for (auto sep : kSeparators) {
    auto pos = lower.find(sep);
    if (pos != std::string::npos && (!at || pos < *at)) at = pos, width = sep.size();
  }
  // The left side must be 2 to 100 bytes long. If the first separator fails this, later ones
  // aren't tried.
  if (!at || *at <= 1 || *at > 100) return std::nullopt;
  const std::string_view view(lower);
  return std::pair{normalized_form(view.substr(0, *at)), normalized_form(view.substr(*at + width))};
}

// Reduces a phrase to a key of one to four canonical words. Everything from the first origin word
// on is cut, so "the database from mysql" gives "database". The padding lets an origin word match
// at either end.
static std::optional<std::string> purpose_key(std::string_view phrase) {
  std::string padded = " " + std::string(phrase) + " ";
  if (auto cut = earliest(std::string_view(padded), kOriginWords)) padded.resize(*cut);
  std::vector<std::string> words;
  for (auto& w : canonical_words(padded)) {
    if (std::find(kFillers.begin(), kFillers.end(), w) == kFillers.end()) words.push_back(std::move(w));
  }
  if (words.empty() || words.size() > 4) return std::nullopt;
  return join(words);
}

static std::size_t blank_words(std::string_view text) {
  std::size_t count = 0;
  bool in_word = false;
  for (char c : text) {
    if (c == ' ') in_word = false;
    else if (!in_word) in_word = true, ++count;
  }
  return count;
}

// Needs the text in its original case: a word counts if a letter after its first is uppercase, as
// in "PostgreSQL" or "API". A capital at the start proves nothing, since sentences begin with one.
// Words between backticks count whatever their case. The names come back lowercased.
std::set<std::string> distinctive_names(std::string_view text) {
  std::set<std::string> names;
  for_each_word(text, [&](std::string_view word) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(word.data());
    const auto length = static_cast<std::int32_t>(word.size());
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    while (i < length) {
      U8_NEXT(s, i, length, c);
      if (c >= 0 && u_isupper(c)) {
        names.insert(to_lower(word));
        break;
      }
    }
    return true;
  });
  std::size_t piece = 0;
  std::size_t begin = 0;
  for (;;) {
    auto tick = text.find('`', begin);
    std::string_view part = text.substr(begin, tick == std::string_view::npos ? std::string_view::npos : tick - begin);
    // Splitting at backticks puts quoted text in the odd pieces: "use `redis` now" has "redis" as
    // piece 1. After an unclosed backtick, the rest of the text counts as quoted.
    if (piece % 2 == 1)
      for (auto& w : normalized_words(part, kSubjectWords)) names.insert(std::move(w));
    if (tick == std::string_view::npos) break;
    begin = tick + 1;
    ++piece;
  }
  return names;
}

// Looks only at the words before the first storage verb. A known name there wins; otherwise the
// word right before the verb is taken. {"redis", "cache", "store"} gives "redis" if that is a
// name, else "cache". A verb in first place leaves nothing to choose from.
std::optional<std::string> key_before_verb(const std::vector<std::string>& words, const std::set<std::string>& names) {
  auto verb = std::find_if(words.begin(), words.end(), [](const std::string& w) {
    return std::find(kStorageVerbs.begin(), kStorageVerbs.end(), w) != kStorageVerbs.end();
  });
  if (verb == words.end() || verb == words.begin()) return std::nullopt;
  for (auto it = words.begin(); it != verb; ++it)
    if (names.count(*it)) return *it;
  return *(verb - 1);
}

std::vector<std::string> normalized_words(std::string_view text, std::size_t limit) {
  std::vector<std::string> words;
  // The callback adds a word before it checks the limit, so 0 has to be handled here.
  if (limit == 0) return words;
  for_each_word(text, [&](std::string_view word) {
    words.push_back(to_lower(word));
    return words.size() < limit;
  });
  return words;
}

std::string normalized_form(std::string_view text) { return join(normalized_words(text, kSubjectWords)); }

// Hashes the normalized text without trying any pattern, which equals what subject_for returns
// when none of its patterns fits.
std::string legacy_subject(std::string_view label, std::string_view text) {
  return std::string(label) + ":" + sha256_hex(normalized_form(text));
}

// The first pattern that yields a key wins, so reordering the steps changes the subjects of texts
// that fit several.
std::string subject_for(std::string_view label, std::string_view text) {
  const std::string prefix = std::string(label) + ":";
  if (auto parts = split_assertion(text)) return prefix + parts->first;

  const std::string form = normalized_form(text);
  const std::string padded = " " + form + " ";
  // A negated sentence skips both phrase patterns, so "we do not use redis for the cache" doesn't
  // get the key of "we use redis for the cache".
  if (!contains_any(std::string_view(padded), kNegations)) {
    // "We use postgres for the database" gives the key "database": what is used is left out, so
    // another choice for the same purpose gets the same subject. At most four words may stand
    // between verb and role word.
    for (auto verb : kUseVerbs) {
      auto at = padded.find(verb);
      if (at == std::string::npos) continue;
      std::string_view rest = std::string_view(padded).substr(at + verb.size());
      for (auto role : kRoleWords) {
        auto r = rest.find(role);
        if (r == std::string_view::npos || r == 0) continue;
        if (blank_words(rest.substr(0, r)) > 4) continue;
        if (auto key = purpose_key(rest.substr(r + role.size()))) return prefix + *key;
      }
    }
    // "We moved the database from mysql to postgres" also gives "database", the same key as the
    // use pattern. Something must follow the target word, or the change has no destination.
    for (auto verb : kChangeVerbs) {
      auto at = padded.find(verb);
      if (at == std::string::npos) continue;
      std::string_view rest = std::string_view(padded).substr(at + verb.size());
      for (auto target : kTargets) {
        auto t = rest.find(target);
        if (t == std::string_view::npos) continue;
        std::string_view after = rest.substr(t + target.size());
        if (after.find_first_not_of(' ') == std::string_view::npos) continue;
        if (auto key = purpose_key(rest.substr(0, t))) return prefix + *key;
      }
    }
  }

  auto words = canonical_words(text);
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  // "PostgreSQL stores records" has the canonical words postgresql, store and data and the name
  // postgresql, so its key is "postgresql:store:data". Without a distinctive name the text goes on
  // to the hash.
  if (has("store") && has("data")) {
    auto names = distinctive_names(text);
    if (!names.empty()) {
      if (auto key = key_before_verb(words, names)) return prefix + *key + ":store:data";
    }
  }
  // Hashing the normalized form makes case and punctuation irrelevant, but a change of one word
  // within the limit gives another subject.
  return prefix + sha256_hex(form);
}

}  // namespace qv::shared_memory
