#include "app/platform/credentials.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/core/log.h"

namespace qv::platform {

namespace {

// --- In memory ---------------------------------------------------------------------------

class MemoryStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(entry);
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write(std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::string(entry), std::string(secret));
    return ok();
  }
  Result<void> remove(std::string_view entry) override {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(entry); it != entries_.end()) entries_.erase(it);
    return ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;  // guarded by mu_
};

// --- Secret Service ----------------------------------------------------------------------

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.drevamon.quonvelli",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  // Holds the shared session connection, so libsecret keeps using the one set up for us.
  explicit SecretServiceStore(GDBusConnection* bus) : bus_(bus) {}
  ~SecretServiceStore() override { g_object_unref(bus_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::string_view place() const override { return kSecretServicePlace; }

  Result<std::optional<std::string>> read(std::string_view entry) override {
    std::string name(entry);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                            kCredentialService.data(), "entry", name.c_str(), nullptr);
    if (error)
      return fail(fmt::format("Could not read the credential {} from the Secret Service: {}.", name,
                              take_message(error)));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  Result<void> write(std::string_view entry, std::string_view secret) override {
    std::string name(entry);
    std::string label = fmt::format("Quonvelli: {}", name);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                          "service", kCredentialService.data(), "entry", name.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || error)
      return fail(fmt::format("Could not save the credential {} in the Secret Service: {}.", name,
                              take_message(error)));
    return ok();
  }

  Result<void> remove(std::string_view entry) override {
    std::string name(entry);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", kCredentialService.data(), "entry", name.c_str(),
                               nullptr);
    if (error)
      return fail(fmt::format("Could not remove the credential {} from the Secret Service: {}.", name,
                              take_message(error)));
    return ok();
  }

 private:
  GDBusConnection* bus_;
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

// Cancels `cancellable` once `timeout` passes, unless destroyed first.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, timeout, [&] { return done_; })) g_cancellable_cancel(cancellable);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Connects to the session bus and pings the secret service (starting it if the bus can),
// all within `timeout`.
Result<void> probe_secret_service(std::chrono::milliseconds timeout) {
  std::string address = session_bus_address();
  if (address.empty()) return fail("no session bus is running");
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  GVariant* reply = nullptr;
  {
    Watchdog watchdog(cancellable, timeout);
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancellable, &error);
    if (bus)
      reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                          "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), cancellable,
                                          &error);
  }
  if (reply) g_variant_unref(reply);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_object_unref(cancellable);
  if (error) return fail(take_message(error));
  return ok();
}

}  // namespace

std::unique_ptr<CredentialStore> make_memory_credential_store() { return std::make_unique<MemoryStore>(); }

Result<std::unique_ptr<CredentialStore>> open_secret_service_store(std::chrono::milliseconds probe_timeout) {
  auto probe = probe_secret_service(probe_timeout);
  if (!probe)
    return fail(fmt::format("The Secret Service is not available: {}.", probe.error().message));
  // libsecret talks over the shared session connection, which by default raises SIGTERM in
  // this process when the bus goes away; a lost keyring must not end the program.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(fmt::format("The Secret Service is not available: {}.", take_message(error)));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  std::unique_ptr<CredentialStore> store = std::make_unique<SecretServiceStore>(bus);
  return store;
}

std::unique_ptr<CredentialStore> open_credential_store() {
  auto store = open_secret_service_store();
  if (store) return std::move(*store);
  log_line("ui  credentials: {} Secrets are kept in memory for this run only.", store.error().message);
  return make_memory_credential_store();
}

}  // namespace qv::platform
