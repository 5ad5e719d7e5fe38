#pragma once
// One running instance per user. The first launch listens on a Unix stream socket that
// only its own user can reach; a later launch connects, hands over a short message (what
// it was asked to do) and is told to exit. Both sides check the other end's uid with
// SO_PEERCRED and drop a peer of another user.
//
// The socket lives in $XDG_RUNTIME_DIR, or in a 0700 folder "run" inside the local folder
// (`local_app_dir()`) when that is unset or unsafe. A lock file beside it is held for the
// listener's lifetime, so a socket file left by a crashed instance is taken over and two
// simultaneous launches never both become the first. The lock file itself stays: removing
// it would let a waiting launch and a new one lock two different files.
//
// The stores are claimed too: a lock held on `{name}.lock` in the data folder for the same
// lifetime, so two launches that do not share a socket folder (another $XDG_RUNTIME_DIR)
// still never run on the same data. Such a launch fails with a sentence.
//
// Thread safety: `on_second_launch` runs on the instance's own listener thread, one call at
// a time. The guard may be destroyed from any thread except from inside that callback.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::platform {

// Largest message a second launch may hand over; longer ones are cut off.
inline constexpr std::size_t kInstanceMessageLimit = 64 * 1024;

struct SingleInstanceOptions {
  std::string name = "quonvelli";  // socket "{name}-{uid}.sock", lock "{name}-{uid}.lock"
  std::filesystem::path dir;       // empty: $XDG_RUNTIME_DIR, else local_app_dir()/run;
                                   // a given folder is used as it is (created 0700 if missing)
  std::filesystem::path data_dir;  // the folder of the stores this instance owns (created
                                   // 0700 if missing); empty: none is claimed
};

// Called in the first instance with the message of each later launch.
using SecondLaunchHandler = std::function<void(std::string message)>;

// Held by the first instance: while it lives, later launches reach `on_second_launch`.
// Destroying it stops the listener, removes the socket file and releases the lock.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  virtual const std::filesystem::path& socket_path() const = 0;
};

struct InstanceClaim {
  // Set in the first instance: keep it until exit. Null in a later launch, whose message
  // the first instance has received: that launch should now exit.
  std::unique_ptr<InstanceGuard> guard;
  bool first() const { return guard != nullptr; }
};

// Becomes the first instance, or hands `message` to the running one. Fails with a sentence
// when neither works (no usable folder, a peer of another user, a listener that never answers).
Result<InstanceClaim> claim_single_instance(std::string_view message, SecondLaunchHandler on_second_launch,
                                            const SingleInstanceOptions& options = {});

// The folder the socket goes into for these options (created 0700 when it is the fallback).
Result<std::filesystem::path> instance_socket_dir(const SingleInstanceOptions& options = {});

}  // namespace qv::platform
