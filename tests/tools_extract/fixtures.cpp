/*
 * Starts the system Python as a child process to make input files for tests, and keeps the script
 * that writes ZIP archives from a JSON list. The list travels over standard input, the target path
 * as an argument. A failed run is a fatal test failure, but it returns only from the helper: the
 * calling test goes on.
 */
#include "tests/tools_extract/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/platform/process.h"

namespace qv::test {

namespace {

// A valid archive is written first, then its bytes are edited. `declare` overwrites the
// uncompressed size in both the local and the central header, while the checksum stays true.
// `corrupt` flips bits in data bytes 2 to 39, so shorter compressed data would let the damage run
// into the next header.
constexpr const char* kWriteZip = R"PY(
import json, struct, sys, zipfile
path, spec = sys.argv[1], json.load(sys.stdin)
with zipfile.ZipFile(path, "w") as z:
    for e in spec:
        data = e["text"].encode() if "text" in e else b"\0" * e["zeros"]
        z.writestr(e["name"], data, zipfile.ZIP_STORED if e.get("stored") else zipfile.ZIP_DEFLATED)
raw = bytearray(open(path, "rb").read())
def patch(signature, name_len_at, size_at, data_at):
    i = raw.find(signature)
    while i >= 0:
        n = struct.unpack_from("<H", raw, i + name_len_at)[0]
        name = raw[i + data_at:i + data_at + n].decode()
        for e in spec:
            if e["name"] == name and "declare" in e:
                struct.pack_into("<I", raw, i + size_at, e["declare"])
            if e["name"] == name and e.get("corrupt") and signature == b"PK\x03\x04":
                extra = struct.unpack_from("<H", raw, i + 28)[0]
                start = i + 30 + n + extra
                for k in range(start + 2, start + 40):
                    raw[k] ^= 0x5A
        i = raw.find(signature, i + 4)
patch(b"PK\x03\x04", 26, 22, 30)
patch(b"PK\x01\x02", 28, 24, 46)
open(path, "wb").write(raw)
)PY";

}  // namespace

void run_python(const std::string& code, const std::vector<std::string>& args, std::string_view input) {
  platform::SpawnOptions options;
  // The system Python: the Debian packages python3-docx and python3-openpyxl live there.
  options.argv = {"/usr/bin/python3", "-c", code};
  // After `-c code`, these become sys.argv[1] and up.
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.in = platform::Stdio::pipe;
  auto done = platform::run_process(std::move(options), input, std::chrono::seconds(50));
  ASSERT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message);
  ASSERT_TRUE(done->status.success()) << done->err;
}

void write_zip(const std::filesystem::path& path, const Json& entries) {
  run_python(kWriteZip, {path.string()}, entries.dump());
}

}  // namespace qv::test
