#pragma once
// Where a tool's path argument points: the coding tools resolve a relative path against the
// conversation's working folder. They manage the one implementation; the tool chain's disk
// check after a write reads the path the same way.
//
// Thread safety: an implementation may be called from many turns at once.

#include <filesystem>
#include <string_view>

namespace qv::tools {

class ToolPaths {
 public:
  virtual ~ToolPaths() = default;
  // An absolute path as it stands, a relative one joined onto the conversation's working folder.
  virtual std::filesystem::path resolve(std::string_view conversation, std::string_view path) const = 0;
};

}  // namespace qv::tools
