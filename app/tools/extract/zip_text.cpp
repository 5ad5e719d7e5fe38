#include <variant>

#include "app/core/utf8.h"
#include "app/platform/zip.h"
#include "app/tools/extract/extract.h"

namespace qv::tools::extract {

Result<std::optional<std::string>> read_zip_entry_text(const platform::ZipArchive& archive, std::string_view name,
                                                       std::uint64_t& budget) {
  auto entry = archive.find(name);
  if (!entry) return std::optional<std::string>();
  if (entry->declared_size > budget) return fail(std::string(kTooLarge));
  // One byte past the budget tells an entry that lied about its size from one that fits.
  std::string bytes;
  switch (archive.read(*entry, budget + 1, bytes)) {
    case platform::ZipRead::kUnopenable:
      return std::optional<std::string>();
    case platform::ZipRead::kError:
      return fail(std::string(kDamaged));
    case platform::ZipRead::kOk:
      break;
  }
  if (bytes.size() > budget) return fail(std::string(kTooLarge));
  budget -= bytes.size();
  return std::optional<std::string>(lossy_utf8(bytes));
}

Result<std::string> extract_office_text(const std::filesystem::path& path, OfficeKind kind) {
  auto opened = platform::ZipArchive::open(path);
  if (auto* failure = std::get_if<platform::ZipOpenFailure>(&opened)) {
    if (failure->file_unreadable) return fail("Could not open the file: " + failure->system_text);
    return fail(std::string(kNotOffice));
  }
  const auto& archive = std::get<platform::ZipArchive>(opened);
  if (archive.entry_count() > kMaxOfficeEntries) return fail(std::string(kTooManyParts));
  std::uint64_t budget = kDocumentReadBudget;
  return kind == OfficeKind::kXlsx ? extract_xlsx_text(archive, budget) : extract_docx_text(archive, budget);
}

std::string lowercase_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension) || !is_valid_utf8(name)) return {};
  return to_lower(extension);
}

bool scan_base64_chars(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=';
    if (!ok) return true;
  }
  return false;
}

}  // namespace qv::tools::extract
