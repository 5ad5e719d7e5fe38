#pragma once
// A companion's local computer: one container on a network of its own with a private home
// volume, all named from the SHA-256 of the companion id. The program never trusts a
// container by its name alone: before it reports, wakes or stops one it reads the engine's
// inspection record and holds it against the isolation it creates. Docker and Podman word
// some of those settings differently; each runtime's own form is read for the same rule.
//
// Thread safety: plain functions; the image build is serialised process-wide.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::computers {

inline constexpr std::string_view kOwnerLabel = "com.drevamon.quonvelli.computer";
inline constexpr std::string_view kVersionLabel = "com.drevamon.quonvelli.desktop-version";
inline constexpr std::string_view kDesktopVersion = "3";
inline constexpr std::string_view kImageTag = "localhost/quonvelli/desktop:v2";
inline constexpr std::string_view kIsolationMismatch =
    "The existing computer does not match this bot's isolation boundary. No action was taken.";

std::string bot_container_name(std::string_view companion_id);
std::string bot_network_name(std::string_view companion_id);
std::string bot_volume_name(std::string_view companion_id);

// The first element of the engine's inspection of the companion's container; none when the
// engine has no such container.
Task<Result<std::optional<Json>>> inspect_bot_container(AsyncRuntime* runtime, std::string engine,
                                                         std::string companion_id);
// Reads the engine's `container inspect` output (or its failure) the same way.
Result<std::optional<Json>> read_container_inspection(const Result<std::string>& output);

// Success when the record still has every isolation setting the program creates.
Result<void> check_bot_isolation(const Json& record, std::string_view companion_id, std::string_view engine);
bool desktop_version_is_current(const Json& record);
bool container_running(const Json& record);

// The image description given to the engine's build on standard input.
std::string_view desktop_image_description();
// The arguments of the container run, in order.
std::vector<std::string> container_run_args(std::string_view companion_id);

// Builds the image, creates the bot's network when missing, and runs the container.
Task<Result<void>> create_bot_container(AsyncRuntime* runtime, std::string engine, std::string companion_id);

}  // namespace qv::computers
