#pragma once
// Interface language translation: the front end's packaged English strings, translated by
// the user's chat model into the current interface language and kept per language in
// `interface-{code}.json` in the data folder.
//
// Thread safety: any number of prepares may run at once; only the final re-read, merge and
// write of a cache file holds the one process-wide cache lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/providers/chat.h"
#include "app/providers/providers.h"

namespace qv::providers {

struct ProvidersState;

// The supported interface languages: the English name of a code, or nullopt when the code
// is not supported (exact match). The settings area owns the table.
using LanguageLookup = std::function<std::optional<std::string>(std::string_view code)>;

Result<void> require_interface_language_window(std::string_view window);
Result<std::filesystem::path> interface_cache_path(std::string_view code, const LanguageLookup& languages);
Result<Json> load_interface_translation_cache(std::string_view code, const LanguageLookup& languages);
std::vector<std::string> untranslated_sources(const std::vector<std::string>& sources, const Json& cache);

// The packaged English strings: a JSON array of every text the delivered pages show, built
// from web/ with the program.
std::string_view interface_catalog_text();

// Command bodies. `window` is the calling window's label.
Result<Json> interface_language_cache(std::string_view window, std::string_view language,
                                      const LanguageLookup& languages);

struct InterfaceLanguageSettings {
  std::string app_language;   // appLanguage
  std::string chat_provider;  // chatProvider
  ProviderSettings providers;
  std::string_view catalog = interface_catalog_text();  // the texts that may be translated
};

// `generate` answers one question with the resolved engine (the program passes
// model_generate with 180 seconds, 4,096 tokens and the label "summary").
using SimpleGenerate =
    std::function<Task<Result<std::string>>(const ResolvedEngine& engine, std::string system, std::string user)>;

Task<Result<Json>> interface_language_prepare(ProvidersState& state, std::string window, std::string language, std::vector<std::string> sources,
                                              InterfaceLanguageSettings settings, LanguageLookup languages,
                                              SimpleGenerate generate);

// The program's `generate`: model_generate through `io`.
SimpleGenerate simple_generate_through(ProviderIo& io);

}  // namespace qv::providers
