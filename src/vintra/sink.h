// The byte sink every writer and component writes into.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::vintra {

// Takes bytes and reports how many it took; an error means the write failed.
// A count below the size offered, without an error, is reported by the writers as
// ErrShortWrite.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
};

// A sink into memory: pages are rendered once into one of these and the bytes served
// many times. It never fails.
class StringSink final : public Sink {
 public:
  StringSink() = default;
  explicit StringSink(std::size_t reserve) { buf_.reserve(reserve); }

  base::Result<std::size_t> Write(std::string_view data) override {
    buf_.append(data);
    return data.size();
  }

  const std::string& String() const noexcept { return buf_; }
  // Hands the bytes over and leaves the sink empty.
  std::string Take() noexcept { return std::exchange(buf_, std::string()); }

 private:
  std::string buf_;
};

}  // namespace tavermoss::vintra
