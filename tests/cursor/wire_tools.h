#pragma once
// The outside checkers of the protobuf bytes: `protoc --decode_raw` and python3-protobuf's
// well-known Value, each run as a child on a temporary file.

#include <cstdio>
#include <fstream>
#include <string>

#include "app/core/random.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

// Standard output of a shell command, or "<failed N>" when it exits with a status.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<no pipe>";
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) out += "<failed " + std::to_string(status) + ">";
  return out;
}

// protoc's raw reading of the bytes.
inline std::string protoc_decode_raw(const std::string& bytes) {
  TempDir dir;
  const auto path = dir / "message.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  return command_output("protoc --decode_raw < '" + path.string() + "' 2>&1");
}

// Runs a python3-protobuf script (Debian's interpreter, where the package lives) with `hex`
// as its one argument.
inline std::string python_protobuf(const std::string& script, const std::string& hex) {
  TempDir dir;
  const auto path = dir / "check.py";
  std::ofstream(path) << script;
  return command_output("/usr/bin/python3 '" + path.string() + "' '" + hex + "' 2>&1");
}

}  // namespace qv::test
