#include <algorithm>
#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/tools/extract/extract.h"

namespace qv::tools::extract {

namespace {

using Kind = XmlToken::Kind;

bool is_open(const XmlToken& t, std::string_view name) { return t.kind == Kind::kOpen && t.name == name; }
bool is_close(const XmlToken& t, std::string_view name) { return t.kind == Kind::kClose && t.name == name; }
bool is_self_closing(const XmlToken& t, std::string_view name) {
  return t.kind == Kind::kSelfClosing && t.name == name;
}

Result<std::vector<std::string>> shared_strings(const platform::ZipArchive& archive, std::uint64_t& budget) {
  auto entry = read_zip_entry_text(archive, "xl/sharedStrings.xml", budget);
  if (!entry) return std::move(entry).error();
  std::vector<std::string> strings;
  if (!*entry) return strings;
  std::string_view cursor = **entry;
  bool in_item = false, in_phonetic = false, in_text = false;
  std::string current;
  while (auto t = next_xml_token(cursor)) {
    if (is_open(*t, "si")) {
      current.clear();
      in_item = true;
    } else if (is_open(*t, "rPh")) {
      in_phonetic = true;
    } else if (is_open(*t, "t")) {
      if (in_item && !in_phonetic) in_text = true;
    } else if (is_close(*t, "t")) {
      in_text = false;
    } else if (is_close(*t, "rPh")) {
      in_phonetic = false;
    } else if (is_close(*t, "si")) {
      strings.push_back(std::move(current));
      current.clear();
      in_item = false;
    } else if (is_self_closing(*t, "si")) {
      strings.emplace_back();
    } else if (t->kind == Kind::kText && in_text) {
      current += decode_xml_entities(t->text);
    }
  }
  return strings;
}

Result<std::vector<std::string>> sheet_names(const platform::ZipArchive& archive, std::uint64_t& budget) {
  auto entry = read_zip_entry_text(archive, "xl/workbook.xml", budget);
  if (!entry) return std::move(entry).error();
  std::vector<std::string> names;
  if (!*entry) return names;
  std::string_view cursor = **entry;
  while (auto t = next_xml_token(cursor))
    if (auto name = sheet_name_of_tag(*t)) names.push_back(std::move(*name));
  return names;
}

// "B12" is column 1; letters past what a sheet holds saturate, so the cell is dropped.
std::size_t column_of_reference(std::string_view r) {
  std::size_t column = 0;
  bool any = false;
  for (char c : r) {
    int letter = c >= 'A' && c <= 'Z' ? c - 'A' + 1 : c >= 'a' && c <= 'z' ? c - 'a' + 1 : 0;
    if (letter == 0) break;
    any = true;
    column = std::min<std::size_t>(column * 26 + static_cast<std::size_t>(letter), std::size_t{1} << 40);
  }
  return any ? column - 1 : 0;
}

std::optional<std::size_t> shared_index(std::string_view value) {
  std::string trimmed = trim(value);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::size_t>(n);
}

// Trailing white space removed; a guard character keeps `trim` off the leading white space.
std::string trim_end(std::string_view line) { return trim("\x01" + std::string(line)).substr(1); }

struct SheetWalk {
  const std::vector<std::string>& strings;
  std::size_t room;
  std::string text;
  bool cut = false;  // the room ran out: no further sheets
};

std::string cell_text(std::string_view type, const std::string& value, const std::vector<std::string>& strings) {
  if (type == "b") return trim(value) == "1" ? "TRUE" : "FALSE";
  if (type == "s") {
    auto index = shared_index(value);
    return index && *index < strings.size() ? strings[*index] : std::string();
  }
  return value;
}

void walk_sheet(std::string_view cursor, SheetWalk& w) {
  std::vector<std::string> row;
  std::size_t column = 0;
  std::string type, value;
  bool in_value = false, in_inline = false;
  std::size_t row_bytes = 0, rows_done = 0;
  while (auto t = next_xml_token(cursor)) {
    if (is_open(*t, "row")) {
      row.clear();
      row_bytes = 0;
    } else if (is_open(*t, "c")) {
      auto r = find_xml_attribute(t->attributes, "r");
      column = r ? column_of_reference(*r) : row.size();
      type = std::string(find_xml_attribute(t->attributes, "t").value_or(""));
      value.clear();
    } else if (is_open(*t, "v")) {
      in_value = true;
    } else if (is_open(*t, "is")) {
      in_inline = true;
    } else if (is_open(*t, "t") && in_inline) {
      in_value = true;
    } else if (t->kind == Kind::kText && in_value) {
      value += decode_xml_entities(t->text);
    } else if (is_close(*t, "v")) {
      in_value = false;
    } else if (is_close(*t, "t") && in_inline) {
      in_value = false;
    } else if (is_close(*t, "is")) {
      in_inline = false;
    } else if (is_close(*t, "c")) {
      std::string cell = cell_text(type, value, w.strings);
      if (column >= kMaxSheetColumns) continue;
      if (std::max(column + 1, row.size()) + cell.size() + row_bytes + w.text.size() + 5 > w.room) {
        write_sheet_row(row, w.text);
        w.text += "…\n";
        w.cut = true;
        return;
      }
      if (row.size() <= column) row.resize(column + 1);
      std::replace(cell.begin(), cell.end(), '\t', ' ');
      std::replace(cell.begin(), cell.end(), '\n', ' ');
      row_bytes = row_bytes - row[column].size() + cell.size();
      row[column] = std::move(cell);
    } else if (is_close(*t, "row")) {
      write_sheet_row(row, w.text);
      if (++rows_done == kMaxSheetRows) {
        w.text += "…\n";
        return;
      }
    }
  }
}

}  // namespace

void write_sheet_row(std::vector<std::string>& cells, std::string& sheet_text) {
  while (!cells.empty() && cells.back().empty()) cells.pop_back();
  if (!cells.empty()) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) sheet_text += '\t';
      sheet_text += cells[i];
    }
    sheet_text += '\n';
  }
  cells.clear();
}

