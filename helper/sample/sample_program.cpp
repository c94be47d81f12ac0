// The default allowed program. Writes what it was given to its standard error
// ("argc=<n>", then "arg=<argument as UTF-8>" per argument), then acts on its
// argument; the part after a '#' only makes the argument unique in a log:
//   exit       end at once with code 0
//   lines:N    N lines "line <i>", then end
//   flood      short lines as fast as possible until killed
//   burst:N    N lines "line <i>" written in large blocks (full buffering), then end
//   badutf8    a line that is not UTF-8 between good ones, then end
//   crash      abnormal end
//   stdout     a line on standard output (never captured), one on standard error, then end
//   child      start a copy ("orphan#...") that inherits standard error, then end;
//              the orphan keeps it open a few seconds, writes "orphan done" and ends
//   tree       start a copy ("grandchild#...") that inherits standard error and
//              waits until terminated, then go on as "anything else"
//   escape:N   leave standard error to a process outside this program's tree,
//              writing "held=<h>", then go on as "anything else". Windows: a
//              copy of the handle goes into process N (h: its value there; N is
//              outside the job, closing h lets the pipe go); POSIX: a copy
//              ("held#...") in a session of its own inherits it, writes
//              "held=<its pid>" and waits until terminated (N is not used)
//   whoami     "argv0=<argv[0]>" and "image=<the file being run>", then end
//   handles    "inheritable=<n>" (handles/descriptors beyond the standard three
//              that came from the parent) and "sockets=<n>", then end
//   long       one line of 20000 'x', then "long done", then end
//   library    loads its own library sample_library.dll by its bare name (the
//              system looks in the program's folder first) and writes
//              "library=<the name the library gives>", or "library=missing"
//              (always so where there are no such libraries), then ends
//   anything else: "pid=<process id>", then wait until terminated
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void say(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

#ifdef _WIN32
std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring own_image() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// A copy of this program with the one argument `argument` (ASCII), which
// inherits standard error; says "orphan not started" when it cannot start.
void start_copy(const std::string& argument) {
  const std::wstring image = own_image();
  std::wstring command = L"\"" + image + L"\" " + std::wstring(argument.begin(), argument.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(image.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    say("orphan not started");
    return;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// Puts a copy of the standard-error handle into process `holder`.
void leave_stderr(unsigned long holder, const std::string&) {
  const HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, holder);
  HANDLE copy = nullptr;
  if (target == nullptr || !DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), target, &copy, 0,
                                            FALSE, DUPLICATE_SAME_ACCESS)) {
    say("held=none");
  } else {
    say("held=" + std::to_string(reinterpret_cast<std::uintptr_t>(copy)));
  }
  if (target != nullptr) CloseHandle(target);
}

void report_handles() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const HANDLE standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
  int inheritable = 0;
  int sockets = 0;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    const auto handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) continue;
    int type = 0;
    int length = sizeof type;
    if (getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0) {
      ++sockets;
    }
    const bool is_standard = handle == standard[0] || handle == standard[1] || handle == standard[2];
    if ((flags & HANDLE_FLAG_INHERIT) && !is_standard) ++inheritable;
  }
  say("inheritable=" + std::to_string(inheritable));
  say("sockets=" + std::to_string(sockets));
}
#else
std::string own_image() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return path;
}

// A copy of this program with the one argument `argument`, which inherits
// standard error, in this program's session and group or in a session of its
// own; says "orphan not started" when it cannot start.
void start_copy(std::string argument, bool own_session = false) {
  std::string image = own_image();
  char* argv[] = {image.data(), argument.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (posix_spawn(&pid, image.c_str(), nullptr, &attributes, argv, environ) != 0) say("orphan not started");
  posix_spawnattr_destroy(&attributes);
}

void leave_stderr(unsigned long, const std::string& tag) { start_copy("held" + tag, true); }

void report_handles() {
  int inheritable = 0;
  int sockets = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(dir)) continue;
    ++inheritable;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) ++sockets;
  }
  if (dir) closedir(dir);
  say("inheritable=" + std::to_string(inheritable));
  say("sockets=" + std::to_string(sockets));
}
#endif

int run(const std::vector<std::string>& args) {
  say("argc=" + std::to_string(args.size()));
  for (size_t i = 1; i < args.size(); ++i) say("arg=" + args[i]);
  const std::string argument = args.size() > 1 ? args[1] : std::string();
  const size_t hash = argument.find('#');
  const std::string mode = argument.substr(0, hash);
  const std::string tag = hash == std::string::npos ? std::string() : argument.substr(hash);

  if (mode == "exit") return 0;
  if (mode.rfind("lines:", 0) == 0) {
    const int count = std::atoi(mode.c_str() + 6);
    for (int i = 1; i <= count; ++i) say("line " + std::to_string(i));
    return 0;
  }
  if (mode.rfind("burst:", 0) == 0) {
    static char block[1 << 16];
    std::setvbuf(stderr, block, _IOFBF, sizeof block);
    const long count = std::atol(mode.c_str() + 6);
    for (long i = 1; i <= count; ++i) std::fprintf(stderr, "line %ld\n", i);
    std::fflush(stderr);
    return 0;
  }
  if (mode == "flood") {
    for (unsigned long i = 0;; ++i) std::fprintf(stderr, "flood %lu\n", i);  // failed writes are ignored
  }
  if (mode == "badutf8") {
    say("before bad");
    say("bad \xff\xfe here \xe2\x82");
    say("after bad");
    return 0;
  }
  if (mode == "crash") {
    say("crashing");
    std::abort();
  }
  if (mode == "stdout") {
    std::fputs("this went to stdout\n", stdout);
    std::fflush(stdout);
    say("stdout written");
    return 0;
  }
  if (mode == "child") {
    start_copy("orphan" + tag);
    return 0;
  }
  if (mode == "tree") start_copy("grandchild" + tag);
  if (mode.rfind("escape:", 0) == 0) {
    leave_stderr(std::strtoul(mode.c_str() + 7, nullptr, 10), tag);
  }
#ifndef _WIN32
  if (mode == "held") {
    say("held=" + std::to_string(getpid()));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
#endif
  if (mode == "orphan") {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    say("orphan done");
    return 0;
  }
  if (mode == "whoami") {
    say("argv0=" + args[0]);
#ifdef _WIN32
    say("image=" + utf8(own_image()));
#else
    say("image=" + own_image());
#endif
    return 0;
  }
  if (mode == "long") {
    say(std::string(20000, 'x'));
    say("long done");
    return 0;
  }
  if (mode == "handles") {
    report_handles();
    return 0;
  }
  if (mode == "library") {
    std::string name = "missing";
#ifdef _WIN32
    if (const HMODULE library = LoadLibraryW(L"sample_library.dll")) {
      using NameFunction = const char* (*)();
      const auto function = reinterpret_cast<NameFunction>(
          reinterpret_cast<void*>(GetProcAddress(library, "sample_library_name")));
      if (function != nullptr) name = function();
    }
#endif
    say("library=" + name);
    return 0;
  }
#ifdef _WIN32
  say("pid=" + std::to_string(GetCurrentProcessId()));
#else
  say("pid=" + std::to_string(getpid()));
#endif
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

#ifdef _WIN32
// wmain: the arguments arrive as UTF-16, so text outside the ANSI code page survives.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
