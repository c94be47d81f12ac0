// The stand-ins' record of what they were asked to do: one line per event,
// appended to the file named by ORVANI_STANDIN_TRACE (nothing is written when
// it is unset). A line is an event name followed by " key=value" fields;
// values are escaped with Escape so that they hold no blanks.
//
// Thread-safe in the sense that each line is one append; lines of several
// modules and processes interleave but never mix.
#ifndef ORVANI_DESKTOP_STANDINS_TRACE_STANDIN_TRACE_H_
#define ORVANI_DESKTOP_STANDINS_TRACE_STANDIN_TRACE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

using TraceFields = std::vector<std::pair<std::string_view, std::string>>;

void Trace(std::string_view event, const TraceFields& fields = {});

// Bytes outside '!'..'~', and '%', as %XX (upper-case hex).
std::string Escape(std::string_view bytes);

// Every byte as two lower-case hex digits.
std::string Hex(std::string_view bytes);

// A pointer-sized value as 0x followed by hex digits.
std::string Address(const void* pointer);
std::string Number(std::int64_t value);
std::string HexNumber(std::uint64_t value);

// UTF-16 to UTF-8 (invalid units become U+FFFD); null gives "".
std::string Utf8(const wchar_t* text);

// The environment variable |name|, "" when unset.
std::wstring Environment(const wchar_t* name);

}  // namespace standin

#endif  // ORVANI_DESKTOP_STANDINS_TRACE_STANDIN_TRACE_H_
