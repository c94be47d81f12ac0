#pragma once
// The heap of one nghttp2 session. nghttp2 allocates and frees the same few
// small blocks for every stream (the stream, its queued frames, the copy of
// the reply's header fields); freed blocks of up to MAX_POOLED bytes are kept
// on a free list per size class, at most KEPT_PER_CLASS each, and handed out
// again, so that a stream costs no heap call once the session has served a
// few. Larger blocks, and free ones over that count, go back to the heap, so
// an idle session keeps at most a few KiB.
//
// Thread: as its session's, one thread at a time. Every block must be freed
// before the SessionMemory is destroyed (nghttp2_session_del does that), and
// only through it. Allocation failures are null, as nghttp2 expects.

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <limits>
#include <new>

namespace orvani::hub {

class SessionMemory {
 public:
  static constexpr std::size_t MAX_POOLED = 512;
  static constexpr std::size_t CLASS_SIZE = 32;  // size classes: 32, 64, ..., MAX_POOLED bytes
  static constexpr std::size_t KEPT_PER_CLASS = 4;

  SessionMemory() = default;
  ~SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // The C library's contracts (malloc, free, calloc, realloc), for blocks of
  // this SessionMemory. Blocks are aligned as malloc's.
  void* allocate(std::size_t size) noexcept;
  void release(void* block) noexcept;
  void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
  void* reallocate(void* block, std::size_t size) noexcept;

  // Free blocks kept for reuse.
  std::size_t kept() const noexcept;

  // Allocator functions for nghttp2_session_server_new3, with this as their
  // user data; nghttp2 copies the struct.
  nghttp2_mem for_nghttp2() noexcept;

 private:
  static constexpr std::size_t CLASSES = MAX_POOLED / CLASS_SIZE;

  struct FreeBlock {
    FreeBlock* next;
  };
  struct FreeList {
    FreeBlock* first = nullptr;
    std::size_t count = 0;
  };

  std::array<FreeList, CLASSES> free_{};
};

// A standard allocator over a SessionMemory, for the session's own containers
// (used, as the SessionMemory, one thread at a time). Throws bad_alloc when
// the heap has no room.
template <class T>
class SessionAllocator {
 public:
  using value_type = T;

  explicit SessionAllocator(SessionMemory& memory) noexcept : memory_(&memory) {}
  template <class U>
  SessionAllocator(const SessionAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = memory_->allocate(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { memory_->release(block); }

  template <class U>
  bool operator==(const SessionAllocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }

 private:
  template <class U>
  friend class SessionAllocator;
  SessionMemory* memory_;
};

}  // namespace orvani::hub
