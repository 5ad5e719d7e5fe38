#pragma once
// The native runtime's stand-in libraries (built by tests/speech/CMakeLists.txt) zipped into
// a release archive with Python's zipfile, as the runtime tests serve it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/speech/native_runtime.h"

namespace qv::speech::test_runtime {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ZipItem {
  std::string name;
  std::string contents;  // a file's bytes, or a link's target
  bool link = false;
};

// Writes `items` with Python's zipfile, as a release archive would be made.
inline std::string make_zip(const fs::path& dir, const std::vector<ZipItem>& items) {
  const fs::path script = dir / "make_zip.py", out = dir / "archive.zip";
  std::ofstream py(script);
  py << "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Numbered files carry the contents, so a hostile entry name is never used as a path here.
    const fs::path data = dir / ("item" + std::to_string(i));
    std::ofstream(data, std::ios::binary) << items[i].contents;
    // JSON quoting serves as a Python string literal, so quotes and backslashes in a name survive.
    py << "info = zipfile.ZipInfo(" << Json(items[i].name).dump() << ")\n";
    // The upper 16 bits hold the Unix mode; 0o120777 marks a symbolic link.
    if (items[i].link) py << "info.external_attr = 0o120777 << 16\n";
    py << "z.writestr(info, open(" << Json(data.string()).dump() << ", 'rb').read())\n";
  }
  py << "z.close()\n";
  // Closed first so that the whole script is on disk when Python reads it.
  py.close();
  EXPECT_EQ(std::system(("python3 " + script.string() + " " + out.string()).c_str()), 0);
  return slurp(out);
}

// `leave_out` takes names as they stand in the archive, such as "libggml.so", whose bytes come
// from libfake-ggml.so.
inline std::vector<ZipItem> runtime_items(const NativeRuntimeBuild& build, const std::vector<std::string>& leave_out = {},
                                          const std::string& main_stem = "nemo_speech_asr_c") {
  const fs::path libs = QV_FAKE_RUNTIME_DIR;
  // Keeps the trailing slash; a path without a slash gives an empty prefix, since npos + 1 wraps
  // to 0.
  const std::string bin = build.main_library.substr(0, build.main_library.rfind('/') + 1);
  std::vector<ZipItem> items = {{bin, ""}};
  const std::vector<std::pair<std::string, std::string>> files = {
      {"libggml-base.so", "ggml-base"}, {"libggml-cpu.so", "ggml-cpu"}, {"libggml.so", "ggml"},
      {"libnemo_speech_asr.so", "nemo_speech_asr"}, {"libnemo_speech_asr_c.so", main_stem}};
  for (const auto& [name, stem] : files)
    if (std::find(leave_out.begin(), leave_out.end(), name) == leave_out.end())
      items.push_back({bin + name, slurp(libs / ("libfake-" + stem + ".so"))});
  return items;
}

}  // namespace qv::speech::test_runtime
