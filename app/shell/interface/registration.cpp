// The area's entries in the command registry, and its managed state's defaults.

#include "app/decision/catalog.h"
#include "app/platform/autostart.h"
#include "app/shell/interface/interface.h"
#include "app/shell/interface/page_commands.h"

namespace qv::shell::interface {

namespace {

// The XDG autostart entry of this program.
class XdgAutostart final : public LaunchAtLogin {
 public:
  // Switching off needs no path. Switching on looks up the executable at that moment, and a failed
  // lookup returns before the entry is touched.
  Result<void> set_launch_at_login(bool on) const override {
    if (!on) return platform::disable_launch_at_login();
    auto program = platform::current_executable();
    if (!program) return std::move(program).error();
    return platform::enable_launch_at_login(*program);
  }
};

}  // namespace

// Only launch at login has a default; the displays and the chat listings stay null until they are
// set.
InterfaceState::InterfaceState() : launch_at_login(std::make_shared<XdgAutostart>()) {}

// The names in braces are the request's arguments, in the order of the handler's last parameters.
// The leading ones, such as the caller or the shared settings, are not named, so reordering a
// handler's arguments means reordering its list here.
void register_commands(ipc::CommandRegistry& r) {
  r.sync<&boot>("boot");
  r.sync<&save_settings>("save_settings", {"settings", "settingsPage"});
  r.sync<&moa_config_save>("moa_config_save", {"config"});
  r.sync<&quon_ui_query>("quon_ui_query", {"name", "args"});
  r.sync<&pages_list>("pages_list");
  r.sync<&page_data_get>("page_data_get", {"id", "key"});
  r.sync<&page_data_delete>("page_data_delete", {"id", "key"});
  r.sync<&page_decide>("page_decide", {"id", "action"});
}

}  // namespace qv::shell::interface
