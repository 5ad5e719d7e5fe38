/*
 * Turns the bot's desktop actions into POST and GET requests against one sandbox's toolbox address
 * and turns the replies into small JSON answers. The dispatcher handles wait, capture, terminal
 * and the window lists first; the actions after them need a remembered capture size, so it takes a
 * capture if there is none. Coordinates arrive in pixels of the last capture, are checked against
 * that size, then converted to display pixels before they are sent. Capture size, display size,
 * scale and a held pointer live in the shared memory of `CloudAccess`, keyed by companion, and
 * carry over from one action to the next.
 */
#include "app/computers/daytona.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/core/base64.h"
#include "app/core/utf8.h"

namespace qv::computers {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kShotLimit = 11'184'814;
// Counted in bytes while process frames are being joined, then given to `cut_utf8` for the final
// cut.
constexpr std::size_t kOutputLimit = 48'000;
constexpr std::string_view kUnavailableAction =
    "This action is unavailable on the VM. Use capture, click, drag, scroll, type, key, wait, list_windows or "
    "list_apps.";
constexpr std::string_view kIntCoordinates = "Use [x, y] integer coordinates from the current screenshot.";

}  // namespace

// ---- Desktop queries ------------------------------------------------------------------------

Task<Result<DaytonaShot>> daytona_screenshot(CloudAccess access, std::string toolbox, std::optional<double> scale) {
  // Without a scale the query is left out altogether; a scale of 0.5 is sent as `?scale=0.5000`.
  std::string url = toolbox + "/computeruse/screenshot";
  if (scale) url += fmt::format("?scale={:.4f}", *scale);
  DaytonaRequest get = daytona_call("GET", std::move(url), 45s);
  Result<Json> answer = co_await daytona_request_json(access, std::move(get));
  if (!answer) co_return std::move(answer).error();
  std::optional<std::string> text = text_member(*answer, "screenshot");
  if (!text) co_return fail("The Daytona desktop returned no screenshot.");
  std::string png = *text;
  // Whitespace around the base64 is removed before the size check and decoding. Text of nothing
  // but whitespace becomes empty and then fails the 24-byte check below.
  const auto first = png.find_first_not_of(" \t\r\n\f\v");
  png = first == std::string::npos ? std::string() : png.substr(first, png.find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (png.size() > kShotLimit) co_return fail("Screenshot exceeds the desktop transport limit.");
  const std::string invalid = "The Daytona desktop returned an invalid screenshot.";
  std::optional<std::string> bytes = base64_decode(png);
  // A PNG starts with an 8-byte signature, then a 4-byte chunk length, then the name IHDR at
  // offset 12. Width and height follow at 16 and 20, so 24 bytes are the least that `be32` below
  // can read without running past the end.
  if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes->compare(12, 4, "IHDR") != 0)
    co_return fail(invalid);
  // PNG stores numbers with the high byte first: 00 00 05 00 reads as 5 * 256 = 1280. The cast to
  // unsigned char keeps bytes above 127 from being sign-extended where char is signed.
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  const std::uint32_t w = be32(16), h = be32(20);
  // The header's size later bounds every coordinate, so a zero or huge side is refused here.
  if (w < 1 || w > 8192 || h < 1 || h > 8192) co_return fail(invalid);
  // The trimmed base64 text is handed on; the decoded bytes served only to check the header and
  // read the size.
  co_return DaytonaShot{std::move(png), w, h};
}

