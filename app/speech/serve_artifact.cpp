// Serving one catalogue file: streamed from the store, or teed from the hub into the store
// with the last piece held back until the stored file is in place, so a client that got the
// whole body knows the file is stored. When the hub names the file's SHA-256 (the ETag of a
// large file), the bytes must match it before the file is stored and the last piece sent.

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/platform/files.h"
#include "app/platform/sha256_stream.h"
#include "app/speech/cache_server_state.h"

namespace qv::speech {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2 GiB, with a file of exactly this size still accepted. It bounds both the length the hub
// declares and a stored file being sent.
constexpr std::uint64_t kLargestFile = 2'147'483'648ull;
constexpr std::size_t kPiece = 65'536;

// The suffix test is case-sensitive: "config.json" is JSON, "config.JSON" is plain bytes.
std::string content_type_of(std::string_view file) {
  return file.ends_with(".json") ? "application/json" : "application/octet-stream";
}

RequestError system_error(const std::error_code& ec) { return RequestError{platform::socket_error_kind(ec.value()), ec.message()}; }

// A failure is only logged, so it never replaces the error the request is already reporting. A
// file that is not there counts as removed.
void remove_partial_artifact(const fs::path& partial) {
  std::error_code ec;
  if (!fs::remove(partial, ec) && ec && ec != std::errc::no_such_file_or_directory)
    append_app_log("Could not remove incomplete speech artifact; it will be cleaned on next startup.");
}

// Sends exactly count bytes, the length already announced in the head. The time limit is checked
// between pieces, so one slow write can run past it.
std::optional<RequestError> send_stored_artifact(std::ifstream& file, platform::BlockingTcpStream& conn, std::uint64_t count,
                                                 std::chrono::milliseconds limit) {
  if (count > kLargestFile) return RequestError{"InvalidData", "Cached model artifact is too large"};
  std::string buffer(kPiece, '\0');
  const auto began = Clock::now();
  while (count > 0) {
    if (Clock::now() - began > limit) return RequestError{"TimedOut", "Cached model transfer deadline exceeded"};
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(kPiece, count));
    file.read(buffer.data(), want);
    const auto got = file.gcount();
    if (file.bad()) return RequestError{"Other", "Could not read the cached model"};
    if (got == 0) return RequestError{"UnexpectedEof", "Incomplete cached model"};
    // A short read sets the end and fail flags; clearing them lets the loop try again. If 100,000
    // bytes were promised and 70,000 exist, 65,536 and then 4,464 are sent, and the third read
    // gets 0 and ends in UnexpectedEof.
    file.clear();
    if (auto e = conn.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return e;
    count -= static_cast<std::uint64_t>(got);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> declared_length(const http::HttpResponseHead& head) {
  auto value = head.header("Content-Length");
  // Nineteen digits always fit in 64 bits, while twenty could overflow. Signs, spaces and other
  // characters make the length unknown.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The SHA-256 the hub gives a large file, as its linked ETag or its ETag: 64 hex digits,
// quoted or weak. A git object id (40 digits) of a small file is no digest of its bytes.
std::optional<std::string> announced_sha256(const http::HttpResponseHead& head) {
  // The linked ETag is preferred. A value of another length moves on to the next header, but 64
  // characters that are not all hex end the search without a digest.
  for (const char* name : {"X-Linked-Etag", "ETag"}) {
    auto value = head.header(name);
    if (!value) continue;
    std::string_view v = *value;
    if (v.starts_with("W/")) v.remove_prefix(2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.size() != 64) continue;
    std::string lower;
    for (char c : v) {
      // Lowered so that the digest can be compared as text with the computed one.
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
      lower.push_back(c);
    }
    return lower;
  }
  return std::nullopt;
}

// One download into the partial file and the connection, as the hub's answer arrives.
struct Tee {
  platform::BlockingTcpStream& conn;
  const ArtifactRequest& request;
  fs::path partial;
  std::chrono::milliseconds limit;
  // Open from on_head until clean_up or the final close, and null otherwise, so it is closed once.
  std::FILE* file = nullptr;
  bool answered = false;  // a refusal went out at the head: the store is untouched
  bool began = false;     // the 200 head went out
  // Bytes still owed to the client's announced length; reaching zero marks the last piece.
  std::uint64_t remaining = 0;
  // The last piece, written to the file but not sent until the file has its final name.
  std::string held;
  std::optional<std::string> digest;  // what the hub says the file's SHA-256 is
  platform::Sha256Stream sha;
  Clock::time_point started;
  std::optional<RequestError> error;

  bool on_head(const http::HttpResponseHead& head) {
    auto refuse = [&](int status, std::string_view text) {
      // Set before the write, so no second answer is attempted even if this one fails. The error
      // stays empty when the refusal goes out.
      answered = true;
      error = write_speech_cache_text(conn, status, request.origin, text);
      return false;
    };
    if (head.status == 404) return refuse(404, "Model artifact does not exist.");
    // Any other status outside 200 to 299 reaches the client as 502, so a 403 from the hub is not
    // passed on.
    if (head.status < 200 || head.status > 299) return refuse(502, "Model host rejected the download.");
    auto length = declared_length(head);
    // The length is required because the client's head repeats it and on_body counts down from it.
    if (!length || *length < 1 || *length > kLargestFile) return refuse(502, "Model artifact has invalid content length.");
    // Opened before the 200 head is sent, so a file that cannot be created is known before a body
    // is promised.
    file = std::fopen(partial.c_str(), "wb");
    if (!file) {
      error = system_error(std::error_code(errno, std::generic_category()));
      remove_partial_artifact(partial);
      return false;
    }
    remaining = *length;
    digest = announced_sha256(head);
    if ((error = write_speech_cache_head(conn, 200, request.origin, *length, content_type_of(request.file)))) return false;
    began = true;
    // The limit runs from the moment the head went out, so connecting and redirects do not use it
    // up.
    started = Clock::now();
    return true;
  }

  bool on_body(std::string_view piece) {
    if (Clock::now() - started > limit) {
      error = RequestError{"TimedOut", "Model download deadline exceeded"};
      return false;
    }
    if (remaining == 0) {
      error = RequestError{"InvalidData", "Model download exceeds content length"};
      return false;
    }
    // Clips a piece that runs past the declared length. With 100 bytes remaining and a piece of
    // 150, 100 are stored and held, then the error below ends the download and the held bytes are
    // never sent.
    const std::string_view within = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece.size())));
    // The file is written before the client, so the client never has bytes that the partial file
    // did not take.
    if (std::fwrite(within.data(), 1, within.size(), file) != within.size()) {
      error = system_error(std::error_code(errno, std::generic_category()));
      return false;
    }
    sha.update(within);
    remaining -= within.size();
    if (remaining == 0)
      held.assign(within);
    else if ((error = conn.write_all(within)))
      return false;
    if (within.size() < piece.size()) {
      error = RequestError{"InvalidData", "Model download exceeds content length"};
      return false;
    }
    return true;
  }

  // Closes and deletes the partial file, then hands the error back so that callers can return in
  // one step. It also works before the file is opened or after it is closed.
  std::optional<RequestError> clean_up(RequestError e) {
    if (file) std::fclose(file);
    file = nullptr;
    remove_partial_artifact(partial);
    return e;
  }
};

// Only failures after the 200 head come through here; they can no longer be told to the client as
// a status.
RequestError download_failure(const http::HttpResult& result) {
  switch (result.failure()) {
    case http::HttpFailure::timeout:
    case http::HttpFailure::idle_timeout:
      return RequestError{"TimedOut", result.error().message};
    case http::HttpFailure::connection_lost:
      return RequestError{"UnexpectedEof", "Incomplete model download"};
    default:
      return RequestError{"Other", result.error().message};
  }
}

}  // namespace

