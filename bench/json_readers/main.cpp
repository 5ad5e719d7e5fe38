// Readers of outside JSON against texts of many small objects: `{"k0":{},"k1":{},…}` and
// `{"x":[{},{},…]}`, at n and 2n members (n = 80,000, or the first argument). Prints each
// reader's times and their ratio; a linear reader gives about 2.
//
//   bench_json_readers [members]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/core/json.h"
#include "app/core/json_repeats.h"
#include "app/core/json_requests.h"
#include "app/ipc/call.h"

namespace {

using namespace qv;

// With n = 2 this gives {"k0":{},"k1":{}} when keyed and {"x":[{},{}]} when not. The index in the
// key keeps the keys distinct, so a reader that looks for repeats finds none.
std::string small_objects(int n, bool keyed) {
  std::string out = keyed ? "{" : R"({"x":[)";
  for (int i = 0; i < n; ++i) {
    // The comma goes before a member, not after it, so the text stays valid JSON with no trailing
    // comma, even for n = 0.
    if (i) out += ',';
    if (keyed) out += fmt::format(R"("k{}":)", i);
    out += "{}";
  }
  out += keyed ? "}" : "]}";
  return out;
}

// One run, on the steady clock, so a change of the system time during it cannot distort the
// result.
double seconds(const std::function<void()>& read) {
  const auto start = std::chrono::steady_clock::now();
  read();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 80'000;
  // Returning true keeps the parsed value, so the watched readers pay for a callback per event
  // without dropping any of the document.
  Json::parser_callback_t looks = [](int, Json::parse_event_t, Json&) { return true; };
  OrderedJson::parser_callback_t ordered_looks = [](int, OrderedJson::parse_event_t, OrderedJson&) { return true; };
  const struct {
    const char* name;
    std::function<void(const std::string&)> read;
  } readers[] = {
      {"parse_json", [](const std::string& t) { (void)parse_json(t); }},
      {"parse_json, watched", [&](const std::string& t) { (void)parse_json(t, "text", looks); }},
      {"parse_request_json, watched", [&](const std::string& t) { (void)parse_request_json(t, "request", looks); }},
      {"parse_json_noting_repeats", [](const std::string& t) { (void)parse_json_noting_repeats(t); }},
      {"parse_ordered_json", [](const std::string& t) { (void)parse_ordered_json(t); }},
      {"parse_ordered_json, watched", [&](const std::string& t) { (void)parse_ordered_json(t, "text", ordered_looks); }},
      {"read_ordered_request", [](const std::string& t) { (void)read_ordered_request(t); }},
      {"repeated_key_within", [](const std::string& t) { (void)ipc::repeated_key_within(t, {}); }},
  };
  // Keyed texts grow one object, the others one array, which tells a cost of key handling from a
  // cost of nesting.
  for (bool keyed : {true, false}) {
    const std::string once = small_objects(n, keyed), twice = small_objects(2 * n, keyed);
    std::printf("%s, %d and %d members\n", keyed ? "{\"k0\":{},…}" : "{\"x\":[{},…]}", n, 2 * n);
    for (const auto& r : readers) {
      const double a = seconds([&] { r.read(once); });
      const double b = seconds([&] { r.read(twice); });
      // Doubling the members makes b / a about 4 for a reader whose time grows with the square of
      // the count.
      std::printf("  %-30s %8.3f s %8.3f s   ratio %.2f\n", r.name, a, b, b / a);
    }
  }
  return 0;
}