// Takes a screenshot and remembers its size for later pointer actions. While no scale is
// remembered it also compares the image with the display, and when the image is clearly wider it
// stores a scale and shoots again. Once a scale is stored, later captures use it at once and skip
// the comparison.
Task<Result<OrderedJson>> daytona_capture(CloudAccess access, std::string key, std::string toolbox) {
  CloudMemory& mem = *access.memory;
  const std::optional<double> scale = mem.daytona_scale.get(key);
  Result<DaytonaShot> shot = co_await daytona_screenshot(access, toolbox, scale);
  if (!shot) co_return std::move(shot).error();
  if (!scale) {
    std::optional<Size2> display = mem.daytona_display.get(key);
    if (!display) {
      // This lookup is best effort: a failed request or an unexpected body leaves `display` empty,
      // and the unscaled screenshot is still returned. The next capture without a scale then asks
      // again.
      DaytonaRequest get = daytona_call("GET", toolbox + "/computeruse/display/info", 30s);
      Result<Json> info = co_await daytona_request_json(access, std::move(get));
      if (info && info->is_object() && info->contains("displays") && (*info)["displays"].is_array() &&
          !(*info)["displays"].empty()) {
        const Json& displays = (*info)["displays"];
        // The first display stands in unless a later entry is marked active; the first active one
        // wins.
        const Json* pick = &displays[0];
        for (const Json& d : displays)
          if (d.is_object() && d.contains("isActive") && d["isActive"] == true) {
            pick = &d;
            break;
          }
        // Returns 0 for whatever cannot be a side: a missing field, a fraction, a negative number
        // or one above 32 bits. The check below treats 0 as unknown.
        auto side = [&](std::string_view name) -> std::uint32_t {
          if (!pick->is_object() || !pick->contains(name)) return 0;
          const Json& v = (*pick)[std::string(name)];
          if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0))
            return 0;
          const auto u = v.get<std::uint64_t>();
          return u > UINT32_MAX ? 0 : static_cast<std::uint32_t>(u);
        };
        const Size2 read{side("width"), side("height")};
        // Both sides must be known before the size is stored, so a half-read display never takes
        // part in coordinate scaling.
        if (read.width != 0 && read.height != 0) {
          mem.daytona_display.put(key, read);
          display = read;
        }
      }
    }
    // The 1.2 margin leaves small differences alone. With a 1440-wide display the threshold is
    // 1728: a 1700-wide shot is kept, while a 2880-wide one gives 1440 / 2880 = 0.5 and is taken
    // again at that scale. The lower clamp matters only for images over ten times the display
    // width.
    if (display && shot->width > 1.2 * display->width) {
      const double s = std::clamp(static_cast<double>(display->width) / shot->width, 0.1, 1.0);
      // Stored before the second request, so even if that request fails the next capture starts
      // with this scale.
      mem.daytona_scale.put(key, s);
      shot = co_await daytona_screenshot(access, toolbox, s);
      if (!shot) co_return std::move(shot).error();
    }
  }
  // Written last, from the image actually returned: after a second shot, coordinates must refer to
  // the scaled picture and not to the first one.
  mem.daytona_capture.put(key, Size2{shot->width, shot->height});
  OrderedJson out;
  out["width"] = shot->width;
  out["height"] = shot->height;
  out["png"] = std::move(shot->png);
  co_return out;
}

// Only a failed request is an error. A reply without a `windows` array gives an empty list, which
// callers see as no open windows.
Task<Result<std::vector<DaytonaWindow>>> daytona_list_windows(CloudAccess access, std::string toolbox) {
  DaytonaRequest get = daytona_call("GET", toolbox + "/computeruse/display/windows", 30s);
  Result<Json> answer = co_await daytona_request_json(access, std::move(get));
  if (!answer) co_return std::move(answer).error();
  std::vector<DaytonaWindow> out;
  if (!answer->is_object() || !answer->contains("windows") || !(*answer)["windows"].is_array()) co_return out;
  const Json& windows = (*answer)["windows"];
  // The limit of 80 counts entries looked at, including those skipped for a missing or blank
  // title.
  for (std::size_t i = 0; i < windows.size() && i < 80; ++i) {
    std::optional<std::string> title = text_member(windows[i], "title");
    if (!title) continue;
    const auto a = title->find_first_not_of(" \t\r\n\f\v");
    if (a == std::string::npos) continue;
    DaytonaWindow w;
    w.title = title->substr(a, title->find_last_not_of(" \t\r\n\f\v") - a + 1);
    // Anything but a literal true, including a missing field, counts as inactive. The
    // `secret_type` action relies on this flag.
    w.active = windows[i].contains("isActive") && windows[i]["isActive"] == true;
    out.push_back(std::move(w));
  }
  co_return out;
}

