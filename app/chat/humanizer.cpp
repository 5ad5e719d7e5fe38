/*
 * Cleans a finished chat reply in two stages. `start_humanizing` handles the dashes and lists the
 * stock phrases found in the prose; if that list is empty, the reply is settled without a model.
 * Otherwise `humanize_reply` sends the text and the list to the rewriter, then measures the answer
 * against the text it sent: length, links and numbers, and count of phrases. An answer that is
 * missing, failed or refused falls back to the text from the first stage, so a rewrite can only
 * replace a reply after passing every check.
 */
#include "app/chat/humanizer.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/async/stop_signal.h"
#include "app/chat/loop_parts.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::chat {
namespace {

// Entries must be in lower case, since they are compared with lowered text. The punctuation is
// part of the match: "claro!" and "claro, " open a reply with filler, while "claro" followed by
// another word counts only before "que".
constexpr std::array<std::string_view, 19> kOpeners = {
    "claro!",         "claro,",        "claro que",     "com certeza", "certamente",
    "perfeito!",      "perfeito,",     "ótimo!",        "ótima!",      "excelente!",
    "ótima pergunta", "boa pergunta",  "excelente pergunta", "sure!",  "sure,",
    "of course",      "absolutely",    "certainly",     "great question"};

// Entries may overlap, and each one found counts: "It's not just speed" yields both "it's not
// just" and "not just". `humanize_reply` compares these counts, so adding an entry also shifts
// what it accepts.
constexpr std::array<std::string_view, 32> kStockPhrases = {
    "não é só",           "não é apenas",          "não apenas",          "não só",
    "vale ressaltar",     "vale destacar",         "vale lembrar",        "vale notar",
    "é importante notar", "é importante destacar", "é importante ressaltar", "é importante lembrar",
    "cabe ressaltar",     "cabe destacar",         "fico à disposição",   "espero ter ajudado",
    "espero que isso ajude", "se precisar de algo", "qualquer coisa é só", "it's not just",
    "it is not just",     "not just",              "not only",            "i hope this helps",
    "let me know if",     "you're absolutely right", "you are absolutely right", "delve",
    "tapestry",           "testament to",          "at its core",         "the real question"};

// The label "Remove" is the one `humanize_reply` writes at the head of the user text; the two have
// to change together.
constexpr std::string_view kRewriteInstruction =
    "Rewrite this chat reply so it reads like a person wrote it. Keep every fact, number, name, link and the "
    "language it is in, and add nothing. Keep about the same length and the same tone. Remove the phrases listed "
    "under \"Remove\". Return only the rewritten reply, with no comment before or after it.";

// Lines end in CR LF, as the rules were written. The companion's system text carries the same
// text, and so do the quick line and the background runs that speak for the companion.
constexpr std::string_view kShortForm =
    "# Humanizer: remove AI writing patterns\r\n"
    "The short form of the Humanizer rules, for writing replies as you go.\r\n"
    "\r\n"
    "Every sentence must add something. Keep every fact and add none. Give an opinion only where the voice calls "
    "for one.\r\n"
    "\r\n"
    "Cut on sight:\r\n"
    "- \"Not X but Y\" constructions: \"It's not a bug, it's a feature.\"\r\n"
    "- One-line closers and dramatic fragments: \"And that changes everything.\" \"Simple as that.\"\r\n"
    "- Sayings that sound deep: \"Data is only as good as the questions you ask.\"\r\n"
    "- Staged run-ups: \"Here's the thing:\", \"The catch?\", \"Let's break it down.\"\r\n"
    "- Arguing with no one: \"Some might say this is overkill. It isn't.\"\r\n"
    "- Chatbot residue in any language: \"Great question!\", \"I hope this helps!\", \"Let me know if you need "
    "anything else.\"\r\n"
    "- Guesses dressed as knowledge-limit disclaimers: \"As of my last update...\" when you simply do not know.\r\n"
    "- Text about the text: \"In this answer I will explain...\", \"To sum up...\"\r\n"
    "\r\n"
    "Rhythm and shape:\r\n"
    "- No forced triads: list two or four things when that is what there is.\r\n"
    "- No run of sentences with the same subject.\r\n"
    "- No em or en dashes unless the user writes with them; use a comma, a colon or a new sentence.\r\n"
    "- Qualifiers only for real doubt.\r\n"
    "- Active voice where it shows who acts.\r\n"
    "\r\n"
    "Inflation:\r\n"
    "- Avoid these words: crucial, delve, enhance, intricate, pivotal, robust, seamless, showcase, underscore, "
    "landscape, tapestry, leverage.\r\n"
    "- No inflated significance (\"a testament to\", \"plays a vital role\"). Say how things relate.\r\n"
    "- No riders ending in -ing bolted onto a fact (\"..., highlighting its importance\").\r\n"
    "- No sales language and no unnamed authority (\"experts agree\").\r\n"
    "- Plain is, are and has instead of \"serves as\", \"boasts\" or \"stands as\".\r\n"
    "\r\n"
    "Formatting:\r\n"
    "- No decorative bold and no bold labels on every list item.\r\n"
    "- No title-case headings, and no emojis or arrows in headings.\r\n"
    "- A short reply needs no heading and no list.\r\n"
    "\r\n"
    "The reader:\r\n"
    "- Lead with the decision or the result, then the reasons.\r\n"
    "\r\n"
    "Em português:\r\n"
    "- Corte: \"vale ressaltar\", \"é importante notar\", \"é importante destacar\", \"cabe ressaltar\", \"vale "
    "lembrar\", \"não é só X, é Y\", \"em resumo\", \"em suma\", \"espero ter ajudado\", \"fico à disposição\", "
    "\"se precisar de algo\", \"qualquer coisa é só chamar\", \"ótima pergunta\", \"com certeza!\".\r\n"
    "- Formas informais (\"pra\", \"tá\", \"vc\") estão certas quando a pessoa escreve assim.\r\n"
    "\r\n"
    "Before and after:\r\n"
    "Before: \"Ótima pergunta! Vale ressaltar que o prazo não é só importante, é essencial. Espero ter ajudado!\"\r\n"
    "After: \"O prazo é sexta. Depois disso a taxa dobra.\"\r\n"
    "\r\n"
    "Before: \"Claro! É importante notar que o arquivo foi salvo com sucesso. Fico à disposição!\"\r\n"
    "After: \"Salvei o arquivo em Documentos/relatorio.pdf.\"\r\n"
    "\r\n"
    "Before: \"Em resumo, a reunião foi produtiva e trouxe insights valiosos.\"\r\n"
    "After: \"Na reunião ficou decidido que o lançamento passa para março.\"\r\n"
    "\r\n"
    "Before: \"Great question! At its core, the issue isn't just the cache, it's the whole pipeline. I hope this "
    "helps!\"\r\n"
    "After: \"The cache is stale because the build step skips the hash. Clearing it fixes the page.\"\r\n"
    "\r\n"
    "What stays:\r\n"
    "- Phrases inside quotations, titles or proper names, or in the person's own voice, stay.\r\n"
    "- Code, data, commands, citations and interactive-UI syntax stay exactly as they are.\r\n";

// Steps over one code point; a negative value for an invalid byte.
UChar32 next_cp(std::string_view s, std::size_t& i) {
  UChar32 c;
  // U8_NEXT works on signed 32-bit offsets and reads the byte at `pos` before looking at `len`, so
  // callers must pass an `i` below the size. It moves on by at least one byte even on bad input,
  // which is what ends the loops built on this.
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// An invalid byte is not a space, so it stays inside the word it stands in.
bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_word_edge(UChar32 c) {
  // Both are kept at the ends of a word so that a path or a scheme is not cut short: "(docs/),"
  // trims to "docs/".
  if (c == ':' || c == '/') return true;
  if (c < 0) return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view without_leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The position is saved before the step, so the first character that is not a space stays in
    // the result. The result is a view into `s` and lives no longer than its text.
    std::size_t at = i;
    if (!is_space(next_cp(s, i))) return s.substr(at);
  }
  return {};
}

// The line without its inline code; an unclosed span runs to the line's end.
std::string without_inline_code(std::string_view line) {
  std::string out;
  bool in_code = false;
  // Going byte by byte is fine in UTF-8: a backtick byte is never part of a longer character.
  for (char c : line) {
    if (c == '`') {
      in_code = !in_code;
      continue;
    }
    if (!in_code) out.push_back(c);
  }
  return out;
}

// A word trimmed until both ends are a letter, a digit, ":" or "/".
std::string_view trim_word(std::string_view word) {
  // Code points can only be decoded forwards here, so their bounds are gathered first and the trim
  // from the right then works on whole characters. Only the ends are cut: "(R$42)," becomes
  // "R$42", with the "$" inside kept.
  std::vector<std::pair<std::size_t, std::size_t>> cps;  // byte start and end of each code point
  for (std::size_t i = 0; i < word.size();) {
    std::size_t at = i;
    (void)next_cp(word, i);
    cps.emplace_back(at, i);
  }
  std::size_t first = 0, last = cps.size();
  auto edge = [&](std::size_t k) {
    std::size_t i = cps[k].first;
    return is_word_edge(next_cp(word, i));
  };
  while (first < last && !edge(first)) ++first;
  while (last > first && !edge(last - 1)) --last;
  if (first == last) return {};
  return word.substr(cps[first].first, cps[last - 1].second - cps[first].first);
}

bool writes_with_dashes(const std::vector<std::string>& texts) {
  // One em or en dash in a single text is enough; a plain hyphen does not count. With no texts the
  // answer is false, and the reply's dashes are replaced.
  return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("\u2014") != std::string::npos || t.find("\u2013") != std::string::npos;
  });
}

}  // namespace

