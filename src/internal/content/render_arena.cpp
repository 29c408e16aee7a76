#include "internal/content/render_arena.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tavermoss::content {
namespace {

// Each allocation is preceded by its size, which Resize needs to copy a block that moves;
// under AddressSanitizer the header stays poisoned, a red zone between neighbours.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kAlign = 16;

std::size_t roundUp(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

std::size_t readSize(const char* block) {
  std::size_t size = 0;
  ASAN_UNPOISON_MEMORY_REGION(block - kHeader, sizeof size);
  std::memcpy(&size, block - kHeader, sizeof size);
  ASAN_POISON_MEMORY_REGION(block - kHeader, sizeof size);
  return size;
}

void writeSize(char* block, std::size_t size) {
  ASAN_UNPOISON_MEMORY_REGION(block - kHeader, sizeof size);
  std::memcpy(block - kHeader, &size, sizeof size);
  ASAN_POISON_MEMORY_REGION(block - kHeader, sizeof size);
}

thread_local RenderArena tArena;
// The arena in force, while a scope lives: a plain pointer, which the allocator's calls read
// without the check for first use that tArena's own accesses go through.
thread_local RenderArena* tCurrent = nullptr;

void* arenaCalloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) std::abort();
  return tCurrent->Allocate(count * size);
}
void* arenaRealloc(void* p, std::size_t size) { return tCurrent->Resize(p, size); }
void arenaFree(void* p) { tCurrent->Free(p); }

cmark_mem kArenaMem{arenaCalloc, arenaRealloc, arenaFree};

}  // namespace

void RenderArena::FreeBytes::operator()(char* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)

RenderArena::~RenderArena() {
  // The memory goes back to the system allocator, which must see it usable.
  for (Block& b : blocks_) ASAN_UNPOISON_MEMORY_REGION(b.data.get(), b.size);
}

void RenderArena::grow(std::size_t need) {
  const std::size_t size = std::max(kBlockBytes, need);
  // Allocation failure aborts, as cmark's own allocator does: an exception cannot pass
  // through cmark's frames.
  char* data = static_cast<char*>(std::malloc(size));  // NOLINT(cppcoreguidelines-no-malloc)
  if (data == nullptr) std::abort();
  ASAN_POISON_MEMORY_REGION(data, size);
  if (!blocks_.empty()) usedBefore_ += used_;
  blocks_.push_back(Block{std::unique_ptr<char, FreeBytes>(data), size});
  used_ = 0;
  last_ = nullptr;
}

char* RenderArena::take(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kHeader - kAlign) std::abort();
  const std::size_t need = kHeader + roundUp(size);
  if (blocks_.empty() || blocks_.back().size - used_ < need) grow(need);
  char* block = blocks_.back().data.get() + used_ + kHeader;
  used_ += need;
  writeSize(block, size);
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  last_ = block;
  return block;
}

void* RenderArena::Allocate(std::size_t size) {
  char* block = take(size);
  std::memset(block, 0, size);
  return block;
}

void* RenderArena::Resize(void* p, std::size_t size) {
  // As realloc: what lies past the kept bytes is not zeroed.
  if (p == nullptr) return take(size);
  char* block = static_cast<char*>(p);
  const std::size_t old = readSize(block);
  if (block == last_) {
    const Block& b = blocks_.back();
    const auto start = static_cast<std::size_t>(block - b.data.get());
    if (size <= b.size - start) {
      used_ = start + roundUp(size);
      writeSize(block, size);
      if (size > old) {
        ASAN_UNPOISON_MEMORY_REGION(block + old, size - old);
      } else {
        ASAN_POISON_MEMORY_REGION(block + size, old - size);
      }
      return block;
    }
  }
  char* moved = take(size);
  std::memcpy(moved, block, std::min(old, size));
  Free(block);
  return moved;
}

void RenderArena::Free(void* p) {
  if (p == nullptr) return;
  // Nothing to do but make later use of the block a reported error.
  ASAN_POISON_MEMORY_REGION(p, readSize(static_cast<char*>(p)));
}

void RenderArena::Reset() {
  if (blocks_.size() > 1 || (!blocks_.empty() && blocks_.front().size > kBlockBytes)) {
    for (Block& b : blocks_) ASAN_UNPOISON_MEMORY_REGION(b.data.get(), b.size);
    blocks_.clear();
  } else if (!blocks_.empty()) {
    ASAN_POISON_MEMORY_REGION(blocks_.front().data.get(), blocks_.front().size);
  }
  used_ = 0;
  usedBefore_ = 0;
  last_ = nullptr;
}

std::size_t RenderArena::Used() const { return usedBefore_ + used_; }

ArenaScope::ArenaScope() {
  if (tCurrent != nullptr) std::abort();
  tCurrent = &tArena;
}

ArenaScope::~ArenaScope() {
  tCurrent->Reset();
  tCurrent = nullptr;
}

cmark_mem* ArenaScope::Mem() const { return &kArenaMem; }

}  // namespace tavermoss::content
