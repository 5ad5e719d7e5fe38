/*
 * Builds the command registry and the shared objects that handlers look up, then runs commands
 * through the real dispatch. A test sends a command with call(), which blocks until the answer
 * arrives, and reads the effects from the sink's events, the log of the scripted shortcuts or the
 * launch log. The fake programs are separate processes that may still be running when a command
 * has answered, so wait_lines polls their log.
 */
#pragma once
// A dispatcher with the window commands and the state they look up, and fake outside
// programs (xdg-open, code, the dialog program) that record how they were started.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "app/speech/system_audio.h"
#include "app/core/files.h"
#include "app/decision/decision_stats.h"
#include "app/platform/dialogs.h"
#include "app/platform/displays.h"
#include "app/settings/settings.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/desktop/shortcuts.h"
#include "app/shell/window_commands/window_commands.h"
#include "app/shared_memory/runtime.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::window_commands::testing {

namespace fs = std::filesystem;

// Global shortcuts that grant every combination except those marked taken.
class ScriptedShortcuts final : public platform::GlobalShortcuts {
 public:
  Result<platform::ShortcutId> register_shortcut(const platform::KeyChord& chord) override {
    std::lock_guard lock(mu);
    std::string name = describe(chord);
    // A combination already held is refused just like one marked taken, so registering twice
    // without releasing fails.
    if (taken.count(name) || grabbed.count(name)) return fail("That combination is taken.");
    // Ids start at 1, so 0 never names a registration.
    grabbed[name] = ++next;
    log.push_back("+" + name);
    return next;
  }
  // An id that is not held is ignored and leaves no log entry.
  void unregister_shortcut(platform::ShortcutId id) override {
    std::lock_guard lock(mu);
    for (auto it = grabbed.begin(); it != grabbed.end(); ++it)
      if (it->second == id) {
        log.push_back("-" + it->first);
        grabbed.erase(it);
        return;
      }
  }
  // The modifiers come in a fixed order, so one chord has one name: ctrl, shift and the key K give
  // "C-S-K". Entries in taken must be written in the same form.
  static std::string describe(const platform::KeyChord& c) {
    std::string s;
    if (c.ctrl) s += "C-";
    if (c.alt) s += "A-";
    if (c.shift) s += "S-";
    if (c.super) s += "W-";
    return s + c.key;
  }
  std::mutex mu;
  std::set<std::string> taken;
  std::map<std::string, platform::ShortcutId> grabbed;
  std::vector<std::string> log;
  platform::ShortcutId next = 0;
};

// Writes an executable shell script.
inline void write_script(const fs::path& path, const std::string& body) {
  // A failed ASSERT leaves only this function, so the caller carries on; the test is still marked
  // as failed.
  ASSERT_TRUE(write_file_atomic(path, "#!/bin/sh\n" + body).ok());
  ::chmod(path.c_str(), 0755);
}

