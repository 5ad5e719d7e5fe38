/*
 * Decides whether a URL leads only to public internet addresses and builds a client tied to the
 * addresses that passed. check_public_https_url tests the URL's form, then its host name, then
 * each address the name resolves to, and returns them in a PinnedTarget. pinned_client must be
 * given that result, so the connection goes to what was checked and not to a fresh lookup.
 */
#include "app/http/public_address.h"
#include "app/core/text.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qv::http {
namespace {

constexpr std::string_view kNotPublicHttps = "Only public HTTPS pages without embedded credentials can be read.";
constexpr std::string_view kLocal = "Local and private web addresses cannot be read.";

bool public_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
  // The mask keeps the top two bits of the second byte, which covers 100.64 to 100.127: 100 & 0xC0
  // is 64 and is refused, 128 & 0xC0 is 128 and passes.
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  // Covers 172.16 to 172.31: 20 & 0xF0 is 16 and is refused, while 32 stays 32 and passes.
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
  if (b[0] == 192 && (b[1] == 0 || b[1] == 168)) return false;
  if (b[0] == 198 && (b[1] & 0xFE) == 18) return false;
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
  // From 224 up lie multicast and reserved ranges, including broadcast.
  return b[0] < 224;
}

bool public_v6(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  // Only 2000::/3 is global unicast. This one test refuses ::1, fc00::/7, fe80::/10 and
  // IPv4-mapped forms such as ::ffff:10.0.0.1.
  if ((b[0] & 0xE0) != 0x20) return false;
  // Teredo here and 6to4 on the next test carry an IPv4 address inside, which could be a private
  // one.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 0x20 && b[1] == 0x02) return false;
  return true;
}

bool public_address(const asio::ip::address& a, bool allow_loopback) {
  // Must come first, since both range checks below refuse loopback.
  if (allow_loopback && a.is_loopback()) return true;
  return a.is_v4() ? public_v4(a.to_v4()) : public_v6(a.to_v6());
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

Resolver system_resolver() {
  return [](std::string host, int port) -> Task<Result<std::vector<std::string>>> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    std::vector<std::string> out;
    for (const auto& entry : results) {
      std::string text = entry.endpoint().address().to_string();
      // The lookup can list an address more than once; the first is kept, in the resolver's order.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    co_return out;
  };
}

bool is_public_ip(std::string_view address) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(address), ec);
  // Text that is not an IP literal, such as a host name, gives false.
  return !ec && public_address(a, false);
}

Task<Result<PinnedTarget>> check_public_https_url(const PublicAddressRules& rules, const Url& url) {
  if (url.scheme != "https" || !url.user.empty() || !url.password.empty()) co_return fail(std::string(kNotPublicHttps));
  if (url.host.empty()) co_return fail("Web URL has no host.");
  std::string host = url.host;
  // Refused by name, before any lookup. The leading dot matters: "printer.local" is refused here,
  // "mylocal" is not.
  if (ascii_iequals(host, "localhost") || ends_with_ci(host, ".local") || ends_with_ci(host, ".internal"))
    co_return fail(std::string(kLocal));
  const int port = url.port_or_default();
  std::vector<std::string> addresses;
  boost::system::error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    addresses.push_back(literal.to_string());
  } else {
    // The local copy keeps the resolver alive across the co_await.
    const Resolver resolve = rules.resolve ? rules.resolve : system_resolver();
    auto resolved = co_await resolve(host, port);
    if (!resolved) co_return fail(fmt::format("Could not resolve web host: {}", resolved.error().message));
    addresses = std::move(*resolved);
  }
  // Without this an empty answer would slip through the loop below, which has nothing to refuse.
  if (addresses.empty()) co_return fail(std::string(kLocal));
  for (const auto& text : addresses) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(text, ec);
    // One address that is private or unreadable refuses the whole host, because the client may
    // connect to whichever of them it likes.
    if (ec || !public_address(a, rules.allow_loopback)) co_return fail(std::string(kLocal));
  }
  co_return PinnedTarget{url, std::move(addresses)};
}

std::unique_ptr<HttpClient> pinned_client(const asio::any_io_executor& executor, const HttpClientOptions& base,
                                          const PinnedTarget& target) {
  HttpClientOptions options = base;
  options.pins = {HttpPin{target.url.host, target.url.port_or_default(), target.addresses}};
  // An empty record means direct connections; leaving the option unset would bring in the system
  // proxy.
  options.proxy = platform::SystemProxy{};
  return std::make_unique<HttpClient>(executor, std::move(options));
}

}  // namespace qv::http
