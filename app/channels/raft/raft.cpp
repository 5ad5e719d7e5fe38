#include "app/channels/raft/raft.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"

namespace qv::channels {

namespace {

bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@';
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Whether the program can be found the way a spawn looks for it.
bool installed(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  return platform::find_on_path(program).has_value();
}

}  // namespace

Result<std::string> raft_profile(const ChannelSettings& settings) {
  auto profile = config_text(settings, "profile");
  if (!profile) return fail("Enter the Agent profile.");
  const bool slug = profile->size() <= 128 && !profile->starts_with('-') &&
                    std::all_of(profile->begin(), profile->end(), slug_char);
  if (!slug) return fail("The Agent profile is a Raft profile slug: letters, digits, dot, dash or underscore.");
  return std::move(*profile);
}

std::string raft_program(const ChannelSettings& settings) { return config_text(settings, "command").value_or("raft"); }

std::vector<std::string> raft_base_args(std::string_view profile, const std::optional<std::string>& custom,
                                        std::string_view fallback) {
  std::vector<std::string> args = {"--profile", std::string(profile)};
  for (std::string& word : words(custom ? std::string_view(*custom) : fallback)) args.push_back(std::move(word));
  return args;
}

Task<Result<std::string>> run_raft(AsyncRuntime* runtime, ChannelSettings settings, std::vector<std::string> args,
                                   std::string label,
                                   std::chrono::milliseconds limit) {
  const std::string program = raft_program(settings);
  if (!installed(program))
    co_return fail(fmt::format(
        "The Raft CLI ({}) is not installed on this computer. Install it from Raft's External Agent setup card.", program));
  platform::SpawnOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto run = [options = std::move(options), limit] { return platform::run_process(options, "", limit); };
  auto output = co_await run_blocking_on(runtime, std::move(run));
  if (!output) co_return fail("Quonvelli could not start the Raft CLI.");
  if (output->timed_out) co_return fail(fmt::format("Raft {} did not finish.", label));
  if (output->status.signal != 0) co_return fail(fmt::format("Raft {} failed.", label));
  if (output->status.code != 0)
    co_return fail(fmt::format("Raft {} failed (exit {}). Check that the profile is signed in.", label, output->status.code));
  co_return lossy_utf8(output->out);
}

Task<Result<void>> check_raft_settings(AsyncRuntime* runtime, ChannelSettings settings, std::chrono::milliseconds limit) {
  auto profile = raft_profile(settings);
  if (!profile) co_return std::move(profile).error();
  std::vector<std::string> args = raft_base_args(*profile, std::nullopt, "profile show");
  auto shown = co_await run_raft(runtime, std::move(settings), std::move(args), "profile show", limit);
  if (shown) co_return ok();
  if (shown.error().message.find("exit") != std::string::npos)
    co_return fail(fmt::format("The Raft profile {} is not signed in. Run: raft agent login --profile-slug {}", *profile,
                               *profile));
  co_return std::move(shown).error();
}

}  // namespace qv::channels
