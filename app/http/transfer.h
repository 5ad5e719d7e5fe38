#pragma once
// Internal to app/http: one request as the client's strand drives it, and the curl callbacks
// that fill it. Every field is touched only on the client's strand.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include "app/http/http.h"
#include "app/http/messages.h"

namespace qv::http::detail {

using Clock = std::chrono::steady_clock;

inline constexpr int kMaxRedirects = 10;

// The awaiting caller's completion handler, type-erased. It keeps the caller's executor busy
// while the request runs and resumes the caller there, never inside the client's strand.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(std::exception_ptr ep, HttpResult result) = 0;
};

template <class Handler>
class CompletionFor final : public Completion {
 public:
  CompletionFor(Handler h, const asio::any_io_executor& fallback)
      : work_(asio::make_work_guard(asio::get_associated_executor(h, fallback))), handler_(std::move(h)) {}

  void complete(std::exception_ptr ep, HttpResult result) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), ep, result = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ep, std::move(result));
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>> work_;
  Handler handler_;
};

struct ParsedUrl {
  std::string scheme;
  std::string host;
  bool has_user = false;
};

char ascii_lower(char c);
std::string_view trim_view(std::string_view s);
// An http or https URL with a host, or nullopt.
std::optional<ParsedUrl> parse_url(const std::string& url);
// A Location header resolved against the address that sent it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);
bool carries_credentials(const HttpRequest& req, const ParsedUrl& url);
bool is_redirect_status(int status);

// How curl is told where a pinned host goes: a name by the resolve list ("host:port:a,b"); an
// IPv6 literal by the connect-to list, where alone curl matches it, in brackets
// ("[2001:db8::1]:443:[2001:db8::1]:443"). None for a pin without addresses.
struct PinEntry {
  bool connect_to = false;  // false: a resolve entry
  std::string text;
};
std::optional<PinEntry> pin_entry(const HttpPin& pin);

// One request, through all its redirect hops.
struct Transfer {
  explicit Transfer(const asio::strand<asio::any_io_executor>& ex, HttpRequest r)
      : request(std::move(r)), deadline(ex) {}

  // The time on the client's clock (the test seam's, else the steady clock).
  Clock::time_point now() const { return clock != nullptr ? clock->steady() : Clock::now(); }

  HttpRequest request;
  ParsedUrl url;
  bool credentials = false;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::optional<std::string> proxy_shown;  // redacted, for sentences
  char error_buffer[CURL_ERROR_SIZE] = {0};

  // Per hop.
  HttpResponse response;
  bool head_complete = false;
  bool will_follow = false;
  std::string redirect_to;  // absolute, when will_follow
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;
  std::size_t body_bytes = 0;

  // Whole request.
  int redirects = 0;
  Clock::time_point started;
  Clock::time_point last_activity;
  asio::steady_timer deadline;
  const TimeSource* clock = nullptr;
  std::optional<FailureText> local_failure;
  std::exception_ptr callback_exception;
  std::unique_ptr<Completion> completion;
  bool done = false;
};

// The head is complete: decide on following a redirect, check the announced length against
// the cap and call `on_head`. False stops the transfer (the reason is in `local_failure`).
bool deliver_head(Transfer& t);

// curl callbacks; `userp` is the Transfer.
size_t header_callback(char* data, size_t, size_t n, void* userp);
size_t write_callback(char* data, size_t, size_t n, void* userp);
int progress_callback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

}  // namespace qv::http::detail
