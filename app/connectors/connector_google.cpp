#include "app/connectors/connector_google.h"

#include <openssl/sha.h>

#include <set>

#include <fmt/format.h>

namespace qv::connectors {

std::string operation_tool_name(std::string_view connection_id, std::string_view operation_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(operation_id.data()), operation_id.size(), digest);
  return fmt::format("connector_{}_{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", connection_id, digest[0], digest[1],
                     digest[2], digest[3], digest[4], digest[5]);
}

Result<std::vector<std::string>> operation_tool_names(std::string_view connection_id,
                                                      const std::vector<ApiOperation>& operations) {
  std::vector<std::string> names;
  std::set<std::string> given;
  for (const auto& op : operations) {
    std::string name = operation_tool_name(connection_id, op.id);
    if (!given.insert(name).second) return fail("The API description has duplicate operation names.");
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace qv::connectors