// Lower-cases the name and folds common aliases into one spelling: `Prior` becomes `pageup` and
// `Control_L` becomes `ctrl`. The command key depends on the system, so `Super_L` gives `super` on
// Linux, `win` on Windows and `cmd` otherwise. A name not listed passes through in lower case.
std::string daytona_key_name(std::string_view piece, DaytonaOs os) {
  const std::string p = ascii_lower(std::string(piece));
  if (p == "return" || p == "kp_enter") return "enter";
  if (p == "prior" || p == "page_up") return "pageup";
  if (p == "next" || p == "page_down") return "pagedown";
  if (p == "control" || p == "control_l" || p == "control_r") return "ctrl";
  if (p == "alt_l" || p == "alt_r" || p == "meta" || p == "option") return "alt";
  if (p == "shift_l" || p == "shift_r") return "shift";
  if (p == "super" || p == "super_l" || p == "super_r" || p == "cmd" || p == "command" || p == "win") {
    if (os == DaytonaOs::linux) return "super";
    if (os == DaytonaOs::windows) return "win";
    return "cmd";
  }
  return p;
}

// Splits the text at plus signs, normalises each piece, and picks the endpoint by how many remain:
// `Return` goes to the single-key one as `enter`, `Ctrl+C` to the hotkey one as `ctrl+c`.
Task<Result<void>> daytona_press_keys(CloudAccess access, std::string toolbox, std::string keys, DaytonaOs os) {
  const std::string bad = "Provide a key or combo, such as ctrl+c or Return.";
  // Rejecting other characters up front also rules out spaces and text meant for the type action.
  // The lambda takes unsigned char because `isalnum` is undefined for negative values.
  const bool shaped = !keys.empty() && keys.size() <= 100 && std::all_of(keys.begin(), keys.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '_';
  });
  if (!shaped) co_return fail(bad);
  std::vector<std::string> words;
  std::size_t at = 0;
  // The bound includes the end position: after a trailing plus `at` equals the size, `substr`
  // yields an empty piece, and the loop ends there.
  while (at <= keys.size()) {
    const auto plus = keys.find('+', at);
    const std::string piece = keys.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
    if (!piece.empty()) words.push_back(daytona_key_name(piece, os));
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  // Empty pieces are dropped above, so a lone `+` passes the character check but leaves no key to
  // press.
  if (words.empty()) co_return fail(bad);
  OrderedJson body;
  std::string url;
  if (words.size() == 1) {
    url = toolbox + "/computeruse/keyboard/key";
    body["key"] = words[0];
  } else {
    url = toolbox + "/computeruse/keyboard/hotkey";
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : "+") + w;
    body["keys"] = joined;
  }
  DaytonaRequest post = daytona_call("POST", std::move(url), 30s, std::move(body));
  Result<Json> answer = co_await daytona_request_json(access, std::move(post));
  if (!answer) co_return std::move(answer).error();
  co_return ok();
}

// ---- Desktop actions ------------------------------------------------------------------------

