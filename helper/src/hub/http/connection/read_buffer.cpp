#include "hub/http/connection/read_buffer.h"

namespace orvani::hub {

namespace {

// Not inline, and never read across a suspension inside one function: a
// coroutine resumed on another thread must not use the first thread's
// caches. A plain pointer, which needs no destructor at the thread's end.
ThreadCaches*& installed() {
  thread_local ThreadCaches* caches = nullptr;
  return caches;
}

}  // namespace

ThreadCaches::~ThreadCaches() {
  while (count_ > 0) ::operator delete(blocks_[--count_]);
}

void ThreadCaches::install() noexcept { installed() = this; }

void ThreadCaches::uninstall() noexcept { installed() = nullptr; }

std::string& ThreadCaches::reply_scratch(std::string& fallback) noexcept {
  ThreadCaches* caches = installed();
  return caches != nullptr ? caches->scratch_ : fallback;
}

void* take_read_block() {
  ThreadCaches* caches = installed();
  if (caches != nullptr && caches->count_ > 0) return caches->blocks_[--caches->count_];
  return ::operator new(READ_BLOCK);
}

void give_read_block(void* block) noexcept {
  ThreadCaches* caches = installed();
  if (caches != nullptr && caches->count_ < ThreadCaches::CACHED_BLOCKS) {
    caches->blocks_[caches->count_++] = block;
    return;
  }
  ::operator delete(block);
}

}  // namespace orvani::hub
