#include "app/platform/credentials.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

// --- In memory ---------------------------------------------------------------------------

class MemoryStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override {
    qv::MutexLock lock(mu_);
    auto it = entries_.find(entry);
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write(std::string_view entry, std::string_view secret) override {
    qv::MutexLock lock(mu_);
    entries_.insert_or_assign(std::string(entry), std::string(secret));
    return ok();
  }
  Result<void> remove(std::string_view entry) override {
    qv::MutexLock lock(mu_);
    if (auto it = entries_.find(entry); it != entries_.end()) entries_.erase(it);
    return ok();
  }

 private:
  qv::Mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_ GUARDED_BY(mu_);
};

// --- Secret Service ----------------------------------------------------------------------

// libsecret and the GLib it pulls in, loaded the first time a secret is needed; the program
// links only their headers.
struct SecretApi {
  decltype(&::secret_password_lookup_binary_sync) password_lookup_binary_sync = nullptr;
  decltype(&::secret_password_store_binary_sync) password_store_binary_sync = nullptr;
  decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_variant_unref) variant_unref = nullptr;
  decltype(&::g_cancellable_new) cancellable_new = nullptr;
  decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&::g_dbus_connection_new_for_address_sync) connection_new_for_address_sync = nullptr;
  decltype(&::g_dbus_connection_call_sync) connection_call_sync = nullptr;
  decltype(&::g_dbus_connection_close_sync) connection_close_sync = nullptr;
  decltype(&::g_dbus_connection_set_exit_on_close) connection_set_exit_on_close = nullptr;
  decltype(&::secret_service_disconnect) service_disconnect = nullptr;
  decltype(&::g_dbus_error_quark) dbus_error_quark = nullptr;
  decltype(&::g_dbus_error_register_error) dbus_error_register = nullptr;
  decltype(&::g_quark_from_static_string) quark_from_static_string = nullptr;
  // Where the service's "no such session" answer lands: libsecret strips the names of the
  // errors it does not know, so this one is registered under a domain of ours.
  GQuark no_session_domain = 0;
};

Result<SecretApi> load_secret_api(const char* library) {
  auto missing = [library](std::string_view why) {
    return fail(fmt::format("{} could not be loaded: {}. Install the libsecret-1-0 package", library, why));
  };
  auto handle = SharedLibrary::open(library);
  if (!handle) return missing(handle.error().message);
  SecretApi api;
  // A lookup through the handle also searches the GLib libraries libsecret loaded.
  Symbols need(*handle);
  need("secret_password_lookup_binary_sync", api.password_lookup_binary_sync);
  need("secret_password_store_binary_sync", api.password_store_binary_sync);
  need("secret_password_clear_sync", api.password_clear_sync);
  need("secret_value_new", api.value_new);
  need("secret_value_get", api.value_get);
  need("secret_value_unref", api.value_unref);
  need("g_error_free", api.error_free);
  need("g_object_unref", api.object_unref);
  need("g_variant_unref", api.variant_unref);
  need("g_cancellable_new", api.cancellable_new);
  need("g_cancellable_cancel", api.cancellable_cancel);
  need("g_bus_get_sync", api.bus_get_sync);
  need("g_dbus_connection_new_for_address_sync", api.connection_new_for_address_sync);
  need("g_dbus_connection_call_sync", api.connection_call_sync);
  need("g_dbus_connection_close_sync", api.connection_close_sync);
  need("g_dbus_connection_set_exit_on_close", api.connection_set_exit_on_close);
  need("secret_service_disconnect", api.service_disconnect);
  need("g_dbus_error_quark", api.dbus_error_quark);
  need("g_dbus_error_register_error", api.dbus_error_register);
  need("g_quark_from_static_string", api.quark_from_static_string);
  if (need.absent() != nullptr) return missing(fmt::format("it has no {}", need.absent()));
  api.no_session_domain = api.quark_from_static_string("quonvelli-secret-service");
  api.dbus_error_register(api.no_session_domain, 1, "org.freedesktop.Secret.Error.NoSession");
  return api;
}

