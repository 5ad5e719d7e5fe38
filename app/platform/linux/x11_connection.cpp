#include "app/platform/linux/x11_connection.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app/core/code_points.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"
#include "app/platform/shared_library.h"

namespace qv::platform::x11 {

namespace {

Result<void> resolve_all(const char* library, void (*fill)(Symbols&, Xlib&), Xlib& api) {
  auto handle = SharedLibrary::open(library);
  if (!handle) return fail(fmt::format("{} could not be loaded: {}", library, handle.error().message));
  Symbols need(*handle);
  fill(need, api);
  if (need.absent() != nullptr)
    return fail(fmt::format("{} could not be loaded: it has no {}", library, need.absent()));
  return ok();
}

void fill_x11(Symbols& need, Xlib& x) {
  need("XInitThreads", x.XInitThreads);
  need("XSetErrorHandler", x.XSetErrorHandler);
  need("XSetIOErrorHandler", x.XSetIOErrorHandler);
  need("XSetIOErrorExitHandler", x.XSetIOErrorExitHandler);
  need("XOpenDisplay", x.XOpenDisplay);
  need("XCloseDisplay", x.XCloseDisplay);
  need("XSync", x.XSync);
  need("XFlush", x.XFlush);
  need("XFree", x.XFree);
  need("XPending", x.XPending);
  need("XNextEvent", x.XNextEvent);
  need("XSelectInput", x.XSelectInput);
  need("XInternAtom", x.XInternAtom);
  need("XGetAtomName", x.XGetAtomName);
  need("XGetWindowProperty", x.XGetWindowProperty);
  need("Xutf8TextPropertyToTextList", x.Xutf8TextPropertyToTextList);
  need("XFreeStringList", x.XFreeStringList);
  need("Xutf8TextListToTextProperty", x.Xutf8TextListToTextProperty);
  need("XQueryPointer", x.XQueryPointer);
  need("XGetModifierMapping", x.XGetModifierMapping);
  need("XFreeModifiermap", x.XFreeModifiermap);
  need("XStringToKeysym", x.XStringToKeysym);
  need("XKeysymToKeycode", x.XKeysymToKeycode);
  need("XGrabKey", x.XGrabKey);
  need("XUngrabKey", x.XUngrabKey);
  need("XkbSetDetectableAutoRepeat", x.XkbSetDetectableAutoRepeat);
}

void fill_xrandr(Symbols& need, Xlib& x) {
  need("XRRQueryExtension", x.XRRQueryExtension);
  need("XRRSelectInput", x.XRRSelectInput);
  need("XRRGetMonitors", x.XRRGetMonitors);
  need("XRRFreeMonitors", x.XRRFreeMonitors);
}

void fill_xss(Symbols& need, Xlib& x) {
  need("XScreenSaverQueryExtension", x.XScreenSaverQueryExtension);
  need("XScreenSaverAllocInfo", x.XScreenSaverAllocInfo);
  need("XScreenSaverQueryInfo", x.XScreenSaverQueryInfo);
}

const Result<Xlib>& load_once() {
  static const Result<Xlib> loaded = load_xlib();
  return loaded;
}

// The first connection that fails says so once per process.
void log_no_display(const std::string& why) {
  static std::once_flag logged;
  std::call_once(logged, [&why] {
    append_app_log(fmt::format("ui  display: {}; no displays, pointer or global shortcuts", why));
  });
}

qv::Mutex trap_mu;
std::map<Display*, int> trapped_errors GUARDED_BY(trap_mu);  // errors seen while a trap is set
std::set<Display*> lost_connections GUARDED_BY(trap_mu);

int on_error(Display* d, XErrorEvent* e) {
  qv::MutexLock lock(trap_mu);
  auto it = trapped_errors.find(d);
  if (it != trapped_errors.end() && it->second == 0) it->second = e->error_code;
  return 0;  // never fatal
}

// Called by Xlib when the server goes away. Returning keeps the program alive; every later
// call on this connection fails quietly.
void on_io_exit(Display* d, void*) {
  qv::MutexLock lock(trap_mu);
  lost_connections.insert(d);
}
int on_io_error(Display*) { return 0; }

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    xlib().XInitThreads();
    xlib().XSetErrorHandler(on_error);
    xlib().XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

Result<Xlib> load_xlib(const char* x11, const char* xrandr, const char* xss) {
  Xlib api;
  if (auto r = resolve_all(x11, fill_x11, api); !r) return std::move(r).error();
  if (auto r = resolve_all(xrandr, fill_xrandr, api); !r) return std::move(r).error();
  if (auto r = resolve_all(xss, fill_xss, api); !r) return std::move(r).error();
  return api;
}

const Xlib& xlib() { return *load_once(); }

void DisplayCloser::operator()(Display* d) const {
  if (!d) return;
  {
    qv::MutexLock lock(trap_mu);
    // Xlib may wait forever on a connection whose server went away: such a connection is
    // left as it is, a small leak once per lost server.
    if (lost_connections.count(d)) return;
  }
  xlib().XCloseDisplay(d);
}

bool connection_lost(Display* d) {
  qv::MutexLock lock(trap_mu);
  return lost_connections.count(d) != 0;
}

void mark_connection_lost(Display* d) { on_io_exit(d, nullptr); }

namespace {

// Whether a local server's socket is there for a display named ":N", ":N.S" or "unix:N".
bool local_server_listens(std::string_view named) {
  if (named.starts_with("unix:")) named.remove_prefix(4);
  if (!named.starts_with(':')) return false;
  named.remove_prefix(1);
  const std::string number(named.substr(0, named.find('.')));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  struct stat st {};
  return ::stat(("/tmp/.X11-unix/X" + number).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

namespace {

// How long a server has to answer a connection's first request before its display counts as
// hung: Xlib waits for that answer without a deadline.
constexpr std::chrono::milliseconds kServerAnswer{2000};

enum class Probe { answers, silent, unknown };

// A connected socket to `address`, or -1; the connect waits until `deadline` at most.
int connect_by(const sockaddr* address, socklen_t length, int family, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address, length) == 0) return fd;
  if (errno == EINPROGRESS) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
      return fd;
  }
  ::close(fd);
  return -1;
}

int connect_local(const std::string& number, std::chrono::steady_clock::time_point deadline) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  // Where the server listens, as Xlib tries it: the abstract name first, then the file.
  for (const bool abstract : {true, false}) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::size_t at = abstract ? 1 : 0;
    if (path.size() + at >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path + at, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    if (int fd = connect_by(reinterpret_cast<sockaddr*>(&address), length, AF_UNIX, deadline); fd >= 0) return fd;
  }
  return -1;
}

int connect_remote(const std::string& host, int port, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next)
    fd = connect_by(a->ai_addr, a->ai_addrlen, a->ai_family, deadline);
  ::freeaddrinfo(found);
  return fd;
}

// Whether the server of a display named "[unix|tcp/][host]:N[.S]" answers a connection's
// first request (a refusal counts) within `within`. A name of another form, or a server that
// cannot be reached at all, is left to Xlib, which then fails at once.
Probe probe_server(std::string_view named, std::chrono::milliseconds within) {
  std::string_view host = named;
  std::string_view protocol;
  if (const auto slash = host.find('/'); slash != std::string_view::npos) {
    protocol = host.substr(0, slash);
    host.remove_prefix(slash + 1);
  }
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || named.starts_with('/')) return Probe::unknown;
  std::string_view rest = host.substr(colon + 1);
  host = host.substr(0, colon);
  const std::string number(rest.substr(0, rest.find('.')));
  if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos ||
      host.ends_with(':'))
    return Probe::unknown;
  const auto deadline = std::chrono::steady_clock::now() + within;
  int fd = -1;
  if ((host.empty() || host == "unix") && (protocol.empty() || protocol == "unix"))
    fd = connect_local(number, deadline);
  else if (protocol.empty() || protocol == "tcp" || protocol == "inet" || protocol == "inet6")
    fd = connect_remote(std::string(host.empty() ? "localhost" : host), 6000 + std::stoi(number), deadline);
  else
    return Probe::unknown;
  if (fd < 0) return Probe::unknown;
  // The connection setup without authorization: little-endian, protocol 11.0.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Probe answer = Probe::silent;
  if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup)) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r == 1) answer = Probe::answers;
      break;
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

