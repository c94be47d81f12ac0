#pragma once
// The read buffer of an HTTP/1 connection. A connection gives its buffer
// back whenever it waits for a client with nothing buffered, so that an idle
// connection holds none; blocks of READ_BLOCK bytes come from a small cache
// per thread, so that giving it back and taking it again costs no heap
// allocation per request. Thread: as the buffer's owner; blocks may be freed
// on another thread than the one that took them.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <new>
#include <string>

namespace orvani::hub {

inline constexpr std::size_t READ_BLOCK = 4096;

// A block of READ_BLOCK bytes: from this thread's cache, else the heap.
void* take_read_block();
// Returns a block to this thread's cache, or the heap when the cache is full.
void give_read_block(void* block) noexcept;

// This thread's string for serialising a reply that is written at once, so
// that a connection keeps no reply buffer between requests. Valid until the
// caller next suspends.
std::string& reply_scratch();

template <class T>
struct ReadBlockAllocator {
  using value_type = T;
  ReadBlockAllocator() = default;
  template <class U>
  ReadBlockAllocator(const ReadBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) == READ_BLOCK) return static_cast<T*>(take_read_block());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) == READ_BLOCK) give_read_block(p);
    else ::operator delete(p);
  }
  template <class U>
  bool operator==(const ReadBlockAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const ReadBlockAllocator<U>&) const noexcept { return false; }
};

using ReadBuffer = boost::beast::basic_flat_buffer<ReadBlockAllocator<char>>;

}  // namespace orvani::hub