std::optional<RequestError> serve_speech_artifact(platform::BlockingTcpStream& conn, const ArtifactRequest& request,
                                                  SpeechCacheServer::State& server) {
  // Held until this function returns. A second request for the same file waits, and then finds it
  // stored instead of downloading it again. The revision is not part of the key, so two revisions
  // of one file also take turns.
  auto held_lock = server.locks->lock(request.repo, request.file);
  const fs::path stored = server.root / request.repo / request.revision / fs::path(request.file);
  std::error_code ec;
  fs::create_directories(stored.parent_path(), ec);
  if (ec) return system_error(ec);

  // The final name is given only by the rename below, after the checks, so a file found here is
  // taken as complete.
  if (fs::is_regular_file(stored, ec)) {
    std::ifstream file(stored, std::ios::binary);
    const auto size = fs::file_size(stored, ec);
    if (!file || ec) return RequestError{"Other", "Could not open the cached model"};
    if (auto e = write_speech_cache_head(conn, 200, request.origin, size, content_type_of(request.file))) return e;
    if (request.method == "GET") return send_stored_artifact(file, conn, size, server.options.transfer_limit);
    return std::nullopt;
  }
  // A HEAD request asks only about the store and never starts a download.
  if (request.method == "HEAD") return write_speech_cache_text(conn, 404, request.origin, "Artifact is not cached.");

  // Next to the final file, so the rename stays in one directory and replaces the name in one
  // step.
  fs::path partial = stored;
  partial += ".part";
  Tee tee{conn, request, partial, server.options.transfer_limit};
  http::BlockingGet get;
  get.url = fmt::format("https://{}/{}/{}/resolve/{}/{}", kHubDomain, request.owner, request.repo, request.revision,
                        request.file);
  get.connect_timeout = server.client.connect_timeout;
  get.total_timeout = server.client.total_timeout;
  get.redirect_rule = &speech_download_redirect;
  get.read_until_close = true;
  get.piece_bytes = kPiece;
  // Both callbacks refer to tee, which outlives them because the get below blocks until the
  // transfer ends.
  get.on_head = [&](const http::HttpResponseHead& head) { return tee.on_head(head); };
  get.on_body = [&](std::string_view piece) { return tee.on_body(piece); };
  http::HttpResult result = server.client.client.get(get);

  // The order of these checks matters: a refusal has already answered the client and left nothing
  // on disk.
  if (tee.answered) return tee.error;
  if (!tee.began) {
    if (tee.error) return tee.clean_up(*tee.error);
    // No head has gone out yet, so the client can still be given a proper 502.
    if (!result.ok())
      return write_speech_cache_text(conn, 502, request.origin,
                                     "Could not download model artifact. Check your network connection.");
    return tee.clean_up(RequestError{"Other", "The model download ended without an answer"});
  }
  // Checked before the transfer's own result, so the precise reason recorded by a callback is the
  // one returned.
  if (tee.error) return tee.clean_up(*tee.error);
  if (!result.ok()) return tee.clean_up(download_failure(result));
  if (tee.remaining > 0) return tee.clean_up(RequestError{"UnexpectedEof", "Incomplete model download"});
  // Without an announced digest, the length is the only check on the body.
  if (tee.digest && tee.sha.hex() != *tee.digest)
    return tee.clean_up(RequestError{"InvalidData", "Model download failed its SHA-256 check"});

  // The data goes to disk before the rename; otherwise a crash could leave the final name on a
  // file with missing contents.
  const bool flushed = platform::flush_to_disk(tee.file);
  const int flush_errno = errno;
  const bool closed = std::fclose(tee.file) == 0;
  // Cleared so that clean_up does not close the file a second time.
  tee.file = nullptr;
  if (!flushed || !closed) return tee.clean_up(system_error(std::error_code(flush_errno, std::generic_category())));
  fs::rename(partial, stored, ec);
  if (ec) return tee.clean_up(system_error(ec));
  remove_partial_artifact(partial);
  // Sent last, so a client that has the whole body knows the file is stored. If this write fails,
  // the stored file stays for the next request.
  return conn.write_all(tee.held);
}

}  // namespace qv::speech
