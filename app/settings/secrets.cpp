#include "app/settings/secrets.h"

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/utf8.h"
#include "app/platform/process.h"
#include "app/platform/program_search.h"

namespace qv::settings {

bool is_op_reference(std::string_view text) {
  std::string t = trim(text);
  if (t.size() < 5 || t.size() > 512 || !t.starts_with("op://")) return false;
  std::string_view rest = std::string_view(t).substr(5);
  for (std::size_t i = 0; i < rest.size();) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'') return false;
    if (c == 0xC2 && i + 1 < rest.size()) {  // U+0080..U+009F
      auto next = static_cast<unsigned char>(rest[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    ++i;
  }
  int parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '/') {
      if (i > start) ++parts;
      start = i + 1;
    }
  }
  return parts >= 3;
}

Result<std::string> op_read_blocking(std::string_view text, std::chrono::milliseconds timeout) {
  std::string reference = trim(text);
  if (!is_op_reference(reference)) return fail("Expected an op://vault/item/field reference.");
  // The command is handed vault references: only an `op` no other user could have put there.
  auto program = platform::find_trusted_program("op");
  if (!program)
    return fail("The 1Password CLI (op) is not installed or not on PATH.");
  platform::SpawnOptions options;
  options.argv = {program->string(), "read", "--no-newline", "--", reference};
  options.in = platform::Stdio::null;
  // The process group is killed at the time limit, whatever op started meanwhile.
  auto ran = platform::run_process(std::move(options), {}, timeout);
  if (!ran) {
    // The platform says "Could not start {program}: {why}."; the user needs only the why.
    std::string why = ran.error().message;
    std::string prefix = fmt::format("Could not start {}: ", program->string());
    if (why.starts_with(prefix)) why = why.substr(prefix.size());
    if (why.ends_with('.')) why.pop_back();
    return fail(fmt::format("Could not run the 1Password CLI: {}", why));
  }
  if (ran->timed_out) return fail("1Password did not answer within 5 seconds. Unlock it and try again.");
  if (ran->status.success()) {
    if (!is_valid_utf8(ran->out)) return fail("1Password returned a value that is not text.");
    if (ran->out.empty()) return fail(fmt::format("{} is empty in 1Password.", reference));
    return std::move(ran->out);
  }
  std::string first = lossy_utf8(ran->err);
  if (auto lf = first.find('\n'); lf != std::string::npos) first.resize(lf);
  return fail(fmt::format("1Password could not read {}: {}", reference, cut_chars(first, 200)));
}

Task<Result<std::string>> op_read(AsyncRuntime& runtime, std::string reference) {
  // The work captures only a pointer into this frame, which outlives it: g++ 12 frees a
  // captured string twice when the lambda is moved through run_blocking.
  const std::string* ref = &reference;
  co_return co_await runtime.run_blocking([ref] { return op_read_blocking(*ref); });
}

}  // namespace qv::settings
