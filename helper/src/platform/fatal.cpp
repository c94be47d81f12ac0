#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace orvani {

void fatal(std::string_view failure, std::source_location where) {
  std::ostringstream message;
  message << "thread '" << std::this_thread::get_id() << "' failed at " << where.file_name() << ':'
          << where.line() << ':' << where.column() << ":\n"
          << failure << '\n';
  const std::string text = message.str();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // _Exit: no atexit handlers, no static destructors, no stack unwinding.
  std::_Exit(FATAL_EXIT_CODE);
}

}  // namespace orvani
