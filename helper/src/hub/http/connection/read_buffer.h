#pragma once
// The read buffer of an HTTP/1 connection. A connection gives its buffer
// back whenever it waits for a client with nothing buffered, so that an idle
// connection holds none; blocks of READ_BLOCK bytes come from the caches of
// the worker thread (ThreadCaches), so that giving it back and taking it
// again costs no heap allocation per request. Thread: as the buffer's owner;
// blocks may be freed on another thread than the one that took them.

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <new>
#include <string>

namespace orvani::hub {

inline constexpr std::size_t READ_BLOCK = 4096;

// What a worker thread keeps between the requests it serves: free read
// blocks, up to CACHED_BLOCKS, and the string replies are put together in.
// Owned by the worker and installed for its thread while the thread serves
// (HubRuntime does both); on a thread with none installed, blocks come from
// the heap and go back to it. Not a thread-local object itself: MinGW frees
// a thread's emulated thread-local storage before the destructors of its
// objects run, so such a destructor would read freed memory at the end of
// every thread.
class ThreadCaches {
 public:
  // Enough for the connections one worker thread switches between; blocks
  // over that go back to the heap, so a burst of connections leaves no pool
  // behind.
  static constexpr int CACHED_BLOCKS = 16;

  ThreadCaches() = default;
  ThreadCaches(const ThreadCaches&) = delete;
  ThreadCaches& operator=(const ThreadCaches&) = delete;
  // Frees the blocks kept. No thread may have it installed any more.
  ~ThreadCaches();

  // Makes these the calling thread's caches until it calls uninstall().
  void install() noexcept;
  static void uninstall() noexcept;

  // The calling thread's string for putting together a reply that is
  // written at once, so that a connection keeps no reply buffer between
  // requests; `fallback` on a thread with no caches installed. Valid until
  // the caller next suspends.
  static std::string& reply_scratch(std::string& fallback) noexcept;

 private:
  friend void* take_read_block();
  friend void give_read_block(void* block) noexcept;

  void* blocks_[CACHED_BLOCKS] = {};
  int count_ = 0;
  std::string scratch_;
};

// A block of READ_BLOCK bytes: from this thread's caches, else the heap.
void* take_read_block();
// Returns a block to this thread's caches, or the heap when they are full
// (or there are none).
void give_read_block(void* block) noexcept;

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
