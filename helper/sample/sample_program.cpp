// The default allowed program. Writes what it was given to its standard error,
// one line each, then waits until it is terminated.
#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  std::fprintf(stderr, "argc=%d\n", argc);
  for (int i = 1; i < argc; ++i) std::fprintf(stderr, "arg=%s\n", argv[i]);
  std::fflush(stderr);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
