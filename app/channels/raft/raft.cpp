/*
 * Builds and runs the Raft CLI commands. Settings become a program and an argument list, the run
 * happens on the blocking pool, and its outcome becomes either the captured output or an error
 * text fit to show. Sending a reply and checking the settings both go through run_raft, while the
 * long-lived bridge process borrows only the command building and the start errors. No state is
 * kept between runs.
 */
#include "app/channels/raft/raft.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"
#include "app/platform/program_search.h"

namespace qv::channels::raft {

namespace {

bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@';
}

}  // namespace

// A name with a slash is taken as a path and must be executable; a bare name such as "raft" goes
// through the program search.
bool raft_installed(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  return platform::find_trusted_program(program).has_value();
}

std::string raft_start_error(const std::string& program, bool found) {
  if (!found)
    return fmt::format(
        "The Raft CLI ({}) is not installed on this computer. Install it from Raft's External Agent setup card.", program);
  return "Quonvelli could not start the Raft CLI.";
}

// Arguments stay separate list items, so spaces or shell characters in a value cannot split it or
// start another command. Callers may change the streams afterwards, as the bridge does.
platform::SpawnOptions raft_command(const ChannelSettings& settings, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.argv.push_back(raft_program(settings));
  options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  options.in = platform::Stdio::null;
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::pipe;
  return options;
}

Result<std::string> raft_profile(const ChannelSettings& settings) {
  auto profile = config_text(settings, "profile");
  if (!profile) return fail("Enter the Agent profile.");
  // A leading dash is refused because the profile follows "--profile" as its own argument, where
  // the CLI could read it as another option.
  const bool slug = profile->size() <= 128 && !profile->starts_with('-') &&
                    std::all_of(profile->begin(), profile->end(), slug_char);
  if (!slug) return fail("The Agent profile is a Raft profile slug: letters, digits, dot, dash or underscore.");
  return std::move(*profile);
}

std::string raft_program(const ChannelSettings& settings) { return config_text(settings, "command").value_or("raft"); }

// Custom words replace the fallback entirely. Profile "my-agent" with fallback "message check"
// gives "--profile", "my-agent", "message", "check".
std::vector<std::string> raft_base_args(std::string_view profile, const std::optional<std::string>& custom,
                                        std::string_view fallback) {
  std::vector<std::string> args = {"--profile", std::string(profile)};
  for (std::string& word : ascii_words(custom ? std::string_view(*custom) : fallback)) args.push_back(std::move(word));
  return args;
}

Task<Result<std::string>> run_raft(AsyncRuntime* runtime, ChannelSettings settings, std::vector<std::string> args,
                                   std::string label,
                                   std::chrono::milliseconds limit, std::optional<std::string> input) {
  const std::string program = raft_program(settings);
  if (!raft_installed(program)) co_return fail(raft_start_error(program, false));
  platform::SpawnOptions options = raft_command(settings, std::move(args));
  // The lambda owns the options and the input, so the blocking call does not depend on this
  // function's locals.
  auto run = [options = std::move(options), limit, input = std::move(input)] {
    return platform::run_process(options, input.value_or(""), limit);
  };
  auto output = co_await run_blocking_on(runtime, std::move(run));
  if (!output) co_return fail(raft_start_error(program, true));
  // The outcomes are tested from the most specific to the most general. A refused input is
  // reported first, and a signal before the exit code, so a killed process is never described by
  // its code.
  if (output->input_refused) co_return fail(fmt::format("Raft {} did not accept the reply.", label));
  if (output->timed_out) co_return fail(fmt::format("Raft {} did not finish.", label));
  if (output->status.signal != 0) co_return fail(fmt::format("Raft {} failed.", label));
  if (output->status.code != 0)
    co_return fail(fmt::format("Raft {} failed (exit {}). Check that the profile is signed in.", label, output->status.code));
  // Invalid bytes are replaced here, so callers can cut, hash and pass on the text as valid UTF-8.
  co_return lossy_utf8(output->out);
}

Task<Result<void>> raft_send(AsyncRuntime* runtime, ChannelSettings settings, std::string profile, std::string text,
                             std::chrono::milliseconds limit) {
  // Read from the settings before they are moved into the run below.
  std::vector<std::string> args = raft_base_args(profile, config_text(settings, "send_args"), "message send");
  std::string label = "message send";
  // The reply travels on standard input and not as an argument, which keeps it out of process
  // listings and clear of argument length limits.
  std::optional<std::string> input = std::move(text);
  auto sent = co_await run_raft(runtime, std::move(settings), std::move(args), std::move(label), limit, std::move(input));
  if (!sent) co_return std::move(sent).error();
  co_return ok();
}

Task<Result<void>> raft_deliver(AsyncRuntime* runtime, ChannelSettings settings, std::string chat, std::string text) {
  auto profile = raft_profile(settings);
  if (!profile) co_return std::move(profile).error();
  // With profile "my-agent" only "raft:my-agent" passes. After the profile setting changes, a
  // reply to an older chat is refused instead of going out under the new profile.
  if (chat != "raft:" + *profile) co_return fail("This Raft chat belongs to another profile.");
  co_return co_await raft_send(runtime, std::move(settings), std::move(*profile), std::move(text));
}

Task<Result<void>> check_raft_settings(AsyncRuntime* runtime, ChannelSettings settings, std::chrono::milliseconds limit) {
  auto profile = raft_profile(settings);
  if (!profile) co_return std::move(profile).error();
  // Uses the fixed command and ignores check_args and send_args, so the result concerns the
  // profile alone.
  std::vector<std::string> args = raft_base_args(*profile, std::nullopt, "profile show");
  auto shown = co_await run_raft(runtime, std::move(settings), std::move(args), "profile show", limit);
  if (shown) co_return ok();
  // Relies on the word "exit" in run_raft's text for a nonzero exit code, so the two must be kept
  // in step. Other failures, such as a timeout, keep their own message.
  if (shown.error().message.find("exit") != std::string::npos)
    co_return fail(fmt::format("The Raft profile {} is not signed in. Run: raft agent login --profile-slug {}", *profile,
                               *profile));
  co_return std::move(shown).error();
}

}  // namespace qv::channels::raft
