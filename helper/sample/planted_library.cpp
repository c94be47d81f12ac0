// A library someone planted beside a copy of the sample program (Windows only,
// tests only): the tests copy it there as sample_library.dll. Loading it
// writes the marker file "planted-library-ran" into its own folder, whichever
// program loaded it, so a test sees that the planted code ran.
#include <windows.h>

#include <string>

namespace {

void write_marker(HMODULE self) {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size())));
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return;
  path = path.substr(0, slash + 1) + L"planted-library-ran";
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, "ran\n", 4, &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) write_marker(instance);
  return TRUE;
}

extern "C" __declspec(dllexport) const char* sample_library_name() { return "planted"; }