namespace {

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// A missing or non-string button means left, while a string that names no known button is refused
// rather than replaced.
Result<std::string> button_of(const OrderedJson& args) {
  auto it = args.find("button");
  if (it == args.end() || !it->is_string()) return std::string("left");
  const std::string b = it->get<std::string>();
  if (b == "left" || b == "middle" || b == "right") return b;
  return fail("Choose left, middle, or right mouse button.");
}

// Maps a capture pixel to a display pixel in proportion. With a 1700-wide capture of a 1440-wide
// display, x = 850 becomes 850 * 1440 / 1700 = 720. If the display is unknown or has the capture's
// size, the point passes unchanged.
Point scale_point(std::uint64_t x, std::uint64_t y, Size2 capture, std::optional<Size2> display) {
  if (display && display->width != 0 && display->height != 0 && !(*display == capture)) {
    // The product is formed in 64 bits because two 32-bit sides can overflow 32. The minimum keeps
    // the result on the last pixel at most, and the maximum avoids dividing by zero.
    const std::uint64_t sx = std::min<std::uint64_t>(display->width - 1, x * display->width / std::max<std::uint32_t>(capture.width, 1));
    const std::uint64_t sy = std::min<std::uint64_t>(display->height - 1, y * display->height / std::max<std::uint32_t>(capture.height, 1));
    return {static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy)};
  }
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

// Reads one `[x, y]` pair in capture pixels and returns it in display pixels. Each pointer action
// goes through here before sending, so a bad pair costs no request.
Result<Point> coordinate_of(const OrderedJson& args, std::string_view field, Size2 capture, std::optional<Size2> display) {
  auto it = args.find(field);
  if (it == args.end() || !it->is_array() || it->size() != 2) return fail(std::string(kIntCoordinates));
  // Negative numbers, fractions such as 10.5 and non-numbers are refused here, before the
  // conversion to unsigned.
  for (const auto& v : *it)
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
      return fail(std::string(kIntCoordinates));
  for (const auto& v : *it)
    if (!v.is_number_integer()) return fail(std::string(kIntCoordinates));
  const auto x = (*it)[0].get<std::uint64_t>(), y = (*it)[1].get<std::uint64_t>();
  // The upper bound is exclusive: a 1440-wide capture accepts x from 0 to 1439. The check precedes
  // scaling, which also guarantees that the values fit the 32-bit fields of `Point`.
  if (x >= capture.width || y >= capture.height) return fail("Coordinates are outside the desktop.");
  return scale_point(x, y, capture, display);
}

// Returns the capture size rather than the display size, since that is the space in which the
// caller's next coordinates are read.
OrderedJson pointer_answer(Size2 capture) {
  OrderedJson out;
  out["ok"] = true;
  out["width"] = capture.width;
  out["height"] = capture.height;
  return out;
}

OrderedJson just_ok() {
  OrderedJson out;
  out["ok"] = true;
  return out;
}

// A word found anywhere in the title is enough, whatever its case: `Windows PowerShell` matches
// `powershell`.
bool terminal_title(std::string title) {
  title = ascii_lower(std::move(title));
  for (std::string_view word :
       {"terminal", "xterm", "powershell", "command prompt", "cmd.exe", "iterm", "bash", "zsh", "konsole"})
    if (title.find(word) != std::string::npos) return true;
  return false;
}

// The access, toolbox and `what` parameters are references or views and are not copied into the
// coroutine. Callers therefore await the call in the statement that makes it, while those
// arguments are still alive.
Task<Result<Json>> mouse(const CloudAccess& access, const std::string& toolbox, std::string_view what, OrderedJson body) {
  DaytonaRequest post;
  post.method = "POST";
  post.url = fmt::format("{}/computeruse/mouse/{}", toolbox, what);
  post.body = std::move(body);
  post.limit = 30s;
  Result<Json> answer = co_await daytona_request_json(access, std::move(post));
  co_return answer;
}

// The caller sets the time limit: long text from the type action gets 120 seconds, sign-in values
// 60. As with `mouse`, the call must be awaited while the referenced arguments live.
Task<Result<Json>> type_text(const CloudAccess& access, const std::string& toolbox, std::string text,
                             std::chrono::seconds limit) {
  DaytonaRequest post;
  post.method = "POST";
  post.url = toolbox + "/computeruse/keyboard/type";
  post.body = OrderedJson{{"text", std::move(text)}};
  post.limit = limit;
  Result<Json> answer = co_await daytona_request_json(access, std::move(post));
  co_return answer;
}

OrderedJson xy(Point p) {
  OrderedJson b;
  b["x"] = p.x;
  b["y"] = p.y;
  return b;
}

// Runs one command in the `workspace` folder under the home directory and reports output, exit
// code and a timeout flag. Windows uses the plain execute endpoint; other systems use the process
// endpoint, whose reply carries log frames and a state.
Task<Result<OrderedJson>> daytona_terminal(const CloudAccess& access, const std::string& toolbox, DaytonaOs os,
                                           const OrderedJson& args) {
  auto it = args.find("command");
  if (it == args.end() || !it->is_string() || it->get<std::string>().empty() ||
      utf8_length(it->get<std::string>()) > 16000)
    co_return fail("Provide a command of at most 16000 characters.");
  const std::string command = it->get<std::string>();
  OrderedJson out;
  if (os == DaytonaOs::windows) {
    DaytonaRequest post;
    post.method = "POST";
    post.url = toolbox + "/process/execute";
    OrderedJson body;
    // `-Force` lets `New-Item` succeed when the folder already exists, and `Out-Null` keeps its
    // listing out of the command's output.
    body["command"] =
        "$w = Join-Path $HOME 'workspace'; New-Item -ItemType Directory -Force -Path $w | Out-Null; Set-Location $w; " +
        command;
    body["timeout"] = 25;
    post.body = std::move(body);
    post.limit = 45s;
    Result<Json> answer = co_await daytona_request_json(access, std::move(post));
    if (!answer) co_return std::move(answer).error();
    out["output"] = cut_utf8(text_member(*answer, "result").value_or(""), kOutputLimit);
    // -1 stands for a reply without an exit code. This branch reads no timeout information, so
    // `timedOut` is always false here.
    out["exitCode"] = int_member(*answer, "exitCode").value_or(-1);
    out["timedOut"] = false;
    co_return out;
  }
  DaytonaRequest post;
  post.method = "POST";
  post.url = toolbox + "/processes?waitMs=30000&logs=text";
  OrderedJson body;
  body["kind"] = "exec";
  // The braces group the command so that all of it depends on `mkdir` and `cd` succeeding. The
  // closing brace needs its own line: after a command such as `ls # files` it would otherwise be
  // part of the comment.
  body["shellCommand"] = "mkdir -p \"$HOME/workspace\" && cd \"$HOME/workspace\" && {\n" + command + "\n}";
  // The limits are staggered: the command gets 25 seconds, the server waits 30 for it, and the
  // client 55. A command that runs too long can thus still be answered with its output so far.
  body["timeoutMs"] = 25000;
  body["stdin"] = "closed";
  post.body = std::move(body);
  post.limit = 55s;
  Result<Json> answer = co_await daytona_request_json(access, std::move(post));
  if (!answer) co_return std::move(answer).error();
  std::string output;
  const Json& a = *answer;
  if (a.is_object() && a.contains("logs") && a["logs"].is_object() && a["logs"].contains("frames") &&
      a["logs"]["frames"].is_array()) {
    for (const Json& frame : a["logs"]["frames"]) {
      // Frames are joined in the order received. A frame with another channel, or none, is
      // skipped, because an empty optional equals none of the three names.
      const auto channel = text_member(frame, "channel");
      if (channel != std::string("pty") && channel != std::string("stdout") && channel != std::string("stderr"))
        continue;
      output += text_member(frame, "data").value_or("");
      // Stops collecting once enough is held; the last frame may overshoot, which the cut below
      // trims.
      if (output.size() >= kOutputLimit) break;
    }
  }
  out["output"] = cut_utf8(std::move(output), kOutputLimit);
  // Passed on as received, with null when absent, unlike the -1 of the Windows branch.
  out["exitCode"] = a.is_object() && a.contains("exitCode") ? OrderedJson(a["exitCode"]) : OrderedJson(nullptr);
  // Any state other than `terminal`, or none, means the command had not ended when the reply came,
  // so it is reported as timed out, as is an ended one whose reason is `timed_out`.
  const bool finished = text_member(a, "state") == std::string("terminal");
  out["timedOut"] = !finished || text_member(a, "reason") == std::string("timed_out");
  co_return out;
}

}  // namespace

