#include "internal/version/version.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-version" || a == "--version") {
      std::printf("%s\n", tavermoss::version::Line().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "tavermoss: the server is not built yet; only -version works\n");
  return 1;
}