std::string_view humanizer_short_form() { return kShortForm; }

std::vector<std::string> find_writing_patterns(std::string_view text, const std::vector<std::string>& allowed) {
  std::string prose;
  bool fenced = false;
  // `<=` lets the last line through when no newline ends it; `start` then becomes size + 1 and the
  // loop stops.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const std::string_view head = without_leading_space(piece);
    // The fence lines themselves are dropped too, and a fence never closed hides everything down
    // to the end of the text.
    if (head.starts_with("```")) {
      fenced = !fenced;
    } else if (!fenced && !head.starts_with(">")) {
      prose += without_inline_code(piece);
      prose += '\n';
    }
    start = end + 1;
  }
  const std::string lower = to_lower(prose);
  // Openers are tried against what is left after code and quoted lines are gone, so "Claro!" below
  // a quoted line still counts as an opening.
  const std::string_view lead = without_leading_space(lower);
  std::string allowed_text;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    // The newline keeps a phrase from being found across the end of one text and the start of the
    // next.
    if (i > 0) allowed_text += '\n';
    allowed_text += to_lower(allowed[i]);
  }
  std::vector<std::string> found;
  for (auto opener : kOpeners)
    if (lead.starts_with(opener)) found.emplace_back(opener);
  for (auto phrase : kStockPhrases)
    if (lower.find(phrase) != std::string::npos) found.emplace_back(phrase);
  // An opener is excused wherever the person used it, not just at the start of a text. Each phrase
  // is listed once however often it occurs, so the size of the result counts distinct phrases.
  std::erase_if(found, [&](const std::string& p) { return allowed_text.find(p) != std::string::npos; });
  return found;
}

