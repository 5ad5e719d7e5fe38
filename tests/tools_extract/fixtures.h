#pragma once
// Documents made at test time by Python: raw ZIP archives (with declared sizes that may lie
// and data that may be corrupted), Word files by python-docx and workbooks by openpyxl.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::test {

// Runs `python3 -c code arg...` with `input` on its standard input and fails the test when it
// does not exit 0.
void run_python(const std::string& code, const std::vector<std::string>& args = {}, std::string_view input = {});

// Writes a ZIP archive at `path`. Each entry of `entries`: {"name", "text"} or {"name",
// "zeros": N}; optional "declare": N (the uncompressed size the headers state), "corrupt":
// true (the compressed data is damaged), "stored": true (no compression).
void write_zip(const std::filesystem::path& path, const Json& entries);

}  // namespace qv::test
