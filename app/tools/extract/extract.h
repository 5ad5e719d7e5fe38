#pragma once
// Text out of attached documents: one ZIP entry read within a shared byte budget, a small
// XML tokenizer, and the Word and Excel readers built on them; plus the two checks the
// attachment code makes on file names and Base64 payloads.
//
// All functions are plain and synchronous and keep no state between calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::platform {
class ZipArchive;
}

namespace qv::tools::extract {

// Uncompressed bytes one document may still have read from it.
inline constexpr std::uint64_t kDocumentReadBudget = 52'428'800;
inline constexpr std::uint64_t kMaxOfficeEntries = 2'000;
inline constexpr std::size_t kWorkbookTextRoom = 1'048'576;
inline constexpr std::size_t kMaxSheets = 32;
inline constexpr std::size_t kMaxSheetRows = 5'000;
inline constexpr std::size_t kMaxSheetColumns = 16'384;

inline constexpr std::string_view kTooLarge = "This document is too large to read.";
inline constexpr std::string_view kDamaged = "This document is damaged.";
inline constexpr std::string_view kNoSheets = "This Excel file has no sheets.";
inline constexpr std::string_view kNoWordBody = "This Word file has no document body.";
inline constexpr std::string_view kNotOffice = "This file is not a valid Office document.";
inline constexpr std::string_view kTooManyParts = "This document has too many parts to read safely.";

// The entry's text (invalid UTF-8 replaced by U+FFFD), nothing when the archive has no such
// entry or cannot open it, or a failure; what was read is taken from `budget`.
Result<std::optional<std::string>> read_zip_entry_text(const platform::ZipArchive& archive, std::string_view name,
                                                       std::uint64_t& budget);

struct XmlToken {
  enum class Kind : std::uint8_t { kOpen, kClose, kSelfClosing, kText };
  Kind kind = Kind::kText;
  std::string_view name;        // tags
  std::string_view attributes;  // open and self-closing tags
  std::string_view text;        // text tokens, entities not decoded
};

// The next token at the cursor, which moves past it; nothing at the end or at a tag that
// never closes. Declarations, comments and processing instructions are skipped. The views
// point into the cursor's text.
std::optional<XmlToken> next_xml_token(std::string_view& cursor);

// Decodes the five named references and numeric ones, in one pass; anything malformed stays
// as written.
std::string decode_xml_entities(std::string_view text);

// The raw (undecoded) value of `name` in a tag's attribute text.
std::optional<std::string_view> find_xml_attribute(std::string_view attributes, std::string_view name);

// The decoded `name` of an open or self-closing `sheet` tag.
std::optional<std::string> sheet_name_of_tag(const XmlToken& token);

// Appends the row's cells joined by tabs and a line feed (trailing empty cells dropped; an
// empty row appends nothing) and empties `cells`.
void write_sheet_row(std::vector<std::string>& cells, std::string& sheet_text);

// The workbook as text: a "## {name}" heading per sheet and tab-separated rows.
Result<std::string> extract_xlsx_text(const platform::ZipArchive& archive, std::uint64_t& budget);

// The body text of a Word document's "word/document.xml".
Result<std::string> extract_docx_text(const platform::ZipArchive& archive, std::uint64_t& budget);

enum class OfficeKind : std::uint8_t { kDocx, kXlsx };

// Opens the file as an Office archive and extracts its text, within the entry count and the
// read budget; failures carry the sentence shown to the model.
Result<std::string> extract_office_text(const std::filesystem::path& path, OfficeKind kind);

// The file name's extension in lower case; empty for none, ".." or a name not in UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

// True at the first character outside the Base64 alphabet (letters, digits, "+", "/", "=").
bool scan_base64_chars(std::string_view text);

}  // namespace qv::tools::extract