std::vector<std::string> find_link_patterns(std::string_view text) {
  std::vector<std::string> out;
  std::size_t ticks = 0, from = 0;
  // The round at `text.size()` acts as a last backtick, so an unclosed span is taken too: "a `b` c
  // `d" gives "b" and "d".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '`') continue;
    if (ticks % 2 == 1) out.emplace_back(text.substr(from, i - from));
    if (i < text.size()) ++ticks;
    from = i + 1;
  }
  // This second walk splits the whole text at white space, code spans included, so a span holding
  // a digit can add its words as well.
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size()) {
      std::size_t at = i;
      if (!is_space(next_cp(text, i))) {
        i = at;
        break;
      }
    }
    const std::size_t begin = i;
    std::size_t end = i;
    while (i < text.size()) {
      std::size_t at = i;
      if (is_space(next_cp(text, i))) {
        // `i` is already past the space, so the word must end at `at`; a word that runs to the end
        // of the text gets its end from the line after this block.
        end = at;
        break;
      }
      end = i;
    }
    if (end <= begin) continue;
    const std::string_view word = trim_word(text.substr(begin, end - begin));
    if (word.empty()) continue;
    // "Pago R$42 até 10/3." gives "R$42" and "10/3", the full stop trimmed away.
    const bool digit = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (word.find("://") != std::string_view::npos || digit) out.emplace_back(word);
  }
  // Sorting and dropping repeats lets two texts be compared by `==` as sets: a rewrite may move a
  // number or mention it twice, but not lose, alter or add one.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> HumanizeStart::without_model(std::string_view reply) const {
  if (working == reply) return std::nullopt;
  return working;
}