DisplayPtr open_display(const char* name) {
  // Xlib itself would find no display to open.
  const char* named = name != nullptr && *name != '\0' ? name : std::getenv("DISPLAY");
  if (named == nullptr || *named == '\0') {
    log_no_display("no X display");
    return nullptr;
  }
  if (const auto& api = load_once(); !api) {
    log_no_display(api.error().message);
    return nullptr;
  }
  prepare_xlib();
  // A server that takes the connection and never answers would hold the caller for good
  // (the start giving back lent keys, the exit, a tool call).
  if (probe_server(named, kServerAnswer) == Probe::silent) {
    append_app_log(fmt::format("ui  display: the X display {} does not answer", named));
    return nullptr;
  }
  Display* d = xlib().XOpenDisplay(name);
  // A server still starting up, or busy with a burst of clients, refuses for a moment; that
  // shows as EAGAIN, or as any failure while a local server's socket is there.
  const bool listening = !d && local_server_listens(named);
  for (int retry = 0; !d && (errno == EAGAIN || listening) && retry < 50; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    d = xlib().XOpenDisplay(name);
  }
  if (!d) {
    log_no_display("no X display");
    return nullptr;
  }
  xlib().XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return DisplayPtr(d);
}

void begin_error_trap(Display* d) {
  xlib().XSync(d, False);
  qv::MutexLock lock(trap_mu);
  trapped_errors[d] = 0;
}

