// The memory of one Markdown rendering.
//
// cmark allocates every node, every run of text and its output buffer on its own, about a
// thousand blocks for a 15 KB article; allocating and freeing them one by one took a third of
// a rendering's time, and on a busy server those frees contend for the allocator's locks with
// every other thread. A rendering instead takes its memory from a few large blocks owned by
// the rendering thread, handed out in order and all given back at once when it ends.
//
// cmark's allocator interface carries no context, so the arena cmark allocates from is the
// calling thread's own, in force while an ArenaScope lives on that thread. Under
// AddressSanitizer every byte not handed out (the gaps between allocations included) and
// every byte freed is poisoned, so the checks cmark's memory had under the system allocator
// stay in force.
#pragma once

#include <cmark.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace tavermoss::content {

class RenderArena {
 public:
  // The first block, kept between renderings: a 20 KB article takes about 200 KB.
  static constexpr std::size_t kBlockBytes = 256 * 1024;

  RenderArena() = default;
  RenderArena(const RenderArena&) = delete;
  RenderArena& operator=(const RenderArena&) = delete;
  ~RenderArena();

  // size bytes, 16-byte aligned, zeroed (as calloc). Never fails: like cmark's own
  // allocator, a process out of memory aborts.
  void* Allocate(std::size_t size);
  // The block at p (from Allocate or Resize, or null for a new one) with room for size bytes,
  // its first bytes kept and the rest not zeroed (as realloc). The newest block grows in
  // place while its memory block has room.
  void* Resize(void* p, std::size_t size);
  // Gives p back. The memory is reused only after Reset.
  void Free(void* p);
  // Gives every block back. The first memory block stays for the next rendering; any
  // further ones, which only an unusually large document needs, are released.
  void Reset();

  // Bytes handed out since the last Reset, gaps included, over all memory blocks.
  std::size_t Used() const;
  // How many memory blocks the arena holds.
  std::size_t Blocks() const { return blocks_.size(); }

 private:
  struct FreeBytes {
    void operator()(char* p) const;
  };
  struct Block {
    std::unique_ptr<char, FreeBytes> data;
    std::size_t size = 0;
  };
  void grow(std::size_t need);
  // size bytes, not zeroed.
  char* take(std::size_t size);

  std::vector<Block> blocks_;
  // Bytes used of the last block, and the total of the blocks before it.
  std::size_t used_ = 0;
  std::size_t usedBefore_ = 0;
  // The newest allocation, which Resize may grow in place.
  char* last_ = nullptr;
};

// Puts the calling thread's arena in force for cmark until the scope ends, then resets it.
// Scopes do not nest.
class ArenaScope {
 public:
  ArenaScope();
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

  // The allocator to give cmark_parser_new_with_mem. What it hands out, the output of
  // cmark_render_html included, lives until the scope ends and must not be freed by anyone.
  cmark_mem* Mem() const;
};

}  // namespace tavermoss::content