HumanizeStart start_humanizing(std::string_view reply, const std::vector<std::string>& recent_user_texts,
                               bool can_rewrite) {
  HumanizeStart start;
  start.dashes = writes_with_dashes(recent_user_texts);
  start.working = start.dashes ? std::string(reply) : replace_dashes(reply);
  // The limits apply to the text after its dashes are handled, and exactly `kRewriteMaxChars`
  // still passes. Returning here leaves `patterns` empty, which is how `asks_model` comes to say
  // no.
  if (!can_rewrite || utf8_length(start.working) > kRewriteMaxChars || start.working.find("```") != std::string::npos)
    return start;
  start.patterns = find_writing_patterns(start.working, recent_user_texts);
  return start;
}

Task<std::optional<std::string>> humanize_reply(std::string reply, std::vector<std::string> recent_user_texts,
                                                ReplyRewriter rewrite, std::shared_ptr<StopSignal> stop) {
  // The start is made before the moves below, while the reply, the texts and the rewriter are all
  // still intact; it holds its own copy of the text.
  HumanizeStart start = start_humanizing(reply, recent_user_texts, static_cast<bool>(rewrite));
  co_return co_await humanize_reply(std::move(reply), std::move(start), std::move(recent_user_texts),
                                    std::move(rewrite), std::move(stop));
}

Task<std::optional<std::string>> humanize_reply(std::string reply, HumanizeStart start,
                                                std::vector<std::string> recent_user_texts, ReplyRewriter rewrite,
                                                std::shared_ptr<StopSignal> stop) {
  // `recent_user_texts` must be the texts `start` was made from: they excuse phrases in the
  // rewrite below, and its count is compared with that of `start.patterns`.
  const bool dashes = start.dashes;
  const std::string& working = start.working;
  const std::vector<std::string>& patterns = start.patterns;
  auto unchanged_or_working = [&]() -> std::optional<std::string> { return start.without_model(reply); };
  if (!start.asks_model() || !rewrite) co_return unchanged_or_working();

  std::string system = fmt::format("{}\n\n{}", kRewriteInstruction, trim(kShortForm));
  std::string user = fmt::format("Remove: {}\n\nReply:\n{}", fmt::join(patterns, ", "), working);
  std::optional<Result<std::string>> answer;
  try {
    if (stop) {
      auto asked = rewrite(std::move(system), std::move(user));
      answer = co_await until_stopped(std::move(asked), *stop);
    } else {
      answer = co_await rewrite(std::move(system), std::move(user));
    }
  } catch (...) {
    // Anything thrown while asking counts as no answer, so it ends in the fallback below and does
    // not reach the caller.
    answer.reset();
  }
  if (!answer || !answer->ok()) co_return unchanged_or_working();

  std::string candidate = trim(answer->value());
  // The model may bring dashes back, so they are replaced again, before the measuring, and the
  // checks see the text that would be returned.
  if (!dashes) candidate = replace_dashes(candidate);
  const std::size_t h = utf8_length(working), k = utf8_length(candidate);
  // The length must be from half of `h` to 1.3 times `h` plus 20, in whole numbers: for 100
  // characters 50 to 150, for 1000 characters 500 to 1320. The fixed 20 gives short replies some
  // room. Phrases need only become fewer, so going from three to two is enough.
  const bool accepted = k != 0 && 2 * k >= h && 10 * k <= 13 * h + 200 &&
                        find_link_patterns(candidate) == find_link_patterns(working) &&
                        find_writing_patterns(candidate, recent_user_texts).size() < patterns.size();
  if (!accepted) co_return unchanged_or_working();
  // The count is of the phrases the model was asked to remove; some may remain in the accepted
  // text.
  log_line("ui  a reply was rewritten for {} writing pattern(s)", patterns.size());
  co_return candidate;
}

}  // namespace qv::chat