Task<Result<OrderedJson>> run_daytona_action(CloudAccess access, std::string companion_id, std::string toolbox,
                                             DaytonaOs os, OrderedJson args) {
  // Arguments that are not an object become an empty one, so the lookups below work and the
  // request ends in the refusal for an unknown action.
  if (!args.is_object()) args = OrderedJson::object();
  const std::string action = args.contains("action") && args["action"].is_string() ? args["action"].get<std::string>() : "";
  CloudMemory& mem = *access.memory;
  if (action == "wait") {
    double duration = 1;
    if (auto it = args.find("duration"); it != args.end() && it->is_number()) duration = it->get<double>();
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    if (!(duration >= 0 && duration <= 5)) co_return fail("Wait duration must be 0–5 seconds.");
    co_await access.time->sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(duration)));
    co_return just_ok();
  }
  if (action == "capture") {
    Result<OrderedJson> shot = co_await daytona_capture(access, companion_id, toolbox);
    co_return shot;
  }
  if (action == "terminal") {
    Result<OrderedJson> ran = co_await daytona_terminal(access, toolbox, os, args);
    co_return ran;
  }
  if (action == "list_apps" || action == "list_windows") {
    Result<std::vector<DaytonaWindow>> windows = co_await daytona_list_windows(access, toolbox);
    if (!windows) co_return std::move(windows).error();
    OrderedJson titles = OrderedJson::array();
    for (const auto& w : *windows) titles.push_back(w.title);
    OrderedJson out;
    out["windows"] = std::move(titles);
    co_return out;
  }
  // From here on an action needs a capture size to read coordinates against or to report. If none
  // is remembered, a capture is taken for its side effect on the memory and its image is dropped.
  std::optional<Size2> capture = mem.daytona_capture.get(companion_id);
  if (!capture) {
    Result<OrderedJson> shot = co_await daytona_capture(access, companion_id, toolbox);
    if (!shot) co_return std::move(shot).error();
    capture = mem.daytona_capture.get(companion_id);
    if (!capture) co_return fail("The Daytona desktop reported no display.");
  }
  // Read after the capture above, because that capture may be what first stores the display size.
  const std::optional<Size2> display = mem.daytona_display.get(companion_id);
  const Size2 cap = *capture;

  if (action == "key") {
    std::string keys = args.contains("keys") && args["keys"].is_string() ? args["keys"].get<std::string>() : "";
    Result<void> pressed = co_await daytona_press_keys(access, toolbox, std::move(keys), os);
    if (!pressed) co_return std::move(pressed).error();
    co_return pointer_answer(cap);
  }
  if (action == "type") {
    std::string text = args.contains("text") && args["text"].is_string() ? args["text"].get<std::string>() : "";
    if (utf8_length(text) > 16000) co_return fail("Text must be 16000 characters or fewer.");
    if (!text.empty()) {
      Result<Json> typed = co_await type_text(access, toolbox, std::move(text), 120s);
      if (!typed) co_return std::move(typed).error();
    }
    co_return pointer_answer(cap);
  }
  if (action == "move") {
    // While a press is held nothing is sent and the coordinate is not even read: the desktop has
    // not been told of the press, and `pointer_up` later sends the whole gesture at once.
    if (mem.daytona_pressed.get(companion_id)) co_return pointer_answer(cap);
    Result<Point> to = coordinate_of(args, "coordinate", cap, display);
    if (!to) co_return std::move(to).error();
    Result<Json> moved = co_await mouse(access, toolbox, "move", xy(*to));
    if (!moved) co_return std::move(moved).error();
    co_return pointer_answer(cap);
  }
  if (action == "click" || action == "double_click" || action == "right_click" || action == "middle_click") {
    Result<Point> at = coordinate_of(args, "coordinate", cap, display);
    if (!at) co_return std::move(at).error();
    std::string button;
    if (action == "right_click") {
      button = "right";
    } else if (action == "middle_click") {
      button = "middle";
    } else {
      // A plain click and a double click take the button from the arguments; the right and middle
      // variants ignore that field.
      Result<std::string> chosen = button_of(args);
      if (!chosen) co_return std::move(chosen).error();
      button = *chosen;
    }
    OrderedJson body = xy(*at);
    body["button"] = button;
    body["double"] = action == "double_click";
    Result<Json> clicked = co_await mouse(access, toolbox, "click", std::move(body));
    if (!clicked) co_return std::move(clicked).error();
    co_return pointer_answer(cap);
  }
  if (action == "drag") {
    Result<std::string> button = button_of(args);
    if (!button) co_return std::move(button).error();
    Result<Point> from = coordinate_of(args, "coordinate", cap, display);
    if (!from) co_return std::move(from).error();
    Result<Point> to = coordinate_of(args, "to", cap, display);
    if (!to) co_return std::move(to).error();
    OrderedJson body;
    body["startX"] = from->x;
    body["startY"] = from->y;
    body["endX"] = to->x;
    body["endY"] = to->y;
    body["button"] = *button;
    Result<Json> dragged = co_await mouse(access, toolbox, "drag", std::move(body));
    if (!dragged) co_return std::move(dragged).error();
    co_return pointer_answer(cap);
  }
  if (action == "scroll") {
    std::string direction = "down";
    if (auto it = args.find("direction"); it != args.end() && it->is_string()) direction = it->get<std::string>();
    if (direction != "up" && direction != "down") co_return fail("Choose up or down.");
    // A missing, negative, fractional or non-numeric amount keeps the default of 3, while a
    // readable 0 or 31 is refused below.
    std::uint64_t amount = 3;
    if (auto it = args.find("amount"); it != args.end() && it->is_number_unsigned()) amount = it->get<std::uint64_t>();
    else if (it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) amount = it->get<std::uint64_t>();
    if (amount == 0 || amount > 30) co_return fail("Scroll amount must be 1–30.");
    Point at;
    // Without a coordinate the scroll happens at the middle of the capture: 1440 by 900 gives
    // (720, 450) before scaling. A coordinate that is present but malformed is still an error.
    if (auto it = args.find("coordinate"); it == args.end() || it->is_null()) {
      at = scale_point(cap.width / 2, cap.height / 2, cap, display);
    } else {
      Result<Point> read = coordinate_of(args, "coordinate", cap, display);
      if (!read) co_return std::move(read).error();
      at = *read;
    }
    OrderedJson body = xy(at);
    body["direction"] = direction;
    body["amount"] = amount;
    Result<Json> scrolled = co_await mouse(access, toolbox, "scroll", std::move(body));
    if (!scrolled) co_return std::move(scrolled).error();
    co_return pointer_answer(cap);
  }
  if (action == "pointer_down") {
    Result<std::string> button = button_of(args);
    if (!button) co_return std::move(button).error();
    Result<Point> at = coordinate_of(args, "coordinate", cap, display);
    if (!at) co_return std::move(at).error();
    // Only remembers the press, already in display pixels; no request goes out until `pointer_up`.
    mem.daytona_pressed.put(companion_id, PressedPointer{at->x, at->y, *button});
    co_return pointer_answer(cap);
  }
  if (action == "pointer_up") {
    // Taking the entry removes it, so the press ends here even when the coordinate is bad or the
    // request fails. A release with no press behind it succeeds without doing anything.
    std::optional<PressedPointer> pressed = mem.daytona_pressed.take(companion_id);
    if (!pressed) co_return just_ok();
    Result<Point> at = coordinate_of(args, "coordinate", cap, display);
    if (!at) co_return just_ok();
    // Widened to signed 64 bits so that a move to the left or upwards gives a negative difference
    // rather than a wrapped one.
    const auto dx = std::abs(static_cast<std::int64_t>(at->x) - pressed->x);
    const auto dy = std::abs(static_cast<std::int64_t>(at->y) - pressed->y);
    Result<Json> sent = Json();
    // Under 5 display pixels on both axes the gesture is a click at the pressed spot. From (100,
    // 100), a release at (103, 104) clicks at (100, 100), while one at (105, 100) drags.
    if (dx < 5 && dy < 5) {
      OrderedJson body = xy(Point{pressed->x, pressed->y});
      body["button"] = pressed->button;
      body["double"] = false;
      sent = co_await mouse(access, toolbox, "click", std::move(body));
    } else {
      OrderedJson body;
      body["startX"] = pressed->x;
      body["startY"] = pressed->y;
      body["endX"] = at->x;
      body["endY"] = at->y;
      body["button"] = pressed->button;
      sent = co_await mouse(access, toolbox, "drag", std::move(body));
    }
    if (!sent) co_return std::move(sent).error();
    co_return pointer_answer(cap);
  }
  // Drops a held press without sending it, so a following move reaches the desktop again.
  if (action == "reset_input") {
    (void)mem.daytona_pressed.take(companion_id);
    co_return pointer_answer(cap);
  }
  if (action == "secret_type") {
    const std::string user = args.contains("username") && args["username"].is_string() ? args["username"].get<std::string>() : "";
    const std::string pass = args.contains("password") && args["password"].is_string() ? args["password"].get<std::string>() : "";
    // The password is required but the user name may be empty. Both limits count bytes, unlike the
    // character limit of the type action.
    if (pass.empty() || pass.size() > 1024 || user.size() > 1024) co_return fail("The sign-in values are not usable.");
    Result<std::vector<DaytonaWindow>> windows = co_await daytona_list_windows(access, toolbox);
    if (!windows) co_return std::move(windows).error();
    // The keystrokes go to whatever has focus, so an active window must be known and its title
    // must not look like a terminal. No reported active window is a refusal too.
    auto active = std::find_if(windows->begin(), windows->end(), [](const DaytonaWindow& w) { return w.active; });
    if (active == windows->end() || terminal_title(active->title))
      co_return fail("Nothing was typed: focus the sign-in field in a browser window first, not a terminal.");
    // With a user name, Tab moves on to the password field; without one, the password goes
    // straight into the focused field. A failed step ends the sequence, so Return is not pressed
    // after typing has failed.
    if (!user.empty()) {
      Result<Json> typed = co_await type_text(access, toolbox, user, 60s);
      if (!typed) co_return std::move(typed).error();
      Result<void> tab = co_await daytona_press_keys(access, toolbox, "Tab", os);
      if (!tab) co_return std::move(tab).error();
    }
    Result<Json> typed = co_await type_text(access, toolbox, pass, 60s);
    if (!typed) co_return std::move(typed).error();
    Result<void> enter = co_await daytona_press_keys(access, toolbox, "Return", os);
    if (!enter) co_return std::move(enter).error();
    co_return just_ok();
  }
  co_return fail(std::string(kUnavailableAction));
}

// Clears all four entries together: a scale left behind would make the next capture skip measuring
// the display, and an old capture size would be used to check coordinates for a different screen.
void forget_daytona_desktop(const CloudAccess& access, std::string_view companion_id) {
  CloudMemory& mem = *access.memory;
  (void)mem.daytona_scale.take(companion_id);
  (void)mem.daytona_display.take(companion_id);
  (void)mem.daytona_capture.take(companion_id);
  (void)mem.daytona_pressed.take(companion_id);
}

}  // namespace qv::computers
