// The session heap: a freed small block is handed out again for a size of its
// class, at most a few per class are kept, and the C library's contracts hold
// (calloc zeroes, realloc keeps the bytes, an overflowing calloc fails).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "hub/http/http2/session_memory.h"

namespace orvani::hub {
namespace {

TEST(SessionMemory, ReusesAFreedBlockOfTheSameClassOnly) {
  const struct {
    const char* name;
    std::size_t freed;
    std::size_t asked;
    bool reused;  // else the freed block is still kept, or went back to the heap
  } rows[] = {
      {"the same size", 100, 100, true},
      {"a smaller size of its class", 128, 97, true},
      {"zero bytes, from the smallest class", 1, 0, true},
      {"the next class", 128, 129, false},
      {"a smaller class", 128, 96, false},
      {"the largest pooled size", SessionMemory::MAX_POOLED, SessionMemory::MAX_POOLED, true},
      {"over the largest pooled size", SessionMemory::MAX_POOLED + 1, SessionMemory::MAX_POOLED + 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SessionMemory memory;
    void* first = memory.allocate(row.freed);
    ASSERT_NE(first, nullptr);
    memory.release(first);
    const bool pooled = row.freed <= SessionMemory::MAX_POOLED;
    EXPECT_EQ(memory.kept(), pooled ? 1u : 0u);
    void* second = memory.allocate(row.asked);
    ASSERT_NE(second, nullptr);
    if (pooled) {
      EXPECT_EQ(second == first, row.reused);
    }
    EXPECT_EQ(memory.kept(), pooled && !row.reused ? 1u : 0u);
    std::memset(second, 0xab, row.asked);  // the whole size is usable (ASan checks)
    memory.release(second);
  }
}

TEST(SessionMemory, KeepsAFewFreeBlocksPerClass) {
  SessionMemory memory;
  std::vector<void*> small;
  std::vector<void*> other;
  for (std::size_t i = 0; i < SessionMemory::KEPT_PER_CLASS + 3; ++i) {
    small.push_back(memory.allocate(40));
    other.push_back(memory.allocate(300));
  }
  void* large = memory.allocate(SessionMemory::MAX_POOLED * 4);
  for (void* block : small) memory.release(block);
  EXPECT_EQ(memory.kept(), SessionMemory::KEPT_PER_CLASS);
  for (void* block : other) memory.release(block);
  memory.release(large);
  memory.release(nullptr);
  EXPECT_EQ(memory.kept(), 2 * SessionMemory::KEPT_PER_CLASS);
  std::vector<void*> again;
  for (std::size_t i = 0; i < SessionMemory::KEPT_PER_CLASS; ++i) again.push_back(memory.allocate(33));
  EXPECT_EQ(memory.kept(), SessionMemory::KEPT_PER_CLASS);
  for (void* block : again) memory.release(block);
}

TEST(SessionMemory, KeepsTheCLibraryContracts) {
  SessionMemory memory;
  auto* zeroed = static_cast<unsigned char*>(memory.allocate_zeroed(10, 7));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(zeroed) % alignof(std::max_align_t), 0u);
  std::memset(zeroed, 0xff, 70);
  memory.release(zeroed);
  // The block just freed (now dirty) is handed out again, zeroed.
  auto* again = static_cast<unsigned char*>(memory.allocate_zeroed(70, 1));
  ASSERT_EQ(again, zeroed);
  EXPECT_EQ(again[69], 0);
  memory.release(again);

  EXPECT_EQ(memory.allocate_zeroed(std::numeric_limits<std::size_t>::max() / 2, 3), nullptr);
  EXPECT_EQ(memory.allocate(std::numeric_limits<std::size_t>::max()), nullptr);

  for (const std::size_t grown : {std::size_t{20}, std::size_t{200}, SessionMemory::MAX_POOLED * 3}) {
    SCOPED_TRACE(grown);
    auto* block = static_cast<char*>(memory.reallocate(nullptr, 10));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "0123456789", 10);
    block = static_cast<char*>(memory.reallocate(block, grown));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
    std::memset(block, 'x', grown);
    memory.release(block);
  }
}

TEST(SessionMemory, ServesAnNghttp2Session) {
  // A whole session's life through the allocator: ASan and LSan check that
  // nghttp2 frees only what it was given, and everything before the end.
  SessionMemory memory;
  nghttp2_mem mem = memory.for_nghttp2();
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session* session = nullptr;
  ASSERT_EQ(nghttp2_session_server_new3(&session, callbacks, nullptr, nullptr, &mem), 0);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 10}};
  ASSERT_EQ(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1), 0);
  const std::uint8_t* out = nullptr;
  EXPECT_GT(nghttp2_session_mem_send(session, &out), 0);
  nghttp2_session_del(session);
  EXPECT_GT(memory.kept(), 0u);
}

}  // namespace
}  // namespace orvani::hub
