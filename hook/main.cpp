#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "usage: quonvelli-hook [--harness NAME] [--agent NAME] [--ask] EVENT\n"
    "       quonvelli-hook statusline [--wrap]\n"
    "       quonvelli-hook mcp --token-file PATH\n";

}  // namespace

int main(int argc, char** argv) {
  bool help = argc < 2;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) help = true;
  std::fputs(kUsage, help ? stdout : stderr);
  return help ? 0 : 2;
}
