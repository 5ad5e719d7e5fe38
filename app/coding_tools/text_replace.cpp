#include "app/coding_tools/text_replace.h"

#include <utility>

#include <fmt/format.h>

#include "app/coding/line_diff.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::coding_tools {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

std::string normalized_key(std::string_view line) { return normalize_typography(trim_end(line)); }

struct Range {
  std::size_t begin;
  std::size_t end;
};

std::vector<Range> exact_matches(std::string_view content, std::string_view old_text) {
  std::vector<Range> out;
  if (old_text.empty()) return out;
  for (std::size_t at = content.find(old_text); at != std::string_view::npos;
       at = content.find(old_text, at + old_text.size()))
    out.push_back({at, at + old_text.size()});
  return out;
}

std::vector<Range> tolerant_matches(std::string_view content, std::string_view old_text) {
  std::vector<Range> out;
  const std::vector<std::string> pattern = normalized_old_lines(trim_line_ends(old_text));
  bool all_empty = true;
  for (const auto& p : pattern) all_empty = all_empty && p.empty();
  if (all_empty) return out;
  struct FileLine {
    std::size_t begin;
    std::size_t end;  // without the line ending
    std::string key;
  };
  std::vector<FileLine> lines;
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t nl = content.find('\n', at);
    std::size_t stop = nl == std::string_view::npos ? content.size() : nl + 1;
    std::string_view whole = content.substr(at, stop - at);
    std::string_view body = trim_line_ends(whole);
    lines.push_back({at, at + body.size(), normalized_key(body)});
    at = stop;
  }
  const std::size_t width = pattern.size();
  std::size_t i = 0;
  while (i + width <= lines.size()) {
    bool same = true;
    for (std::size_t k = 0; k < width && same; ++k) same = lines[i + k].key == pattern[k];
    if (same) {
      out.push_back({lines[i].begin, lines[i + width - 1].end});
      i += width;
    } else {
      ++i;
    }
  }
  return out;
}

std::string not_found_hint(std::string_view content, std::string_view old_text) {
  for (std::string_view line : coding::diff_lines(old_text)) {
    const std::string trimmed = trim(line);
    if (trimmed.size() < 3) continue;
    const std::string needle = trim(normalize_typography(trimmed));
    std::size_t number = 0;
    for (std::string_view file_line : coding::diff_lines(content)) {
      ++number;
      if (normalize_typography(trim(file_line)).find(needle) != std::string::npos)
        return fmt::format(" Line {} reads: {}", number, cut_chars(trim_end(file_line), 200));
    }
    return {};
  }
  return {};
}

}  // namespace

std::string normalize_typography(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (b0 == 0xE2 && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      const unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      char mapped = 0;
      if (cp == 0x2007 || cp == 0x2009 || cp == 0x200A || cp == 0x202F)
        mapped = ' ';
      else if ((cp >= 0x2010 && cp <= 0x2015) || cp == 0x2212)
        mapped = '-';
      else if ((cp >= 0x2018 && cp <= 0x201B) || cp == 0x2032)
        mapped = '\'';
      else if ((cp >= 0x201C && cp <= 0x201F) || cp == 0x2033)
        mapped = '"';
      else if (cp == 0x2026)
        mapped = '.';
      if (mapped != 0) {
        out.push_back(mapped);
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> normalized_old_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t nl = text.find('\n', at);
    std::string_view piece = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    out.push_back(normalized_key(piece));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

Result<ReplaceOutcome> replace_in_text(std::string_view content, std::string_view old_text, std::string_view new_text,
                                       bool replace_all) {
  std::string old_adapted(old_text);
  std::string new_adapted(new_text);
  if (content.find("\r\n") != std::string_view::npos && old_text.find('\r') == std::string_view::npos) {
    replace_every(old_adapted, "\n", "\r\n");
    replace_every(new_adapted, "\n", "\r\n");
  }
  ReplaceOutcome outcome;
  std::vector<Range> ranges = exact_matches(content, old_adapted);
  std::string replacement = new_adapted;
  if (ranges.empty()) {
    ranges = tolerant_matches(content, old_adapted);
    if (!ranges.empty()) {
      outcome.tolerant = true;
      replacement = std::string(trim_line_ends(new_adapted));
    }
  }
  if (ranges.empty())
    return fail(fmt::format("old_text was not found in the file. It must match the file's text, including indentation, "
                            "without the line-number prefix.{} Read the file again if unsure. Nothing was written.",
                            not_found_hint(content, old_text)));
  if (!replace_all && ranges.size() > 1)
    return fail(fmt::format("old_text matches {} places. Add surrounding lines so it identifies one, or set replace_all "
                            "to change every occurrence. Nothing was written.",
                            ranges.size()));
  std::size_t copied = 0;
  for (const Range& r : ranges) {
    outcome.text.append(content.substr(copied, r.begin - copied));
    outcome.text += replacement;
    copied = r.end;
  }
  outcome.text.append(content.substr(copied));
  outcome.replacements = ranges.size();
  return outcome;
}

}  // namespace qv::coding_tools
