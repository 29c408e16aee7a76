// Sinks for the tests: one that records each call, one that fails, one that takes less.
#pragma once

#include "vintra/sink.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::vintra::testing {

// Records every call: the bytes and where they came from.
class RecordingSink : public Sink {
 public:
  base::Result<std::size_t> Write(std::string_view data) override {
    calls.emplace_back(data);
    pointers.push_back(data.data());
    out.append(data);
    return data.size();
  }
  std::vector<std::string> calls;
  std::vector<const char*> pointers;
  std::string out;
};

// Accepts `okCalls` writes, then fails every write with `err`.
class FailingSink : public Sink {
 public:
  explicit FailingSink(base::Error err, int okCalls = 0) : err_(std::move(err)), left_(okCalls) {}
  base::Result<std::size_t> Write(std::string_view data) override {
    ++calls;
    if (left_-- > 0) {
      out.append(data);
      return data.size();
    }
    return err_;
  }
  int calls = 0;
  std::string out;

 private:
  base::Error err_;
  int left_;
};

// Takes one byte less than offered and reports no error.
class ShortSink : public Sink {
 public:
  base::Result<std::size_t> Write(std::string_view data) override { return data.empty() ? 0 : data.size() - 1; }
};

}  // namespace tavermoss::vintra::testing
