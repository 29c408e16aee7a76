// The media tests' corpus: small images that testdata/make_corpus.py writes with Pillow
// (Debian's python3-pil) when the tests are built, and the helpers that run the peers.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavermoss::media::testing {

// Debian's interpreter, where python3-pil lives.
inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kMissingPeers =
    "the media tests need Debian's python3-pil and libimage-exiftool-perl (scripts/install-deps)";

inline std::string testdata(const std::string& name) {
  const char* root = std::getenv("TAVERMOSS_TESTDATA");
  const std::string dir = root != nullptr ? std::string(root) + "/testdata" : std::string(TAVERMOSS_MEDIA_TESTDATA);
  return dir + "/" + name;
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Run {
  int status = -1;
  std::string output;
};

// Runs a command line through the shell and collects standard output and error.
inline Run run(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + shellQuote(a);
  command += " 2>&1";
  Run r;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder holding the corpus, which the build makes beside the test executable.
inline const std::string& CorpusDir() {
  static const std::string dir = TAVERMOSS_MEDIA_CORPUS;
  if (!std::ifstream(dir + "/.made")) ADD_FAILURE() << "no media corpus in " << dir << ": " << kMissingPeers;
  return dir;
}

inline std::string Corpus(const std::string& name) { return readFile(CorpusDir() + "/" + name); }

}  // namespace tavermoss::media::testing
