/*
 * Turns a connection's settings into a zca command line and runs it. zca_invocation picks the
 * program and leading arguments for both the command and the start error, so the error names the
 * program that was tried. run_zca waits for a short command to finish, while the listener takes
 * zca_command and keeps its own process.
 */
#include "app/channels/zalo_personal/zca.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"

namespace qv::channels::zalo_personal {

ZcaInvocation zca_invocation(const ChannelSettings& settings) {
  ZcaInvocation invocation{config_text(settings, "command").value_or("zca"), {}};
  if (auto profile = config_text(settings, "profile")) invocation.leading = {"--profile", std::move(*profile)};
  return invocation;
}

std::string zca_start_error(const ChannelSettings& settings) {
  return fmt::format("Quonvelli could not start {}. Install zca-cli from {} and enter its path.",
                     zca_invocation(settings).program, kZcaCliHome);
}

platform::SpawnOptions zca_command(const ChannelSettings& settings, const std::vector<std::string>& args) {
  const ZcaInvocation invocation = zca_invocation(settings);
  platform::SpawnOptions options;
  // The profile goes before the subcommand: with profile "work", "msg send" becomes "zca --profile
  // work msg send".
  options.argv.push_back(invocation.program);
  options.argv.insert(options.argv.end(), invocation.leading.begin(), invocation.leading.end());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

Task<Result<ZcaRun>> run_zca(AsyncRuntime* runtime, ChannelSettings settings, std::vector<std::string> args,
                             std::chrono::milliseconds limit) {
  platform::SpawnOptions options = zca_command(settings, args);
  // The options move into the job, which then refers to nothing in this coroutine; settings and
  // args stay for the error texts.
  auto run = [options = std::move(options), limit] { return platform::run_process(options, "", limit); };
  auto output = co_await run_blocking_on(runtime, std::move(run));
  if (!output) co_return fail(zca_start_error(settings));
  // Names only the first argument, such as "msg", so a reply's text does not end up in the error.
  if (output->timed_out) co_return fail(fmt::format("zca {} did not answer in time.", args.empty() ? "" : args.front()));
  if (output->status.success()) co_return ZcaRun{true, trim(lossy_utf8(output->out))};
  co_return ZcaRun{false, trim(lossy_utf8(output->err))};
}

}  // namespace qv::channels::zalo_personal
