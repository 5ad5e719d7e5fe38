// quonvelli-hook: what coding agents run for every hook event, status-line refresh and MCP
// session. The first argument alone picks the mode.

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "hook/src/main/hook_mode.h"
#include "hook/src/main/io.h"
#include "hook/src/mcp/mcp.h"
#include "hook/src/statusline/statusline.h"

int main(int argc, char** argv) {
  // A closed socket or pipe is an error to handle, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  if (args.size() > 1 && args[1] == "mcp") {
    status = qv::hook::mcp_main({args.begin() + 1, args.end()});
  } else if (args.size() > 1 && args[1] == "statusline") {
    qv::hook::statusline_main({args.begin() + 1, args.end()});
  } else {
    const auto input = qv::hook::read_stdin();
    status = qv::hook::hook_main(args, input.ok ? std::string_view(input.bytes) : std::string_view());
  }
  // Workers may still block on the relay: end the process without running their destructors.
  std::_Exit(status);
}
