#include "app/coding/cli_routing.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"

namespace qv::coding {

namespace fs = std::filesystem;

namespace {

struct Engine {
  std::string_view id;
  std::string_view program;
};
constexpr Engine kRoutingEngines[] = {{"claude-code", "claude"}, {"codex-cli", "codex"}};

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path home_dir() {
  const std::string home = env_text("HOME");
  return home.empty() ? fs::path(".") : fs::path(home);
}

// The request's own folder under "cli-turns", removed with everything in it at the end.
class TurnFolder {
 public:
  static std::optional<TurnFolder> create() {
    std::error_code ec;
    const fs::path root = local_app_dir() / "cli-turns";
    fs::create_directories(root, ec);
    if (ec) return std::nullopt;
    TurnFolder folder(root / ("t" + random_hex(24).substr(0, 32)));
    if (!fs::create_directory(folder.path_, ec) || ec) {
      folder.path_.clear();
      return std::nullopt;
    }
    return folder;
  }
  TurnFolder(TurnFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TurnFolder& operator=(TurnFolder&&) = delete;
  ~TurnFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TurnFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

bool write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<OrderedJson> json_object(std::string_view text) {
  OrderedJson parsed = OrderedJson::parse(trim(text), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The private Codex home, with the person's sign-in copied in once.
std::optional<fs::path> prepare_codex_home() {
  std::error_code ec;
  const fs::path home = local_app_dir() / "codex-home";
  fs::create_directories(home, ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(home / "auth.json", ec)) {
    std::string user = env_text("CODEX_HOME");
    if (user.empty() && !env_text("HOME").empty()) user = (home_dir() / ".codex").string();
    if (!user.empty() && fs::is_regular_file(fs::path(user) / "auth.json", ec))
      fs::copy_file(fs::path(user) / "auth.json", home / "auth.json", ec);
  }
  return home;
}

}  // namespace

std::optional<std::string> first_installed_cli_engine() {
  for (const auto& engine : kRoutingEngines)
    if (platform::find_on_path(engine.program)) return std::string(engine.id);
  return std::nullopt;
}

std::optional<OrderedJson> parse_structured_answer(std::string_view output) {
  auto document = json_object(output);
  if (!document) return std::nullopt;
  if (auto error = document->find("is_error"); error != document->end() && *error == true) return std::nullopt;
  if (auto structured = document->find("structured_output"); structured != document->end() && structured->is_object())
    return *structured;
  auto result = document->find("result");
  if (result == document->end() || !result->is_string()) return std::nullopt;
  std::string text = trim(result->get<std::string>());
  while (text.starts_with("```json")) text.erase(0, 7);
  while (!text.empty() && text.front() == '`') text.erase(0, 1);
  while (!text.empty() && text.back() == '`') text.pop_back();
  return json_object(text);
}

std::vector<std::pair<std::string, std::string>> claude_settings_env() {
  std::vector<std::pair<std::string, std::string>> out;
  auto text = read_file(home_dir() / ".claude" / "settings.json");
  if (!text) return out;
  while (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
  OrderedJson settings = OrderedJson::parse(*text, nullptr, false);
  if (settings.is_discarded() || !settings.is_object()) return out;
  auto env = settings.find("env");
  if (env == settings.end() || !env->is_object()) return out;
  for (auto it = env->begin(); it != env->end(); ++it)
    if (it->is_string()) out.emplace_back(it.key(), it->get<std::string>());
  return out;
}

std::optional<OrderedJson> cli_routing_decision(std::string_view input, const OrderedJson& schema,
                                                std::chrono::milliseconds limit) {
  auto engine = first_installed_cli_engine();
  if (!engine) return std::nullopt;
  const bool codex = *engine == "codex-cli";
  auto program = platform::find_on_path(codex ? "codex" : "claude");
  if (!program) return std::nullopt;
  std::error_code ec;
  const fs::path work = local_app_dir() / "cli-work";
  fs::create_directories(work, ec);
  if (ec) return std::nullopt;
  auto turn = TurnFolder::create();
  if (!turn) return std::nullopt;
  const fs::path answer_file = turn->path() / "last.json";

  platform::SpawnOptions options;
  options.cwd = work;
  options.in = platform::Stdio::pipe;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::null;
  std::string prompt;
  if (codex) {
    const fs::path schema_file = turn->path() / "schema.json";
    if (!write_file(schema_file, schema.dump())) return std::nullopt;
    auto home = prepare_codex_home();
    if (!home) return std::nullopt;
    options.env["CODEX_HOME"] = home->string();
    options.argv = {*program, "exec", "--json", "--ephemeral", "--ignore-user-config", "--skip-git-repo-check",
                    "-s", "read-only", "-c", "model_reasoning_effort=\"low\"", "-c", "approval_policy=\"never\"",
                    "--output-schema", schema_file.string(), "-o", answer_file.string(), "-"};
    prompt = std::string(kRoutingSystemText) + "\n\n" + std::string(input);
  } else {
    const fs::path system_file = turn->path() / "system.txt";
    if (!write_file(system_file, kRoutingSystemText)) return std::nullopt;
    for (auto& [name, value] : claude_settings_env()) options.env[name] = value;
    options.argv = {*program, "-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                    "--setting-sources", "", "--strict-mcp-config", "--tools", "", "--no-session-persistence",
                    "--system-prompt-file", system_file.string(), "--json-schema", schema.dump()};
    prompt = std::string(input);
  }
  auto ran = platform::run_process(std::move(options), prompt, limit);
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  if (codex) {
    auto text = read_file(answer_file);
    return text ? json_object(*text) : std::nullopt;
  }
  return parse_structured_answer(lossy_utf8(ran->out));
}

}  // namespace qv::coding
