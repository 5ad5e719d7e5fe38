/*
 * Names a companion's container, network and volume, creates them through engine commands, and
 * judges the engine's JSON record of the container. An inspection goes through run_engine_command
 * to read_container_inspection, which yields a record, none or a failure; check_bot_isolation then
 * runs the small predicates above it over that record. container_run_args writes the settings that
 * check_bot_isolation later expects, so the two must change together. create_bot_container works
 * in a fixed order: image, network, container. The only state kept between calls is the build lock
 * and the image text.
 */
#include "app/computers/containers.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "app/async/async_mutex.h"
#include "app/computers/engine.h"
#include "app/platform/sha256.h"

namespace qv::computers {

namespace {

using namespace std::chrono_literals;

// Gives a pointer into `object`, or null when it is not an object or lacks the key, so lookups can
// be chained without exceptions. The pointer is good only while the record lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* path(const Json& record, std::string_view outer, std::string_view inner) {
  const Json* o = member(record, outer);
  return o ? member(*o, inner) : nullptr;
}

// A missing value is a mismatch here, so a setting the engine left out fails the check instead of
// passing by default.
bool is_text(const Json* v, std::string_view want) { return v && v->is_string() && v->get_ref<const std::string&>() == want; }

// Engines write an unset list as a missing key, as null or as []; all three mean that nothing was
// added.
bool empty_or_absent_array(const Json* v) { return !v || !v->is_array() || v->empty(); }

// None when any level is missing or the value is not a string. Callers compare the optional
// directly, so a missing label differs from every expected text.
std::optional<std::string> label(const Json& record, std::string_view key) {
  const Json* v = member(record, "Config");
  v = v ? member(*v, "Labels") : nullptr;
  v = v ? member(*v, key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Whether `v` is an integer from `low` (at least 0) to `high`.
bool integer_within(const Json* v, std::uint64_t low, std::uint64_t high) {
  if (!v || !v->is_number_integer()) return false;
  // The sign is checked before the conversion to unsigned, which would turn -1 into
  // 18446744073709551615.
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return false;
  const auto n = v->get<std::uint64_t>();
  return n >= low && n <= high;
}

bool equals_all_any_case(const std::string& s) {
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  return s.size() == 3 && std::tolower(static_cast<unsigned char>(s[0])) == 'a' &&
         std::tolower(static_cast<unsigned char>(s[1])) == 'l' && std::tolower(static_cast<unsigned char>(s[2])) == 'l';
}

// The capabilities Podman grants by default; with --cap-drop ALL its record lists each of
// them as dropped instead of the word ALL.
constexpr std::array<std::string_view, 11> kPodmanDefaultCaps = {
    "CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL",      "CAP_NET_BIND_SERVICE",
    "CAP_SETFCAP", "CAP_SETGID",      "CAP_SETPCAP", "CAP_SETUID", "CAP_SYS_CHROOT"};

// The word ALL in any case settles it for either engine. Without it only Podman gets a second
// chance, through the list of its default capabilities.
bool all_capabilities_dropped(const Json& record, std::string_view engine) {
  const Json* drop = path(record, "HostConfig", "CapDrop");
  if (!drop || !drop->is_array()) return false;
  for (const auto& c : *drop)
    if (c.is_string() && equals_all_any_case(c.get_ref<const std::string&>())) return true;
  if (engine != "podman") return false;
  // Podman: every default capability dropped, and none left in effect.
  for (auto cap : kPodmanDefaultCaps)
    if (std::none_of(drop->begin(), drop->end(), [&](const Json& c) { return c.is_string() && c == cap; }))
      return false;
  // An absent or null list counts as nothing in effect; a list with one entry left in it refuses
  // the container.
  const Json* effective = member(record, "EffectiveCaps");
  return !effective || effective->is_null() || (effective->is_array() && effective->empty());
}

// The bare option, or with the value true: "no-new-privileges:false" grants them again.
bool no_new_privileges(const Json& record) {
  const Json* opts = path(record, "HostConfig", "SecurityOpt");
  if (!opts || !opts->is_array()) return false;
  return std::any_of(opts->begin(), opts->end(), [](const Json& o) {
    if (!o.is_string()) return false;
    const auto& s = o.get_ref<const std::string&>();
    return s == "no-new-privileges" || s == "no-new-privileges:true" || s == "no-new-privileges=true";
  });
}

// Private IPC and cgroup namespaces. Podman reports `--ipc private` as "shareable" and names
// the cgroup namespace mode `CgroupMode`.
bool private_namespaces(const Json& record, std::string_view engine) {
  const Json* ipc = path(record, "HostConfig", "IpcMode");
  const bool podman = engine == "podman";
  // "shareable" passes for Podman alone. In Docker it means that other containers may join this
  // IPC namespace, so there it is a mismatch.
  if (!is_text(ipc, "private") && !(podman && is_text(ipc, "shareable"))) return false;
  return podman ? is_text(path(record, "HostConfig", "CgroupMode"), "private")
                : is_text(path(record, "HostConfig", "CgroupnsMode"), "private");
}

// The host's PID namespace is never shared; Podman writes its default as "private".
bool own_pid_namespace(const Json& record, std::string_view engine) {
  const Json* pid = path(record, "HostConfig", "PidMode");
  // Absent or empty is the engine's default, a namespace of the container's own. "host" or
  // "container:..." is refused for both engines.
  if (!pid || !pid->is_string() || pid->get_ref<const std::string&>().empty()) return true;
  return engine == "podman" && *pid == "private";
}

bool one_private_volume(const Json& record, std::string_view companion_id) {
  // Needs a record whose "Mounts" is known to be there, since indexing a const object by a missing
  // key is undefined; check_bot_isolation tests that first.
  const Json& mounts = record["Mounts"];
  // Exactly one mount: a second one of whatever type is refused, as is a lone bind mount or
  // another companion's volume.
  if (mounts.size() != 1) return false;
  const Json& m = mounts[0];
  return is_text(member(m, "Type"), "volume") && is_text(member(m, "Name"), bot_volume_name(companion_id)) &&
         is_text(member(m, "Destination"), "/home/cua") && member(m, "RW") && *member(m, "RW") == true;
}

bool own_network(const Json& record, std::string_view companion_id, bool current) {
  const Json* mode = path(record, "HostConfig", "NetworkMode");
  // Containers labelled with version 1 or 2 are expected on the engine's shared bridge; only the
  // current version has a network of its own.
  if (!current) return is_text(mode, "bridge");
  const std::string net = bot_network_name(companion_id);
  // The mode may read "bridge" even for a named network, so it is not proof by itself. The list of
  // attached networks decides: one entry, under this companion's network name.
  if (!is_text(mode, net) && !is_text(mode, "bridge")) return false;
  const Json* networks = path(record, "NetworkSettings", "Networks");
  return networks && networks->is_object() && networks->size() == 1 && networks->contains(net);
}

// The engine prints an array with one element per inspected name, and one name was asked for. An
// empty array is a failure, not "no such container", so it cannot lead a caller to create a second
// one.
Result<std::optional<Json>> read_inspection_text(std::string_view text) {
  Json parsed = parse_json_or_discarded(text);
  if (parsed.is_discarded() || !parsed.is_array()) return fail("The runtime returned invalid container metadata.");
  if (parsed.empty()) return fail("The runtime returned no container metadata.");
  return std::optional<Json>(std::move(parsed[0]));
}

AsyncMutex& image_build_lock() {
  // Allocated once and never freed, so no static destructor takes the lock away at exit from a
  // task that still holds it.
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

}  // namespace

// Hashing gives a name of fixed length from characters the engines accept, whatever the id
// contains. A change to the prefix would cut existing containers, networks and home volumes off
// from their companions.
std::string bot_container_name(std::string_view companion_id) {
  return "quonvelli-computer-" + platform::sha256_hex(companion_id);
}
std::string bot_network_name(std::string_view companion_id) { return bot_container_name(companion_id) + "-net"; }
std::string bot_volume_name(std::string_view companion_id) { return bot_container_name(companion_id) + "-home"; }

// Separates "there is no container" from "the engine could not answer". Only the first becomes an
// empty optional; a stopped engine or a timeout stays a failure, so callers do not take it for a
// missing computer.
Result<std::optional<Json>> read_container_inspection(const Result<std::string>& output) {
  if (!output) {
    const std::string& m = output.error().message;
    // The search is case-sensitive, which is why two spellings of the same message are listed.
    for (std::string_view gone : {"No such container", "No such object", "no such container"})
      if (m.find(gone) != std::string::npos) return std::optional<Json>();
    return output.error();
  }
  return read_inspection_text(*output);
}

Task<Result<std::optional<Json>>> inspect_bot_container(AsyncRuntime* runtime, std::string engine,
                                                         std::string companion_id) {
  std::vector<std::string> args{"container", "inspect", bot_container_name(companion_id)};
  Result<std::string> out = co_await run_engine_command(runtime, std::move(engine), std::move(args), {}, 15s);
  co_return read_container_inspection(out);
}

// Stops at the first mismatch and changes nothing. What container_run_args asks for sits exactly
// at the upper limits: "4g" is 4 x 1024 x 1024 x 1024 = 4294967296 bytes and the process limit is
// 512, so raising either there without raising it here would refuse every new container.
Result<void> check_bot_isolation(const Json& record, std::string_view companion_id, std::string_view engine) {
  if (!record.is_object() || !record.contains("Mounts") || !record["Mounts"].is_array())
    return fail("The computer has no private storage.");
  const auto mismatch = [] { return fail(std::string(kIsolationMismatch)); };
  const auto version = label(record, kVersionLabel);
  if (label(record, kOwnerLabel) != std::string(companion_id)) return mismatch();
  // Versions 1 and 2 still pass, so older containers stay usable; desktop_version_is_current tells
  // them from new ones.
  if (!version || (*version != "1" && *version != "2" && *version != "3")) return mismatch();
  if (!is_text(path(record, "Config", "User"), "cua")) return mismatch();
  const Json* privileged = path(record, "HostConfig", "Privileged");
  // Must be present and false. A missing field is refused too.
  if (!privileged || *privileged != false) return mismatch();
  if (!own_network(record, companion_id, *version == kDesktopVersion)) return mismatch();
  if (!own_pid_namespace(record, engine) || !private_namespaces(record, engine)) return mismatch();
  if (!one_private_volume(record, companion_id)) return mismatch();
  // No port may be published to the host; an absent or null map means none is.
  const Json* ports = path(record, "HostConfig", "PortBindings");
  if (ports && ports->is_object() && !ports->empty()) return mismatch();
  if (!empty_or_absent_array(path(record, "HostConfig", "CapAdd"))) return mismatch();
  if (!empty_or_absent_array(path(record, "HostConfig", "Devices"))) return mismatch();
  // The lower bound of 1 matters: Docker records 0 for a container without a memory limit, and
  // that must not pass as small.
  if (!integer_within(path(record, "HostConfig", "Memory"), 1, 4'294'967'296)) return mismatch();
  if (!integer_within(path(record, "HostConfig", "PidsLimit"), 1, 512)) return mismatch();
  if (!all_capabilities_dropped(record, engine) || !no_new_privileges(record)) return mismatch();
  return ok();
}

bool desktop_version_is_current(const Json& record) { return label(record, kVersionLabel) == kDesktopVersion; }

bool container_running(const Json& record) {
  const Json* running = path(record, "State", "Running");
  return running && *running == true;
}

// The text is put together on the first call and kept for the whole run, so the returned view
// stays valid.
std::string_view desktop_image_description() {
  static const std::string text = [] {
    // The length is part of the type: a new line needs a higher count or the array does not
    // compile. Neighbouring literals without a comma between them form one line of the
    // description.
    constexpr std::array<std::string_view, 14> kLines = {
        "# The desktop of one bot: each companion gets a container of its own built from this image.",
        "# The base image is pinned to its multi-architecture manifest digest.",
        "# The companion's browser is not installed here: it runs on the person's machine,",
        "# so this image has no Chromium and no browser debugging port.",
        "FROM docker.io/trycua/xfce-cua@sha256:274eb636f5cf3fc58f705916ee72b7a701270b3877369d08533a385c5325be9b",
        "USER root",
        "RUN apt-get update && apt-get install -y --no-install-recommends xdotool scrot xclip python3 "
        "python3-websocket && rm -rf /var/lib/apt/lists/*",
        "RUN mkdir -p /home/cua/workspace && chown cua:cua /home/cua/workspace",
        "# The supervisor runs without root; remote input goes through the standard-input bridge, so no "
        "unauthenticated VNC or websocket listener is needed.",
        "RUN sed -i 's/user=root/user=cua/g; s|/var/log/supervisor|/tmp|g; s|/var/run/supervisor|/tmp/supervisor|g; "
        "/\\[program:novnc\\]/,$d' /etc/supervisor/supervisord.conf \\",
        "    && sed -i 's/-localhost no/-localhost yes/' /usr/local/bin/start-vnc.sh",
        "ENV DISPLAY=:1 VNC_RESOLUTION=1280x720 CUA_DRIVER_RS_TELEMETRY_ENABLED=0 LANG=C.UTF-8 LC_ALL=C.UTF-8",
        "HEALTHCHECK --interval=10s --timeout=5s --start-period=30s --retries=6 CMD pgrep -x xfce4-panel >/dev/null "
        "&& pgrep -x xfdesktop >/dev/null || exit 1",
        "USER cua",
    };
    std::string out;
    for (auto line : kLines) out.append(line).append("\r\n");
    return out;
  }();
  return text;
}

std::vector<std::string> container_run_args(std::string_view companion_id) {
  const std::string id(companion_id);
  // The image tag must stay last, because the engine takes whatever follows it as the command to
  // run inside. Equal values for memory and memory-swap leave the container no swap.
  return {"run",
          "--detach",
          "--name",
          bot_container_name(id),
          "--label",
          fmt::format("{}={}", kOwnerLabel, id),
          "--label",
          fmt::format("{}={}", kVersionLabel, kDesktopVersion),
          "--cap-drop",
          "ALL",
          "--security-opt",
          "no-new-privileges",
          "--memory",
          "4g",
          "--memory-swap",
          "4g",
          "--cpus",
          "2",
          "--network",
          bot_network_name(id),
          "--ipc",
          "private",
          "--cgroupns",
          "private",
          "--pids-limit",
          "512",
          "--shm-size",
          "256m",
          "--user",
          "cua",
          "--env",
          "DISPLAY=:1",
          "--env",
          "VNC_RESOLUTION=1280x720",
          "--env",
          "CUA_DRIVER_RS_TELEMETRY_ENABLED=0",
          "--volume",
          bot_volume_name(id) + ":/home/cua",
          std::string(kImageTag)};
}

// A failure ends the work and leaves the earlier steps in place. If the run fails, the image and
// network remain, and the next call finds the network by its label and goes on from there.
Task<Result<void>> create_bot_container(AsyncRuntime* runtime, std::string engine, std::string companion_id) {
  {
    // The guard's block ends with the build, so the network and run steps of different companions
    // do not wait for each other.
    AsyncMutex::Guard building = co_await image_build_lock().lock();
    std::vector<std::string> build{"build", "--tag", std::string(kImageTag), "-"};
    std::string image(desktop_image_description());
    Result<std::string> built = co_await run_engine_command(runtime, engine, std::move(build), std::move(image), 900s);
    if (!built) co_return std::move(built).error();
  }
  const std::string network = bot_network_name(companion_id);
  std::vector<std::string> lookup{"network", "inspect", network};
  Result<std::string> found = co_await run_engine_command(runtime, engine, std::move(lookup), {}, 15s);
  if (!found) {
    // Only a message saying that the network is absent leads to creating it. Other failures are
    // returned, since creating after them would hide the real cause.
    std::string lower = found.error().message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("not found") == std::string::npos &&
        found.error().message.find("no such network") == std::string::npos)
      co_return std::move(found).error();
    // The label written here is what the branch below looks for on the next call; without it the
    // network would be refused as foreign.
    std::vector<std::string> create{"network", "create", "--driver", "bridge", "--label",
                                    fmt::format("{}={}", kOwnerLabel, companion_id), network};
    Result<std::string> created = co_await run_engine_command(runtime, engine, std::move(create), {}, 30s);
    if (!created) co_return std::move(created).error();
  } else {
    Json parsed = parse_json_or_discarded(*found);
    if (parsed.is_discarded() || !parsed.is_array()) co_return fail("The runtime returned invalid network metadata.");
    // Stays false for an empty array as well, so a network is used only when its owner label was
    // actually read and matches.
    bool owned = false;
    if (!parsed.empty()) {
      const Json* labels = member(parsed[0], "Labels");
      // Docker writes the key as "Labels", Podman as "labels".
      if (!labels || !labels->is_object()) labels = member(parsed[0], "labels");
      const Json* owner = labels && labels->is_object() ? member(*labels, kOwnerLabel) : nullptr;
      owned = is_text(owner, companion_id);
    }
    if (!owned)
      co_return fail("The network named for this bot does not carry this bot's label. No action was taken.");
  }
  std::vector<std::string> run = container_run_args(companion_id);
  // The engine refuses a name that is already taken, so an existing container makes this step fail
  // and is not replaced.
  Result<std::string> ran = co_await run_engine_command(runtime, std::move(engine), std::move(run), {}, 90s);
  if (!ran) co_return std::move(ran).error();
  co_return ok();
}

}  // namespace qv::computers
