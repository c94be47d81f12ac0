#include "hub/http/connection/read_buffer.h"

namespace orvani::hub {

namespace {

// Enough for the connections one worker thread switches between; blocks over
// that go back to the heap, so a burst of connections leaves no pool behind.
constexpr int CACHED_BLOCKS = 16;

struct BlockCache {
  void* blocks[CACHED_BLOCKS];
  int count = 0;
  ~BlockCache() {
    while (count > 0) ::operator delete(blocks[--count]);
  }
};

// Not inline, and never called across a suspension inside one function: a
// coroutine resumed on another thread must not use the first thread's cache.
BlockCache& cache() {
  thread_local BlockCache blocks;
  return blocks;
}

}  // namespace

std::string& reply_scratch() {
  thread_local std::string scratch;
  return scratch;
}

void* take_read_block() {
  BlockCache& c = cache();
  if (c.count > 0) return c.blocks[--c.count];
  return ::operator new(READ_BLOCK);
}

void give_read_block(void* block) noexcept {
  BlockCache& c = cache();
  if (c.count < CACHED_BLOCKS) {
    c.blocks[c.count++] = block;
    return;
  }
  ::operator delete(block);
}

}  // namespace orvani::hub
