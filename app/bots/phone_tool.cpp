#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/bots/addresses.h"
#include "app/bots/phone.h"
#include "app/core/base64.h"
#include "app/platform/process.h"

namespace qv::bots {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::size_t kUiLimit = 100'000;
constexpr std::size_t kShellLimit = 48'000;

const OrderedJson* member(const OrderedJson& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

std::string text_of(const OrderedJson& arguments, std::string_view key) {
  const OrderedJson* m = member(arguments, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// A point of the screen: two whole, non-negative numbers.
std::optional<std::pair<long, long>> point_of(const OrderedJson& arguments, std::string_view key) {
  const OrderedJson* m = member(arguments, key);
  if (m == nullptr || !m->is_array() || m->size() != 2) return std::nullopt;
  long xy[2];
  for (int i = 0; i < 2; ++i) {
    const OrderedJson& v = (*m)[i];
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d > 100'000) return std::nullopt;
    xy[i] = std::lround(d);
  }
  return std::pair{xy[0], xy[1]};
}

// adb hands its `shell` arguments, joined by blanks, to the phone's shell: a value that must
// stay one word goes in single quotes.
std::string device_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// `input text` reads "%s" as a blank and stops at a real one.
Result<std::string> input_text_word(std::string_view text) {
  std::string word;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return fail("The phone can type only printable ASCII text.");
    if (c == ' ') word += "%s";
    else word += static_cast<char>(c);
  }
  return device_quoted(word);
}

// "HOME", "KEYCODE_HOME" or a key number.
Result<std::string> key_code(std::string_view key) {
  if (key.empty()) return fail("Give the key to press, such as HOME, BACK or ENTER.");
  bool digits = true;
  std::string upper;
  for (char c : key) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') return fail(fmt::format("The phone has no key \"{}\".", key));
    digits = digits && digit;
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (digits || upper.starts_with("KEYCODE_")) return upper;
  return "KEYCODE_" + upper;
}

class Adb {
 public:
  Adb(std::filesystem::path program, std::string_view serial) : program_(std::move(program)), serial_(serial) {}

  // One adb run with its own time limit; a failed exit is a failure unless `any_exit`.
  Result<platform::ProcessOutput> run(std::vector<std::string> args, std::chrono::milliseconds limit,
                                      bool any_exit = false) const {
    platform::SpawnOptions options;
    options.argv = {program_.string(), "-s", serial_};
    for (auto& a : args) options.argv.push_back(std::move(a));
    auto out = platform::run_process(std::move(options), "", limit, 32 * 1024 * 1024);
    if (!out) return std::move(out).error();
    if (out->timed_out)
      return fail(fmt::format("The phone did not answer within {} seconds.",
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    if (!any_exit && !out->status.success()) {
      std::string said = out->err.empty() ? out->out : out->err;
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
      if (said.size() > 300) said.resize(300);
      return fail(said.empty() ? std::string("adb failed on the phone.") : "adb failed on the phone: " + said);
    }
    return std::move(*out);
  }

  // `adb shell input ...`: what the phone's input command printed is a failure.
  Result<OrderedJson> input(std::vector<std::string> args, std::string_view action) const {
    args.insert(args.begin(), {"shell", "input"});
    ASSIGN_OR_RETURN(auto out, run(std::move(args), 20s));
    if (out.out.find("Error") != std::string::npos || out.out.find("Exception") != std::string::npos)
      return fail("The phone refused the input: " + out.out.substr(0, 300));
    return OrderedJson{{"ok", true}, {"action", action}};
  }

 private:
  std::filesystem::path program_;
  std::string serial_;
};

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

Result<OrderedJson> capture(const Adb& adb) {
  ASSIGN_OR_RETURN(auto out, adb.run({"exec-out", "screencap", "-p"}, 20s));
  if (out.out.size() < 24 || !std::string_view(out.out).starts_with(kPngSignature))
    return fail("The phone did not give a picture of its screen.");
  return OrderedJson{{"width", big_endian(out.out, 16)}, {"height", big_endian(out.out, 20)},
                     {"png", base64_encode(out.out)}};
}

Result<OrderedJson> ui(const Adb& adb) {
  const std::string file = "/sdcard/quonvelli-ui.xml";
  RETURN_IF_ERROR(adb.run({"shell", "uiautomator", "dump", file}, 30s));
  ASSIGN_OR_RETURN(auto out, adb.run({"exec-out", "cat", file}, 20s));
  if (out.out.find("<hierarchy") == std::string::npos) return fail("The phone did not give its screen's elements.");
  OrderedJson answer{{"ui", out.out}};
  if (out.out.size() > kUiLimit) {
    answer["ui"] = out.out.substr(0, kUiLimit);
    answer["truncated"] = true;
  }
  return answer;
}

Result<OrderedJson> install(const Adb& adb, const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec))
    return fail(fmt::format("There is no app file at {}.", path.empty() ? std::string("that path") : path));
  ASSIGN_OR_RETURN(auto out, adb.run({"install", "-r", path}, 180s, true));
  if (!out.status.success() || out.out.find("Success") == std::string::npos) {
    std::string said = out.out + out.err;
    if (said.size() > 300) said.resize(300);
    return fail("The phone did not install the app: " + said);
  }
  return OrderedJson{{"ok", true}, {"installed", path}};
}

Result<OrderedJson> shell(const Adb& adb, const std::string& command) {
  if (command.empty()) return fail("Give the command for the phone's shell.");
  ASSIGN_OR_RETURN(auto out, adb.run({"shell", command}, 60s, true));
  std::string output = out.out + out.err;
  OrderedJson answer{{"exitCode", out.status.code}, {"output", output.substr(0, kShellLimit)}};
  if (output.size() > kShellLimit) answer["truncated"] = true;
  return answer;
}

}  // namespace

Result<OrderedJson> run_phone_tool(std::string_view serial, const std::filesystem::path& sdk,
                                   const OrderedJson& arguments) {
  const Adb adb(sdk / "platform-tools" / "adb", serial);
  const std::string action = text_of(arguments, "action");
  if (action == "capture") return capture(adb);
  if (action == "ui") return ui(adb);
  if (action == "tap") {
    auto at = point_of(arguments, "coordinate");
    if (!at) return fail("Give the coordinate to tap as [x, y] in the screen's pixels.");
    return adb.input({"tap", std::to_string(at->first), std::to_string(at->second)}, action);
  }
  if (action == "swipe") {
    auto from = point_of(arguments, "coordinate");
    auto to = point_of(arguments, "to");
    if (!from || !to) return fail("Give the swipe's coordinate and to as [x, y] in the screen's pixels.");
    long duration = 300;
    if (const OrderedJson* d = member(arguments, "duration"); d != nullptr && d->is_number())
      duration = std::clamp<long>(std::lround(d->get<double>()), 1, 10'000);
    return adb.input({"swipe", std::to_string(from->first), std::to_string(from->second), std::to_string(to->first),
                      std::to_string(to->second), std::to_string(duration)},
                     action);
  }
  if (action == "type") {
    const std::string text = text_of(arguments, "text");
    if (text.empty()) return fail("Give the text to type.");
    ASSIGN_OR_RETURN(std::string word, input_text_word(text));
    return adb.input({"text", std::move(word)}, action);
  }
  if (action == "key") {
    ASSIGN_OR_RETURN(std::string code, key_code(text_of(arguments, "key")));
    return adb.input({"keyevent", std::move(code)}, action);
  }
  if (action == "open_url") {
    ASSIGN_OR_RETURN(PhoneLink link, check_phone_url(text_of(arguments, "url")));
    ASSIGN_OR_RETURN(auto out, adb.run({"shell", "am", "start", "-a", "android.intent.action.VIEW", "-d",
                                        device_quoted(link.url)},
                                       20s));
    if (out.out.find("Error") != std::string::npos) return fail("The phone could not open the address: " + out.out.substr(0, 300));
    return OrderedJson{{"ok", true}, {"opened", link.url}};
  }
  if (action == "install") return install(adb, text_of(arguments, "path"));
  if (action == "shell") return shell(adb, text_of(arguments, "command"));
  if (action.empty()) return fail("Choose a phone action.");
  return fail(fmt::format("The phone has no action \"{}\".", action));
}

}  // namespace qv::bots
