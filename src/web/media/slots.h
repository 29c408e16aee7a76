// A fixed number of permits shared by every request in the process: the work they guard
// (decoding an image of up to tens of megapixels) costs so much memory and CPU that only a
// few may run at once, however many requests arrive.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"

#include <condition_variable>
#include <mutex>

namespace tavermoss::media {

class Slots {
 public:
  explicit Slots(int capacity) : capacity_(capacity) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // One permit, given back when the Held is destroyed.
  class Held {
   public:
    Held(Held&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (slots_ != nullptr) slots_->release();
    }

   private:
    friend class Slots;
    explicit Held(Slots* slots) : slots_(slots) {}
    Slots* slots_;
  };

  // Waits for a permit while ctx lives; ctx's error when it ends first.
  base::Result<Held> Acquire(const base::Context& ctx);
  int InUse() const;

 private:
  void release();

  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int used_ = 0;
};

// The slots every image decode takes: two at once in the whole process.
Slots& DecodeSlots();

}  // namespace tavermoss::media
