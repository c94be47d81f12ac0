#pragma once
// POSIX only, private to the platform layer: the one read loop of its files
// and pipes. read(2), again for as long as a signal interrupts it; the result
// and errno as the last read(2) left them.

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace orvani {

inline ssize_t read_uninterrupted(int descriptor, void* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(descriptor, into, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace orvani
