#include "app/computers/cloud.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/platform/sha256.h"

namespace qv::computers {

namespace {

void override_from_env(std::string& base, const char* name) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
    base = v;
    while (base.ends_with('/')) base.pop_back();
  }
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

CloudAccess cloud_access_from_env() {
  CloudAccess access;
  override_from_env(access.daytona_sandbox_base, "QUONVELLI_DAYTONA_URL");
  override_from_env(access.daytona_computer_base, "QUONVELLI_DAYTONA_COMPUTER_URL");
  override_from_env(access.instabox_base, "QUONVELLI_INSTABOX_URL");
  return access;
}

const CloudEnvironment& process_environment() {
  class Process final : public CloudEnvironment {
   public:
    std::optional<std::string> get(std::string_view name) const override {
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    }
  };
  static const Process process;
  return process;
}

void complete_cloud_access(CloudAccess& access) {
  if (access.env == nullptr) access.env = &process_environment();
  if (access.time == nullptr) access.time = &system_time();
  if (access.log == nullptr) access.log = &app_log();
  if (!access.memory) access.memory = std::make_shared<CloudMemory>();
}

bool valid_service_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string cloud_owner_label(std::string_view companion_id) {
  return platform::sha256_hex("owner:" + std::string(companion_id));
}

std::string cloud_name_stem(std::string_view companion_id) {
  return "quonvelli-" + platform::sha256_hex(companion_id).substr(0, 24);
}

Result<std::string> cloud_api_key(const CloudAccess& access, std::string_view entry, std::string_view env_name,
                                  std::string_view missing) {
  if (access.keys)
    if (auto stored = access.keys->get(entry)) return std::move(*stored);
  if (access.env != nullptr)
    if (auto value = access.env->get(env_name); value && !blank(*value)) return std::move(*value);
  return fail(std::string(missing));
}

Task<Result<std::string>> cloud_api_key_off_io(const CloudAccess& access, std::string_view entry,
                                               std::string_view env_name, std::string_view missing) {
  auto job = [&access, entry = std::string(entry), env_name = std::string(env_name), missing = std::string(missing)] {
    return cloud_api_key(access, entry, env_name, missing);
  };
  Result<std::string> key = co_await run_blocking_on(access.runtime, std::move(job));
  co_return key;
}

Task<CloudSent> cloud_send(const CloudAccess& access, CloudCall call) {
  auto executor = co_await asio::this_coro::executor;
  http::HttpClient client(executor, access.http);
  http::HttpRequest request;
  request.method = call.method;
  request.url = std::move(call.url);
  request.headers = std::move(call.headers);
  if (call.body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = call.body->dump();
  }
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(call.limit);
  request.idle_timeout = std::chrono::milliseconds(0);
  request.connect_timeout = std::min<std::chrono::milliseconds>(request.total_timeout, std::chrono::seconds(30));
  request.follow_redirects = false;
  http::HttpResult result = co_await client.send(std::move(request));
  if (!result) {
    const bool timed_out =
        result.failure() == http::HttpFailure::timeout || result.failure() == http::HttpFailure::idle_timeout;
    co_return CloudSent{Result<CloudAnswer>(result.error()), timed_out,
                        result.failure() == http::HttpFailure::unavailable};
  }
  auto body = parse_json(lossy_utf8(result->body), "answer", call.repeated_keys);
  co_return CloudSent{CloudAnswer{result->status, body ? std::move(*body) : Json()}, false};
}

Task<Result<CloudAnswer>> cloud_service_send(const CloudAccess& access, ServiceWords words, CloudCall call) {
  // The client comes before the method: without libcurl nothing can be sent at all.
  if (auto missing = http::web_unavailable())
    co_return fail(fmt::format("{} is unavailable in this build: {}", words.service, *missing));
  if (std::find(words.methods.begin(), words.methods.end(), call.method) == words.methods.end())
    co_return fail(fmt::format("{}: unsupported method.", words.service));
  CloudSent sent = co_await cloud_send(access, std::move(call));
  if (!sent.answer) {
    if (sent.unavailable)
      co_return fail(fmt::format("{} is unavailable in this build: {}", words.service, sent.answer.error().message));
    if (sent.timed_out) co_return fail(fmt::format("{} did not answer in time. Try again.", words.service));
    co_return fail(fmt::format("{} could not be reached: {}", words.service, sent.answer.error().message));
  }
  if (access.env != nullptr && access.env->get(words.debug_env) && access.log != nullptr)
    access.log->line(fmt::format("{} -> {} {}", words.debug_start, sent.answer->status, words.detail(sent.answer->body)));
  co_return std::move(*sent.answer);
}

std::optional<std::string> text_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> int_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace qv::computers
