/*
 * Appends the decimal code to the system's message; an empty message keeps the suffix.
 */
#include "platform/system_error.h"

namespace orvani {

std::string system_error_text(std::uint32_t code) {
  std::string text = system_message(code);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

}  // namespace orvani
