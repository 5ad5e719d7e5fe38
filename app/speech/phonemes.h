#pragma once
// Portuguese text as IPA phonemes for the island's voice, through espeak-ng: the system's
// package where it is installed, otherwise one unpacked from the project's installer into the
// local folder; each request runs a fresh espeak-ng process with a 30-second limit.
//
// Thread safety: installations are serialised by one lock; phonemize calls run side by side,
// each with its own process and reader thread. Everything blocks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/clock.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::speech {

inline constexpr std::string_view kEspeakVersion = "1.52.0";
inline constexpr std::uint64_t kEspeakInstallerLimit = 20'971'520;
inline constexpr std::size_t kPhonemeTextLimit = 2'000;

struct EspeakInstall {
  std::filesystem::path program;
  std::filesystem::path data;  // the espeak-ng-data folder
};

// The installation under `folder` (bin/espeak-ng, and the multiarch lib folder's
// espeak-ng-data holding pt_dict), as the Debian package lays it out under /usr.
std::optional<EspeakInstall> find_espeak_install(const std::filesystem::path& folder);

// The text of a phonemize request: control characters as spaces, trimmed; empty or longer
// than 2,000 characters gives "Nothing to read aloud.".
Result<std::string> phoneme_request_text(std::string_view text);

// Unpacks an installer package into a staging folder.
class InstallerUnpacker {
 public:
  virtual ~InstallerUnpacker() = default;
  // The unpacker's exit code, or why it could not start.
  virtual Result<int> unpack(const std::filesystem::path& installer, const std::filesystem::path& staging) const = 0;
};

struct PhonemeSources {
  std::filesystem::path system_root = "/usr";         // the system's package, searched first
  std::filesystem::path install_folder;               // local folder / espeak-ng / 1.52.0
  std::string installer_url;
  std::string installer_sha256;  // empty while none is pinned: then nothing is downloaded
  http::HttpClientOptions options;
  // Unpacks the installer into the staging folder. Null: no installer is unpacked.
  std::shared_ptr<const InstallerUnpacker> unpacker;
};
PhonemeSources default_phoneme_sources();

class Phonemes {
 public:
  explicit Phonemes(PhonemeSources sources = default_phoneme_sources(), Clock clock = {});

  // An installation, installing one when there is none.
  Result<EspeakInstall> ensure();
  // The phoneme lines of `text`, trimmed, blank ones left out.
  Result<std::vector<std::string>> phonemize(const EspeakInstall& install, std::string_view text) const;

 private:
  PhonemeSources sources_;
  Clock clock_;
  std::mutex install_mu_;
};

}  // namespace qv::speech