// The table of `library`, loaded once per library name for the whole run. It is never
// destroyed: stores held by objects with static lifetime still release their bus through it
// while the program exits.
Result<const SecretApi*> secret_api(const char* library) {
  static std::mutex* const mu = new std::mutex;
  static auto* const loaded = new std::map<std::string, Result<SecretApi>, std::less<>>;  // guarded by mu
  std::lock_guard lock(*mu);
  auto it = loaded->find(std::string_view(library));
  if (it == loaded->end()) it = loaded->emplace(library, load_secret_api(library)).first;
  if (!it->second) return it->second.error();
  return &*it->second;
}

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.drevamon.quonvelli",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_message(const SecretApi& api, GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) api.error_free(error);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// True when the service libsecret holds is gone: the keyring daemon was restarted (or replaced),
// so its bus name, its objects or the session the secrets travel in no longer exist. A new
// connection reaches the daemon that answers now.
bool service_went_away(const SecretApi& api, const GError* error) {
  if (!error) return false;
  if (error->domain == api.no_session_domain) return true;
  if (error->domain != api.dbus_error_quark()) return false;
  return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_UNKNOWN_OBJECT;
}

// Cancels `cancellable` once `timeout` passes, unless destroyed first.
class Watchdog {
 public:
  Watchdog(const SecretApi& api, GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, &api, cancellable, timeout] {
          qv::MutexLock lock(mu_);
          if (!cv_.wait_for(mu_, timeout, [&]() REQUIRES(mu_) { return done_; })) api.cancellable_cancel(cancellable);
        }) {}
  ~Watchdog() {
    {
      qv::MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  qv::Mutex mu_;
  qv::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The Secret Service calls in flight, so the exit can end them; none start once it has.
struct CallsInFlight {
  qv::Mutex mu;
  std::set<GCancellable*> cancellables GUARDED_BY(mu);
  const SecretApi* api GUARDED_BY(mu) = nullptr;
  bool ended GUARDED_BY(mu) = false;
};
CallsInFlight& calls_in_flight() {
  static auto* const calls = new CallsInFlight;  // never destroyed: stores outlive statics
  return *calls;
}

// One call's cancellable, cancelled once `bound` passes (a prompt nobody answers) or when the
// exit ends the calls in flight.
class BoundedCall {
 public:
  BoundedCall(const SecretApi& api, std::chrono::milliseconds bound) : api_(api), cancellable_(api.cancellable_new()) {
    auto& calls = calls_in_flight();
    {
      qv::MutexLock lock(calls.mu);
      calls.api = &api;
      if (calls.ended) api.cancellable_cancel(cancellable_);
      calls.cancellables.insert(cancellable_);
    }
    watchdog_.emplace(api, cancellable_, bound);
  }
  ~BoundedCall() {
    watchdog_.reset();
    auto& calls = calls_in_flight();
    {
      qv::MutexLock lock(calls.mu);
      calls.cancellables.erase(cancellable_);
    }
    api_.object_unref(cancellable_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  const SecretApi& api_;
  GCancellable* cancellable_;
  std::optional<Watchdog> watchdog_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  // Holds the shared session connection, so libsecret keeps using the one set up for us.
  SecretServiceStore(const SecretApi& api, GDBusConnection* bus, std::chrono::milliseconds call_timeout)
      : api_(api), bus_(bus), call_timeout_(call_timeout) {}
  ~SecretServiceStore() override { api_.object_unref(bus_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::string_view place() const override { return kSecretServicePlace; }

  Result<std::optional<std::string>> read(std::string_view entry) override {
    std::string name(entry);
    GError* error = nullptr;
    SecretValue* value = nullptr;
    again_if_gone(error, [&] {
      BoundedCall call(api_, call_timeout_);
      value = api_.password_lookup_binary_sync(schema(), call.get(), &error, "service", kCredentialService.data(),
                                               "entry", name.c_str(), nullptr);
    });
    if (error)
      return fail(fmt::format("Could not read the credential {} from the Secret Service: {}.", name,
                              take_message(api_, error)));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = api_.value_get(value, &length);
    std::string secret(bytes, length);
    api_.value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  Result<void> write(std::string_view entry, std::string_view secret) override {
    std::string name(entry);
    std::string label = fmt::format("Quonvelli: {}", name);
    SecretValue* value = api_.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = FALSE;
    again_if_gone(error, [&] {
      BoundedCall call(api_, call_timeout_);
      stored = api_.password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, call.get(),
                                               &error,
                                               "service", kCredentialService.data(), "entry", name.c_str(), nullptr);
    });
    api_.value_unref(value);
    if (!stored || error)
      return fail(fmt::format("Could not save the credential {} in the Secret Service: {}.", name,
                              take_message(api_, error)));
    return ok();
  }

  Result<void> remove(std::string_view entry) override {
    std::string name(entry);
    GError* error = nullptr;
    again_if_gone(error, [&] {
      BoundedCall call(api_, call_timeout_);
      api_.password_clear_sync(schema(), call.get(), &error, "service", kCredentialService.data(), "entry",
                               name.c_str(), nullptr);
    });
    if (error)
      return fail(fmt::format("Could not remove the credential {} from the Secret Service: {}.", name,
                              take_message(api_, error)));
    return ok();
  }

 private:
  // Runs `call` (which sets `error`), and once more on a new connection to the service when the
  // one libsecret kept has gone, so a keyring daemon started again is used without a restart.
  template <typename Call>
  void again_if_gone(GError*& error, Call&& call) {
    call();
    if (!service_went_away(api_, error)) return;
    log_line("ui  credentials: the Secret Service went away ({}); connecting again.", take_message(api_, error));
    error = nullptr;
    api_.service_disconnect();
    call();
  }

  const SecretApi& api_;
  GDBusConnection* bus_;
  std::chrono::milliseconds call_timeout_;
};

// The session bus address, or empty when there is none to reach without starting one.
std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
    std::string address(a);
    // "autolaunch:" would start a bus of our own, which holds no secrets anyway.
    return address.rfind("autolaunch:", 0) == 0 ? std::string() : address;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return {};
}

// Connects to the session bus and pings the secret service (starting it if the bus can),
// all within `timeout`.
Result<void> probe_secret_service(const SecretApi& api, const std::string& address,
                                  std::chrono::milliseconds timeout) {
  GCancellable* cancellable = api.cancellable_new();
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  GVariant* reply = nullptr;
  {
    Watchdog watchdog(api, cancellable, timeout);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    bus = api.connection_new_for_address_sync(address.c_str(), flags, nullptr, cancellable, &error);
    if (bus)
      reply = api.connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       static_cast<gint>(timeout.count()), cancellable, &error);
  }
  if (reply) api.variant_unref(reply);
  if (bus) {
    api.connection_close_sync(bus, nullptr, nullptr);
    api.object_unref(bus);
  }
  api.object_unref(cancellable);
  if (error) return fail(take_message(api, error));
  return ok();
}

// Opens the real store the first time a secret is read, written, removed or placed, so
// starting the program neither loads libsecret nor waits for the bus.
class LateSecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override { return store().read(entry); }
  Result<void> write(std::string_view entry, std::string_view secret) override { return store().write(entry, secret); }
  Result<void> remove(std::string_view entry) override { return store().remove(entry); }
  std::string_view place() const override { return store().place(); }

 private:
  CredentialStore& store() const {
    std::call_once(opened_, [this] {
      auto store = open_secret_service_store();
      if (store) {
        store_ = std::move(*store);
        return;
      }
      log_line("ui  credentials: {} Secrets are kept in memory for this run only.", store.error().message);
      store_ = make_memory_credential_store();
    });
    return *store_;
  }

  mutable std::once_flag opened_;
  mutable std::unique_ptr<CredentialStore> store_;  // set once, under opened_
};

}  // namespace

std::unique_ptr<CredentialStore> make_memory_credential_store() { return std::make_unique<MemoryStore>(); }

Result<std::unique_ptr<CredentialStore>> open_secret_service_store(std::chrono::milliseconds probe_timeout,
                                                                   const char* library,
                                                                   std::chrono::milliseconds call_timeout) {
  auto unavailable = [](std::string_view why) {
    return fail(fmt::format("The Secret Service is not available: {}.", why));
  };
  // Without a bus there is nothing to reach, and no reason to load the library.
  const std::string address = session_bus_address();
  if (address.empty()) return unavailable("no session bus is running");
  auto loaded = secret_api(library);
  if (!loaded) return unavailable(loaded.error().message);
  const SecretApi& api = **loaded;
  if (auto probe = probe_secret_service(api, address, probe_timeout); !probe)
    return unavailable(probe.error().message);
  // libsecret talks over the shared session connection, which by default raises SIGTERM in
  // this process when the bus goes away; a lost keyring must not end the program.
  GError* error = nullptr;
  GDBusConnection* bus = api.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return unavailable(take_message(api, error));
  api.connection_set_exit_on_close(bus, FALSE);
  std::unique_ptr<CredentialStore> store = std::make_unique<SecretServiceStore>(api, bus, call_timeout);
  return store;
}

std::unique_ptr<CredentialStore> open_credential_store() { return std::make_unique<LateSecretServiceStore>(); }

void end_credential_calls() {
  auto& calls = calls_in_flight();
  qv::MutexLock lock(calls.mu);
  calls.ended = true;
  for (GCancellable* cancellable : calls.cancellables) calls.api->cancellable_cancel(cancellable);
}

}  // namespace qv::platform
