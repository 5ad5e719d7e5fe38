#pragma once
// The channel core with the program's own web channels running on a real inbound server
// on a free loopback port, and a real HTTP client calling them.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/channels/lifecycle.h"
#include "app/channels/secrets.h"
#include "app/channels/web/web_channels.h"
#include "app/http/http.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"

namespace qv::channels::test_support {

class WebFixture : public ChannelFixture {
 protected:
  WebFixture() {
    state.ingress.set_port_override(0);
    EXPECT_TRUE(state.runner_catalogue.add("webhook", framed_runner(web::webhook_frame(), web::run_webhook)).ok());
    EXPECT_TRUE(state.runner_catalogue.add("api-server", framed_runner(web::api_server_frame(), web::run_api_server)).ok());
    EXPECT_TRUE(state.runner_catalogue.add("webchat", framed_runner(web::webchat_frame(), web::run_webchat)).ok());
    EXPECT_TRUE(state.traits.add("api-server", web::api_server_traits()).ok());
    EXPECT_TRUE(state.traits.add("webchat", web::webchat_traits()).ok());
  }
  ~WebFixture() override {
    client.reset();
    // Closing the route ends the runner; the listener and the turns end on their own
    // before the runtime goes.
    state.ingress.remove_route(kConn);
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, std::chrono::seconds(20)));
  }

  // Starts the connection and waits until it listens; gives its shown address.
  std::string start(std::string_view expected_status = "Listening") {
    start_channel(state, kConn);
    std::string status;
    EXPECT_TRUE(test::eventually([&] {
      status = state.status.get(kConn).value_or("");
      return status == expected_status;
    }, std::chrono::seconds(20)))
        << status;
    auto shown = state.display.get(kConn);
    return shown && shown->endpoint ? *shown->endpoint : std::string();
  }

  std::string endpoint() const {
    auto e = connection_endpoint(state.ingress, kConn, ChannelSettings{});
    return e ? *e : std::string();
  }

  struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
    OrderedJson ordered() const { return OrderedJson::parse(body, nullptr, false); }
  };

  Answer call(std::string method, std::string url, std::string body = "",
              std::vector<http::HttpHeader> headers = {}) {
    http::HttpRequest request{.method = std::move(method), .url = std::move(url)};
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = std::chrono::seconds(30);
    auto r = run_on(runtime, client->send(std::move(request)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    if (!r) return {};
    return Answer{r->status, r->header("content-type").value_or(""), r->body};
  }

  std::unique_ptr<http::HttpClient> client = std::make_unique<http::HttpClient>(
      runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
};

}  // namespace qv::channels::test_support
