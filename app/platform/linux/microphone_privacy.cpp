/*
 * Reads GNOME's microphone privacy setting and reports it as blocked, allowed or unknown. The
 * factory at the end hands out an object without state; each query fetches the GIO function table,
 * finds the schema, checks the key and only then reads the value. A step that comes up empty ends
 * the query with unknown, so a desktop without GIO or without GNOME's schemas gets an ordinary
 * answer rather than an error.
 */
#include "app/platform/microphone_privacy.h"

#include <gio/gio.h>


#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.privacy";
constexpr const char* kKey = "disable-microphone";

// GIO, loaded once for the run; the program links only its headers.
struct GioApi {
  decltype(&::g_settings_schema_source_get_default) schema_source_get_default = nullptr;
  decltype(&::g_settings_schema_source_lookup) schema_source_lookup = nullptr;
  decltype(&::g_settings_schema_has_key) schema_has_key = nullptr;
  decltype(&::g_settings_schema_unref) schema_unref = nullptr;
  decltype(&::g_settings_new_full) settings_new_full = nullptr;
  decltype(&::g_settings_get_boolean) settings_get_boolean = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
};

// A failed load is remembered as well: the static keeps the null pointer, so later calls return it
// without trying the library again.
const GioApi* gio_api() {
  static const GioApi* const api = []() -> const GioApi* {
    auto library = SharedLibrary::open("libgio-2.0.so.0");
    if (!library) return nullptr;
    auto* out = new GioApi;  // kept for the run, as the library is
    Symbols need(*library);
    need("g_settings_schema_source_get_default", out->schema_source_get_default);
    need("g_settings_schema_source_lookup", out->schema_source_lookup);
    need("g_settings_schema_has_key", out->schema_has_key);
    need("g_settings_schema_unref", out->schema_unref);
    need("g_settings_new_full", out->settings_new_full);
    need("g_settings_get_boolean", out->settings_get_boolean);
    need("g_object_unref", out->object_unref);
    if (need.absent() != nullptr) {
      delete out;
      return nullptr;
    }
    return out;
  }();
  return api;
}

class GnomeMicrophonePrivacy final : public MicrophonePrivacy {
 public:
  MicrophoneSwitch access() const override {
    const GioApi* api = gio_api();
    if (api == nullptr) return MicrophoneSwitch::unknown;
    // Looked up first: GSettings ends the process when asked for a schema it does not have.
    GSettingsSchemaSource* source = api->schema_source_get_default();
    if (source == nullptr) return MicrophoneSwitch::unknown;
    // TRUE also searches the parent sources. The schema found is a reference that has to be
    // released below.
    GSettingsSchema* schema = api->schema_source_lookup(source, kSchema, TRUE);
    if (schema == nullptr) return MicrophoneSwitch::unknown;
    MicrophoneSwitch out = MicrophoneSwitch::unknown;
    // Reading a key the schema lacks would end the process too, so a schema without it leaves the
    // answer unknown.
    if (api->schema_has_key(schema, kKey)) {
      GSettings* settings = api->settings_new_full(schema, nullptr, nullptr);
      // The key says disabled, so the sense flips: true becomes blocked and false becomes allowed.
      out = api->settings_get_boolean(settings, kKey) ? MicrophoneSwitch::blocked : MicrophoneSwitch::allowed;
      api->object_unref(settings);
    }
    api->schema_unref(schema);
    return out;
  }
};

}  // namespace

std::unique_ptr<MicrophonePrivacy> desktop_microphone_privacy() { return std::make_unique<GnomeMicrophonePrivacy>(); }

}  // namespace qv::platform
