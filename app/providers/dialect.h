#pragma once
// A wire dialect: how one family of provider APIs is spoken. Each dialect builds its request
// bodies, encodes tool results and images, reads and judges a reply, and classifies a
// failure. The turn loop holds the turn's state and asks the engine's dialect for the rest.
//
//   const auto& d = qv::providers::dialect_of(engine);
//   ProviderFailure f = d.status_failure(engine, 429, body, retry_after);   // f.kind == kBusy
//
// Dialects live in their own folders (openai_chat/, anthropic/); `dialect_of` walks one
// explicit table of them.
//
// Thread safety: dialects are immutable; every member may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/providers/failure.h"
#include "app/providers/providers.h"

namespace qv::providers {

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::uint8_t id() const = 0;
  virtual std::string_view name() const = 0;

  // ---- Failures
  // A failure status with its body and retry-after header.
  virtual ProviderFailure status_failure(const ResolvedEngine& engine, int status, std::string_view body,
                                         const std::optional<std::string>& retry_after) const = 0;
  // An answer that carried an error (`text`, the provider's words) in place of a reply.
  virtual ProviderFailure reply_failure(const ResolvedEngine& engine, std::string_view text) const = 0;
};

// The dialect of `kDialectOpenAi` or `kDialectAnthropic` (anything else: chat completions).
const Dialect& dialect_of(std::uint8_t dialect);
inline const Dialect& dialect_of(const ResolvedEngine& engine) { return dialect_of(engine.dialect); }

}  // namespace qv::providers
