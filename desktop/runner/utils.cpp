#include "runner/utils.h"

#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "embedding/flutter_windows.h"

namespace orvani {
namespace {

struct LocalFreer {
  void operator()(wchar_t** block) const { LocalFree(block); }
};
using ArgumentBlock = std::unique_ptr<wchar_t*, LocalFreer>;

// A GUI-subsystem process starts with standard streams bound to nothing, so
// after AllocConsole the C runtime's FILE objects must be reopened on the
// console device; when that fails, descriptor duplication is the fallback.
void ReopenOnConsole(FILE* stream, int descriptor) {
  FILE* scratch = nullptr;
  if (freopen_s(&scratch, "CONOUT$", "w", stream) != 0) {
    _dup2(_fileno(stdout), descriptor);
  }
}

}  // namespace

void AttachNewConsole() {
  if (!AllocConsole()) {
    return;
  }
  ReopenOnConsole(stdout, 1);
  ReopenOnConsole(stderr, 2);
  std::ios::sync_with_stdio(true);
  FlutterDesktopResyncOutputStreams();
}

std::vector<std::string> CollectEntrypointArguments() {
  int count = 0;
  ArgumentBlock arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!arguments) {
    return {};
  }
  std::vector<std::string> result;
  for (int index = 1; index < count; ++index) {
    result.push_back(ToUtf8(arguments.get()[index]));
  }
  return result;
}

std::string ToUtf8(const wchar_t* text) {
  if (text == nullptr) {
    return {};
  }
  int size_with_nul =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  int size = size_with_nul - 1;
  if (size_with_nul == 0 || size == 0) {
    return {};
  }
  std::string result(static_cast<size_t>(size), '\0');
  int converted = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text,
                                      static_cast<int>(wcslen(text)), result.data(), size,
                                      nullptr, nullptr);
  if (converted == 0) {
    return {};
  }
  return result;
}

}  // namespace orvani