Result<std::string> extract_xlsx_text(const platform::ZipArchive& archive, std::uint64_t& budget) {
  auto strings = shared_strings(archive, budget);
  if (!strings) return std::move(strings).error();
  auto names = sheet_names(archive, budget);
  if (!names) return std::move(names).error();
  std::string output;
  std::size_t sheets_read = 0;
  for (std::size_t number = 1; number <= kMaxSheets; ++number) {
    auto entry = read_zip_entry_text(archive, fmt::format("xl/worksheets/sheet{}.xml", number), budget);
    if (!entry) return std::move(entry).error();
    if (!*entry) break;
    ++sheets_read;
    std::string name = number <= names->size() ? (*names)[number - 1] : fmt::format("Sheet {}", number);
    output += fmt::format("## {}\n", name);
    SheetWalk walk{*strings, output.size() < kWorkbookTextRoom ? kWorkbookTextRoom - output.size() : 0, {}, false};
    walk_sheet(**entry, walk);
    output += walk.text;
    output += '\n';
    if (walk.cut) break;
  }
  if (sheets_read == 0) return fail(std::string(kNoSheets));
  return trim(output);
}

Result<std::string> extract_docx_text(const platform::ZipArchive& archive, std::uint64_t& budget) {
  auto entry = read_zip_entry_text(archive, "word/document.xml", budget);
  if (!entry) return std::move(entry).error();
  if (!*entry) return fail(std::string(kNoWordBody));
  std::string collected;
  bool in_text = false;
  std::string_view cursor = **entry;
  while (auto t = next_xml_token(cursor)) {
    if (is_open(*t, "w:t")) in_text = true;
    else if (is_close(*t, "w:t")) in_text = false;
    else if (is_close(*t, "w:p")) collected += '\n';
    else if (is_close(*t, "w:tc")) collected += '\t';
    else if (is_self_closing(*t, "w:br") || is_self_closing(*t, "w:cr")) collected += '\n';
    else if (is_self_closing(*t, "w:tab")) collected += '\t';
    else if (t->kind == Kind::kText && in_text) collected += decode_xml_entities(t->text);
  }
  std::string joined;
  bool previous_blank = false;
  std::size_t start = 0;
  while (start <= collected.size()) {
    std::size_t end = collected.find('\n', start);
    if (end == std::string::npos) end = collected.size();
    std::string_view line = std::string_view(collected).substr(start, end - start);
    std::string kept = trim_end(line);
    bool blank = kept.empty();
    if (!(blank && previous_blank)) {
      joined += kept;
      joined += '\n';
    }
    previous_blank = blank;
    start = end + 1;
  }
  return trim(joined);
}

}  // namespace qv::tools::extract
