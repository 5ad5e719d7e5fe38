// About documents, windows, system pages, calls, links and the code editor.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/core/log.h"
#include "app/platform/browser.h"
#include "app/platform/process.h"
#include "app/platform/program_search.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/update/update.h"
#include "app/shell/window_commands/commands_internal.h"
#include "app/shell/window_commands/window_commands.h"

namespace qv::shell::window_commands {

namespace fs = std::filesystem;

namespace {

// The pointer is borrowed from the caller's state and never null on success, so callers
// dereference it once they have checked the result.
Result<shell::desktop::Desktop*> find_desktop(const ipc::Caller& caller, std::string_view command) {
  auto* d = caller.state().find<shell::desktop::Desktop>();
  if (d == nullptr) return fail(ipc::missing_state_error(command, "desktop::Desktop"));
  return d;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> program_folder() {
  std::error_code ec;
  // The link names the running executable wherever it was started from. If it cannot be read the
  // result is none, and about_open goes to the web copy.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().string();
}

bool launch_detached(std::vector<std::string> argv) {
  if (argv.empty()) return false;
  // `setsid` would search PATH for a bare name itself, trusting any folder.
  if (argv[0].find('/') == std::string::npos) {
    auto program = platform::find_trusted_program(argv[0]);
    if (!program) return false;
    argv[0] = program->string();
  }
  platform::SpawnOptions options;
  options.in = platform::Stdio::null;
  options.out = platform::Stdio::null;
  options.err = platform::Stdio::null;
  options.outlives_program = true;
  // `setsid -f` forks the program into a session of its own and returns at once, so the
  // program is neither in this program's process job nor killed with it at exit.
  if (auto setsid = platform::find_trusted_program("setsid")) {
    options.argv = {setsid->string(), "-f"};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    auto child = platform::spawn_process(options);
    if (!child) return false;
    // This waits for `setsid` itself, which exits right after forking, not for the launched
    // program. True therefore means the fork succeeded; a timeout or a non-zero exit gives false.
    auto status = (*child)->wait_for(std::chrono::seconds(5));
    return status && status->success();
  }
  options.argv = std::move(argv);
  auto child = platform::spawn_process(options);
  if (!child) return false;
  // Without `setsid` the program is a direct child. A detached thread owns the handle and waits
  // for it, so the child is reaped when it ends and the caller is not held up. True here means
  // only that it was started.
  std::thread([c = std::move(child).value()]() mutable { c->wait(); }).detach();
  return true;
}

void open_url_in_browser(std::string_view target) { platform::open_in_default_browser(std::string(target)); }

Result<Json> about_open(const ipc::Caller& caller, std::string name) {
  if (caller.label() != "settings" && caller.label() != "workspace")
    return fail("Only Settings can open these documents.");
  // `local` stays empty for a document that has no installed copy, so "privacy" goes straight to
  // the web. The two names can differ: "notices" is a .md file beside the program and a .txt on
  // the site.
  std::optional<std::string_view> local;
  std::string_view web;
  if (name == "license") {
    local = "LICENSE.txt";
    web = "LICENSE.txt";
  } else if (name == "notices") {
    local = "THIRD-PARTY-NOTICES.md";
    web = "THIRD-PARTY-NOTICES.txt";
  } else if (name == "privacy") {
    web = "app-privacy";
  } else {
    return fail("Unknown document.");
  }
  if (local) {
    if (auto folder = program_folder()) {
      fs::path file = fs::path(*folder) / std::string(*local);
      std::error_code ec;
      // The error_code form returns false where the other would throw, so a missing or unreadable
      // file falls through to the web copy.
      if (fs::is_regular_file(file, ec)) {
        open_url_in_browser(file.string());
        return Json(nullptr);
      }
    }
  }
  open_url_in_browser(std::string(update::kUpdateSiteUrl) + std::string(web));
  return Json(nullptr);
}

Result<Json> open_settings_window(const ipc::Caller& caller, std::optional<std::string> section) {
  auto d = find_desktop(caller, "open_settings_window");
  if (!d) return std::move(d).error();
  shell::desktop::show_settings_window(**d);
  // Only these four sections are passed on. With another value, or none, the window still opens
  // and no event is sent.
  if (section && (*section == "mcp" || *section == "council" || *section == "resources" || *section == "integrations"))
    caller.events().emit_to("settings", "settings-section-requested", Json(*section));
  return Json(nullptr);
}

Result<Json> open_workspace_window(const ipc::Caller& caller) {
  auto d = find_desktop(caller, "open_workspace_window");
  if (!d) return std::move(d).error();
  shell::desktop::show_workspace_window(**d);
  return Json(nullptr);
}

Result<Json> microphone_open_system_settings(const ipc::Caller& caller) {
  const auto w = caller.label();
  if (w != "island" && w != "settings" && w != "workspace" && w != "transcript")
    return fail("Only Quonvelli windows can manage the microphone.");
  // The desktop's sound-input settings are this system's microphone page.
  const std::vector<std::vector<std::string>> candidates = {
      {"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}, {"pavucontrol", "--tab=4"}};
  // Tried in order, and the first program found ends the search. Finding none is still answered
  // with null, so the log line is the only trace of it.
  for (const auto& argv : candidates) {
    if (platform::find_trusted_program(argv[0])) {
      launch_detached(argv);
      return Json(nullptr);
    }
  }
  log_line("ui  no sound settings program found for the microphone page");
  return Json(nullptr);
}

Json request_call(const ipc::Caller& caller, std::string companion_id, std::optional<std::string> conversation_id) {
  // Each path returns null, so a refused request looks the same to the caller as one passed on.
  // Ids are 1 to 120 bytes long; the companion's allows ASCII letters, digits, '-' and '_', and
  // the conversation's allows 33 to 126, which excludes spaces and control characters.
  if (companion_id.empty() || companion_id.size() > 120) return nullptr;
  for (char c : companion_id)
    if (!is_id_char(c)) return nullptr;
  if (conversation_id) {
    if (conversation_id->empty() || conversation_id->size() > 120) return nullptr;
    for (char c : *conversation_id)
      if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return nullptr;
  }
  Json payload = Json::object();
  payload["companionId"] = companion_id;
  // The key is present even without a conversation, with null as its value.
  payload["conversationId"] = conversation_id ? Json(*conversation_id) : Json(nullptr);
  caller.events().emit_to("island", "call-requested", payload);
  return nullptr;
}

Json open_url(std::string url) {
  if (url.starts_with("http://") || url.starts_with("https://")) open_url_in_browser(url);
  return nullptr;
}

bool open_in_vscode(std::optional<std::string> path) {
  // An empty path means the same as none: the editor starts without a folder.
  if (path && path->empty()) path.reset();
  if (path) {
    fs::path p(*path);
    std::error_code ec;
    // Checked before anything is launched. An absolute path begins with '/', so the editor cannot
    // take it for an option.
    if (!p.is_absolute() || !fs::is_directory(p, ec)) return false;
  }
  if (auto code = platform::find_trusted_program("code")) {
    std::vector<std::string> argv = {code->string()};
    if (path) argv.push_back(*path);
    if (launch_detached(argv)) return true;
  }
  // The fallback opens the folder with the default handler but still returns false, because true
  // is kept for a started editor.
  if (path) open_url_in_browser(*path);
  return false;
}

}  // namespace qv::shell::window_commands
