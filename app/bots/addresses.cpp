/*
 * Judges addresses by their text alone, without resolving a name. One function accepts or refuses
 * a URL and extracts its host, and the others tell whether a host is a local name, an IP address
 * or a public IP address. Accepting a URL says nothing about where it points, so a caller that
 * cares must put the extracted host through the other checks. No state is shared.
 */
#include "app/bots/addresses.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "app/core/utf8.h"

namespace qv::bots {

namespace {

namespace ip = boost::asio::ip;

bool v4_public(const ip::address_v4& a) {
  const std::uint32_t n = a.to_uint();
  // Two addresses are in the same range when their top `bits` bits agree. For 0xAC140105 and the
  // 12-bit range at 0xAC100000, both shifted right by 20 give 0xAC1, so it matches, while
  // 0xAC200001 gives 0xAC2 and does not. `bits` must be 1 to 32, as shifting by 32 is undefined.
  auto in = [n](std::uint32_t base, int bits) { return (n >> (32 - bits)) == (base >> (32 - bits)); };
  return !(in(0x00000000, 8) ||    // this network
           in(0x0A000000, 8) ||    // private
           in(0x64400000, 10) ||   // shared address space
           in(0x7F000000, 8) ||    // loopback
           in(0xA9FE0000, 16) ||   // link-local
           in(0xAC100000, 12) ||   // private
           in(0xC0000000, 24) ||   // protocol assignments
           in(0xC0000200, 24) ||   // documentation
           in(0xC0A80000, 16) ||   // private
           in(0xC6120000, 15) ||   // benchmarking
           in(0xC6336400, 24) ||   // documentation
           in(0xCB007100, 24) ||   // documentation
           in(0xE0000000, 4) ||    // multicast
           in(0xF0000000, 4));     // reserved and broadcast
}

bool v6_public(const ip::address_v6& a) {
  // An IPv4 address wrapped in IPv6 is judged by its IPv4 part, since the tests below know only
  // IPv6 ranges and would let a wrapped loopback through.
  if (a.is_v4_mapped()) return v4_public(ip::make_address_v4(ip::v4_mapped, a));
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast() || a.is_link_local()) return false;
  const auto b = a.to_bytes();
  // The mask clears the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((b[0] & 0xFE) == 0xFC) return false;                                  // unique local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
  return true;
}

std::optional<ip::address> parse_ip(std::string_view text) {
  std::string s(text);
  // A bare "[]" is left alone and then fails to parse.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  boost::system::error_code ec;
  // The error_code overload reports bad text through ec instead of throwing.
  auto address = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

Result<PhoneLink> check_phone_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  const std::string refusal = "The phone can open only http and https addresses.";
  if (!parsed) return fail(refusal);
  std::string scheme = to_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  if (scheme != "http" && scheme != "https") return fail(refusal);
  std::string host = to_lower(std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size()));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail(refusal);
  // The url keeps its original spelling; only the host is normalized.
  return PhoneLink{std::string(url), host};
}

bool is_local_host_name(std::string_view host) {
  std::string h = to_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // The leading dot makes a suffix match whole labels: "printer.local" is local, "mylocal" is not.
  return h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local") || h.ends_with(".internal");
}

bool is_ip_address(std::string_view text) { return parse_ip(text).has_value(); }

bool is_public_ip(std::string_view address) {
  auto a = parse_ip(address);
  // A host name also ends here, so false alone does not mean a private address; is_ip_address
  // tells the two apart.
  if (!a) return false;
  return a->is_v4() ? v4_public(a->to_v4()) : v6_public(a->to_v6());
}

}  // namespace qv::bots