bool end_error_trap(Display* d) {
  xlib().XSync(d, False);
  qv::MutexLock lock(trap_mu);
  auto it = trapped_errors.find(d);
  bool failed = it != trapped_errors.end() && it->second != 0;
  if (it != trapped_errors.end()) trapped_errors.erase(it);
  return failed;
}

std::string from_string_type(std::string_view bytes, bool utf8_kept) {
  if (utf8_kept && is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string text_of_type(Display* d, Atom type, std::string_view bytes, bool utf8_kept) {
  if (type == XA_STRING) return from_string_type(bytes, utf8_kept);
  if (type == xlib().XInternAtom(d, "UTF8_STRING", False)) return std::string(bytes);
  if (type != xlib().XInternAtom(d, "COMPOUND_TEXT", False) || bytes.empty()) return {};
  std::string copy(bytes);  // Xlib reads the value without a const
  XTextProperty property{reinterpret_cast<unsigned char*>(copy.data()), type, 8, copy.size()};
  char** list = nullptr;
  int count = 0;
  // Characters without a Unicode form come out as Xlib's default string; only a text it
  // cannot read at all fails.
  if (xlib().Xutf8TextPropertyToTextList(d, &property, &list, &count) < 0 || list == nullptr) return {};
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '\0';
    out += list[i];
  }
  xlib().XFreeStringList(list);
  return out;
}

std::string to_compound_text(Display* d, const std::string& text) {
  std::string copy = text;
  char* items[] = {copy.data()};
  XTextProperty property{};
  // Xlib's form names the character sets older programs know (JIS X 0208 for Japanese, ...);
  // in the program's C locale it drops what those sets lack, such as the em dash.
  const int unconverted = xlib().Xutf8TextListToTextProperty(d, items, 1, XCompoundTextStyle, &property);
  std::string out;
  if (unconverted >= 0 && property.value != nullptr) out.assign(reinterpret_cast<const char*>(property.value), property.nitems);
  if (property.value != nullptr) xlib().XFree(property.value);
  if (unconverted == Success) return out;
  // Else every character is kept: ASCII and Latin-1 as they are, the rest in UTF-8 segments.
  out.clear();
  bool in_utf8 = false;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint point = code_point_at(text, i);
    const std::size_t size = std::max<std::size_t>(point.size, 1);
    const bool latin1 = point.value == '\t' || point.value == '\n' || (point.value >= 0x20 && point.value < 0x7F) ||
                        (point.value >= 0xA0 && point.value < 0x100);
    if (latin1 == in_utf8) {
      out += in_utf8 ? "\x1b%@" : "\x1b%G";
      in_utf8 = !in_utf8;
    }
    if (!latin1) out.append(point.value < 0 ? "\xef\xbf\xbd" : text.substr(i, size));
    else out += static_cast<char>(point.value);
    i += size;
  }
  if (in_utf8) out += "\x1b%@";
  return out;
}

std::string to_string_type(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint point = code_point_at(text, i);
    out += point.value >= 0 && point.value < 0x100 ? static_cast<char>(point.value) : '?';
    i += std::max<std::size_t>(point.size, 1);
  }
  return out;
}

}  // namespace qv::platform::x11
