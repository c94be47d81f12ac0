#include "hub/http/http2/session_memory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace orvani::hub {

namespace {

// Each block starts with a header that tells its capacity, because free and
// realloc are not told the size. Its size keeps the caller's part aligned as
// malloc's.
constexpr std::size_t HEADER = alignof(std::max_align_t);
static_assert(HEADER >= sizeof(std::size_t));

std::size_t& capacity_of(void* block) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - HEADER); }

void* caller_part(void* raw) { return static_cast<char*>(raw) + HEADER; }
void* raw_of(void* block) { return static_cast<char*>(block) - HEADER; }

// A new heap block able to hold `capacity` bytes for the caller.
void* heap_block(std::size_t capacity) {
  if (capacity > std::numeric_limits<std::size_t>::max() - HEADER) return nullptr;
  void* raw = std::malloc(HEADER + capacity);
  if (raw == nullptr) return nullptr;
  void* block = caller_part(raw);
  capacity_of(block) = capacity;
  return block;
}

}  // namespace

SessionMemory::~SessionMemory() {
  for (FreeList& list : free_) {
    while (list.first != nullptr) {
      FreeBlock* block = list.first;
      list.first = block->next;
      std::free(raw_of(block));
    }
  }
}

void* SessionMemory::allocate(std::size_t size) noexcept {
  if (size > MAX_POOLED) return heap_block(size);
  const std::size_t index = size == 0 ? 0 : (size - 1) / CLASS_SIZE;
  FreeList& list = free_[index];
  if (list.first != nullptr) {
    FreeBlock* block = list.first;
    list.first = block->next;
    --list.count;
    return block;
  }
  return heap_block((index + 1) * CLASS_SIZE);
}

void SessionMemory::release(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t capacity = capacity_of(block);
  if (capacity <= MAX_POOLED) {
    FreeList& list = free_[capacity / CLASS_SIZE - 1];
    if (list.count < KEPT_PER_CLASS) {
      list.first = ::new (block) FreeBlock{list.first};
      ++list.count;
      return;
    }
  }
  std::free(raw_of(block));
}

void* SessionMemory::allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* block = allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void* SessionMemory::reallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) return allocate(size);
  if (size <= capacity_of(block)) return block;
  void* grown = allocate(size);
  if (grown == nullptr) return nullptr;  // `block` stays valid, as with realloc
  std::memcpy(grown, block, capacity_of(block));
  release(block);
  return grown;
}

std::size_t SessionMemory::kept() const noexcept {
  std::size_t count = 0;
  for (const FreeList& list : free_) count += list.count;
  return count;
}

nghttp2_mem SessionMemory::for_nghttp2() noexcept {
  return {
      this,
      [](std::size_t size, void* self) { return static_cast<SessionMemory*>(self)->allocate(size); },
      [](void* block, void* self) { static_cast<SessionMemory*>(self)->release(block); },
      [](std::size_t count, std::size_t size, void* self) {
        return static_cast<SessionMemory*>(self)->allocate_zeroed(count, size);
      },
      [](void* block, std::size_t size, void* self) { return static_cast<SessionMemory*>(self)->reallocate(block, size); },
  };
}

}  // namespace orvani::hub