// Waits until `path` holds at least `lines` lines; returns its lines.
inline std::vector<std::string> wait_lines(const fs::path& path, std::size_t lines,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> out;
  // Reads the file from the start each round, and at least once even with a limit of zero. A file
  // that does not exist yet counts as no lines. When time runs out the lines found so far are
  // returned, so the caller has to check how many there are.
  do {
    out.clear();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    if (out.size() >= lines) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return out;
}

class Commands : public ::testing::Test {
 protected:
  Commands() : runtime(2, 2), bin(root / "bin") {
    register_commands(registry);
    EXPECT_TRUE(registry.status().ok());
    fs::create_directories(bin);
    // The fakes come first and hide installed programs of the same name; the system folders stay
    // because the scripts call basename.
    path_env.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    launches = root / "launches.log";
    // Each start appends one line: code run with the arguments a and b logs "code|a b". Arguments
    // are joined by blanks, so the line does not show where one ends.
    for (auto name : {"xdg-open", "code"})
      write_script(bin / name, "printf '%s|%s\\n' \"$(basename \"$0\")\" \"$*\" >> '" + launches.string() + "'\n");

    shared = std::make_shared<settings::Shared>();
    EXPECT_TRUE(state.manage(shared).ok());
    auto displays = std::make_shared<platform::ScriptedDisplaySource>();
    shell::desktop::DesktopParts parts;
    parts.windows = windows;
    parts.displays = displays;
    parts.shared = shared;
    parts.events = &sink;
    parts.runtime = &runtime;
    desk = std::make_shared<shell::desktop::Desktop>(std::move(parts));
    auto owned = std::make_unique<ScriptedShortcuts>();
    // Taken before ownership moves into the bindings, so tests can still reach the object. It is
    // valid only while the bindings keep it.
    keys = owned.get();
    desk->set_shortcuts(std::make_shared<shell::desktop::ShortcutBindings>(std::move(owned)));
    EXPECT_TRUE(state.manage(desk).ok());
    EXPECT_TRUE(state.manage(windows).ok());
    // A store of its own, outside the data folder the tests play with, with the semantic
    // model consented to.
    {
      // APPDATA is changed only while the store is opened; the block ends the change before
      // anything else runs.
      test::ScopedEnv appdata("APPDATA", (root / "shared-memory").string());
      embeddings = std::make_shared<shared_memory::Runtime>(shared_memory::open_shared_memory_store());
    }
    set_semantic_consent(true);
    EXPECT_TRUE(state.manage(embeddings).ok());
    EXPECT_TRUE(state.manage(decision_stats).ok());
    EXPECT_TRUE(state.manage(system_audio).ok());
  }

  void set_semantic_consent(bool on) {
    EXPECT_TRUE(embeddings
                    ->with_store([on](shared_memory::SharedStore& store) {
                      // Shared memory is switched on in both cases; the argument decides only
                      // about the semantic model.
                      store.preferences.enabled = true;
                      store.preferences.semantic_model = on;
                      return ok();
                    })
                    .ok());
  }
  // A waiting request for `texts` texts, as the runtime makes one.
  std::pair<std::string, std::future<shared_memory::EmbeddingOutcome>> add_request(std::size_t texts) {
    std::string id = embeddings->next_request_id();
    auto future = embeddings->add_request(id, texts);
    EXPECT_TRUE(future.ok());
    return {id, std::move(*future)};
  }

  // Runs one command as the dispatcher does and waits for its answer.
  ipc::Answer call(std::string_view window, std::string command, Json args = Json::object()) {
    // Shared with the responder, so an answer that comes after the wait below has given up still
    // finds a live promise.
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    ipc::Invocation inv;
    inv.command = std::move(command);
    inv.body = std::move(args);
    inv.window = std::string(window);
    inv.respond = ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    ipc::DispatchContext ctx{&state, &sink, &runtime};
    EXPECT_TRUE(dispatch(registry, std::move(inv), ctx));
    // A command that never answers becomes a failed answer after 10 s instead of hanging the test
    // run.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("no answer");
    return future.get();
  }

  std::vector<std::string> events() {
    std::lock_guard lock(sink.mu);
    std::vector<std::string> out;
    for (auto& [name, payload] : sink.events) out.push_back(name + " " + payload.dump());
    return out;
  }

  test::TempAppDirs dirs;
  // Members are built in the order declared: root needs dirs, and bin in the constructor needs
  // root.
  fs::path root = dirs.root().path();
  AsyncRuntime runtime;
  fs::path bin;
  fs::path launches;
  std::optional<test::ScopedEnv> path_env;
  ipc::CommandRegistry registry;
  ipc::StateRegistry state;
  test::RecordingSink sink;
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  std::shared_ptr<settings::Shared> shared;
  std::shared_ptr<shell::desktop::Desktop> desk;
  ScriptedShortcuts* keys = nullptr;
  std::shared_ptr<shared_memory::Runtime> embeddings;
  std::shared_ptr<decision::DecisionStats> decision_stats = std::make_shared<decision::DecisionStats>();
  std::shared_ptr<speech::SystemAudioCapture> system_audio = std::make_shared<speech::SystemAudioCapture>();
};

}  // namespace qv::shell::window_commands::testing
