#include "app/coding_tools/diagnostics.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/coding_tools/graphql_check.h"
#include "app/core/json_faults.h"
#include "app/core/text.h"
#include "app/core/utf8.h"

namespace qv::coding_tools {

namespace {

// The line and column (both from 1) of the byte at `offset` (counted from 1).
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t stop = std::min(offset, text.size());
  for (std::size_t i = 0; i < stop; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::optional<std::string> json_error(std::string_view text) {
  auto fault = json_fault(text, "file");
  if (!fault) return std::nullopt;
  if (fault->too_deep) return fault->message;
  std::string message = std::move(fault->message);
  // Without the library's own prefix and position: the position is written in our form.
  if (auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
  auto [line, column] = position_of(text, fault->byte);
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::optional<std::string> yaml_error(std::string_view text) {
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() > 1) return std::string("deserializing from YAML containing more than one document is not supported");
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    return std::string(e.what());
  }
}

std::string first_line_cut(std::string_view message) {
  if (auto nl = message.find_first_of("\r\n"); nl != std::string_view::npos) message = message.substr(0, nl);
  return cut_chars(trim(message), 300);
}

}  // namespace

std::optional<OrderedJson> write_diagnostics(std::string_view display_path, std::string_view text) {
  if (text.size() > kDiagnosedBytes) return std::nullopt;
  const std::filesystem::path path{std::string(display_path)};
  std::string ext = path.has_extension() && path.stem() != "" ? path.extension().string() : std::string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (!is_valid_utf8(ext)) ext.clear();
  ext = to_lower(ext);
  std::optional<std::string> error;
  if (ext == "json")
    error = json_error(text);
  else if (ext == "yaml" || ext == "yml")
    error = yaml_error(text);
  else if (ext == "graphql" || ext == "gql") {
    if (auto found = graphql_query_error(text)) error = fmt::format("query parse error: {}", *found);
  }
  if (!error) return std::nullopt;
  OrderedJson entry = OrderedJson::object();
  entry["severity"] = "error";
  entry["message"] = first_line_cut(*error);
  return OrderedJson::array({entry});
}

}  // namespace qv::coding_tools
