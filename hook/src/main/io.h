#pragma once
// Standard input and output of the hook program, without stdio buffering.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::hook {

// Everything on standard input up to its end or `limit` bytes; `ok` false on a read error.
struct InputBytes {
  std::string bytes;
  bool ok = true;
};
InputBytes read_stdin(std::size_t limit = static_cast<std::size_t>(-1));

// Writes all of `bytes` to standard output; an agent that closed it gets nothing.
void write_stdout(std::string_view bytes);

}  // namespace qv::hook
