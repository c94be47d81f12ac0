#include <cstring>

#include "platform/system_error.h"

namespace orvani {

std::string system_message(std::uint32_t code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

}  // namespace orvani
