#include "hub/events/events.h"

#include <chrono>
#include <cstdio>

#include "hub/events/warning_rate.h"
#include "hub/text/utf8.h"

namespace orvani::hub {

const EventKindInfo& event_kind_info(EventKind kind) {
  for (const EventKindInfo& info : EVENT_KINDS) {
    if (info.kind == kind) return info;
  }
  return EVENT_KINDS.front();  // unreachable: every kind has a row
}

std::string event_field(std::string_view text) {
  const auto is_control = [](unsigned char byte) { return byte < 0x20 || byte == 0x7F; };
  std::size_t size = 0;  // of `text`'s first `used` bytes once escaped
  std::size_t used = 0;
  for (; used < text.size(); ++used) {
    const std::size_t width = is_control(static_cast<unsigned char>(text[used])) ? 4 : 1;
    if (size + width > EVENT_FIELD_LIMIT) break;
    size += width;
  }
  used = utf8_cut(text, used);  // no half character before the cut; an escape is never split either
  std::string out;
  out.reserve(size);
  for (const char c : text.substr(0, used)) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_control(byte)) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (used < text.size()) out += "... (" + std::to_string(text.size() - used) + " more bytes)";
  return out;
}

Event started_event(std::string_view version, std::string_view address, std::uint16_t port,
                    std::string_view allowed_digest) {
  std::string text = "OrvaniHelperService ";
  text += version;
  text += " started on ";
  text += address;
  text += ':';
  text += std::to_string(port);
  text += "; the one program it may start has the SHA-256 digest ";
  text += allowed_digest;
  text += '.';
  return {EventKind::Started, std::move(text)};
}

Event stopped_event() { return {EventKind::Stopped, "OrvaniHelperService stopped on request."}; }

Event fatal_event(std::string_view message) { return {EventKind::Fatal, std::string(message)}; }

Event start_not_done_event(std::string_view path, std::string_view reply) {
  return {EventKind::StartNotDone,
          "A start request for \"" + event_field(path) + "\" did not start the program: " + event_field(reply)};
}

// The summary names the rate rule's window in words.
static_assert(WarningRate::WINDOW == std::chrono::minutes(1), "the summary says \"a minute\"");

Event warnings_left_out_event(std::uint64_t count) {
  return {EventKind::WarningsLeftOut,
          std::to_string(count) + (count == 1 ? " start request that" : " start requests that") +
              " did not start the program " + (count == 1 ? "was" : "were") +
              " left out of the event log: at most " + std::to_string(WarningRate::LIMIT) + " are written a minute."};
}

}  // namespace orvani::hub
