/*
 * Walks through the voice model's files one at a time and reads each from the model server,
 * discarding the bytes. The catalogue row supplies the owner, repository and revision for every
 * address. The first failure ends the walk, and the status seen so far decides which sentence the
 * caller gets.
 */
#include "app/speech/voice_prefetch.h"

#include <fmt/format.h>

#include "app/http/blocking.h"
#include "app/speech/model_store.h"

namespace qv::speech {

namespace {

const SpeechCacheModel* voice_row() {
  for (const auto& row : speech_cache_models())
    if (row.repo == "Supertonic-TTS-2-ONNX") return &row;
  return nullptr;
}

}  // namespace

std::vector<std::string> voice_prefetch_files() {
  std::vector<std::string> out;
  // Without the row the list holds just the ten voices; download_voice_model checks for the row
  // first and never fetches such a list.
  if (const auto* row = voice_row())
    for (auto f : row->files) out.emplace_back(f);
  for (char kind : {'F', 'M'})
    for (int i = 1; i <= 5; ++i) out.push_back(fmt::format("voices/{}{}.bin", kind, i));
  return out;
}

Result<void> download_voice_model(const std::string& base_url, const std::function<void(const std::string&)>& progress) {
  const SpeechCacheModel* row = voice_row();
  if (!row) return fail("The voice model is not pinned in this build.");
  const auto files = voice_prefetch_files();
  // The server is on loopback and its address carries the capability token: never through a
  // proxy, whatever the system's bypass list says.
  http::HttpClientOptions options;
  options.proxy = platform::SystemProxy{};
  options.user_agent.clear();
  http::BlockingHttpClient client(std::move(options));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    // The count is of files already done, so the first line shows 0 and "ready" stands for
    // completion.
    progress(fmt::format("{} ({}/{})", file, i, files.size()));
    http::BlockingGet get;
    // Nothing is put between base_url and the owner, so base_url must end with a slash.
    get.url = fmt::format("{}{}/{}/resolve/{}/{}", base_url, row->owner, row->repo, row->revision, file);
    get.connect_timeout = std::chrono::seconds(20);
    // The limit applies to each file, not to the whole prefetch.
    get.total_timeout = std::chrono::seconds(600);
    get.piece_bytes = 8'192;
    // Stays 0 when no response head arrives, which tells a failed connection from a refusal or a
    // broken transfer.
    int status = 0;
    get.on_head = [&](const http::HttpResponseHead& head) {
      status = head.status;
      return true;
    };
    get.on_body = [](std::string_view) { return true; };
    http::HttpResult result = client.get(get);
    if (status == 0) return fail("Could not download the voice model. Check your network connection.");
    if (status < 200 || status > 299) return fail(fmt::format("The model host rejected {} (HTTP {}).", file, status));
    if (!result.ok()) return fail("The voice model download was interrupted.");
  }
  progress("ready");
  return ok();
}

}  // namespace qv::speech
