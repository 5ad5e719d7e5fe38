// The floor of the start-up benchmark: writes shell.json the way the program does, then exits.
#include <unistd.h>

#include "app/core/json.h"
#include "app/core/random.h"
#include "app/ipc/server.h"

int main() {
  using namespace qv;
  OrderedJson info;
  info["port"] = 1;
  info["pid"] = ::getpid();
  OrderedJson windows = OrderedJson::object();
  for (const char* label : {"island", "settings", "workspace", "transcript", "secure-login"})
    windows[label] = random_hex(32);
  info["windows"] = windows;
  info["schemeToken"] = random_hex(32);
  return ipc::write_shell_json(ipc::shell_json_path(), info) ? 0 : 1;
}
