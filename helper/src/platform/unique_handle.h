#pragma once
// An owned OS handle: a HANDLE on Windows, a file descriptor elsewhere, held as
// an integer so that portable code never sees <windows.h>. Move-only; the
// destructor closes it (CloseHandle / close), ignoring failures. Not
// thread-safe: one owner at a time.

#include <cstdint>
#include <utility>

namespace orvani {

class UniqueHandle {
 public:
  // The "no handle" value. On Windows both NULL and INVALID_HANDLE_VALUE mean
  // "none" to the calls this code makes; the constructor maps both to NONE.
  static constexpr std::intptr_t NONE = -1;

  UniqueHandle() = default;
  explicit UniqueHandle(std::intptr_t native) : native_(native == 0 && NULL_IS_NONE ? NONE : native) {}
  UniqueHandle(UniqueHandle&& other) noexcept : native_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  std::intptr_t get() const { return native_; }
  explicit operator bool() const { return native_ != NONE; }
  std::intptr_t release() { return std::exchange(native_, NONE); }
  void reset(std::intptr_t native = NONE) {
    const std::intptr_t old = std::exchange(native_, native);
    if (old != NONE) close_native(old);
  }

 private:
#ifdef _WIN32
  static constexpr bool NULL_IS_NONE = true;
#else
  static constexpr bool NULL_IS_NONE = false;  // descriptor 0 is standard input
#endif
  static void close_native(std::intptr_t native);
  std::intptr_t native_ = NONE;
};

}  // namespace orvani
