// proc_stats: prints handle, thread and memory figures of running processes,
// one line per process:
//   pid=<n> handles=<n> listed_handles=<n> table_handles=<n> threads=<n>
//   working_set=<bytes> private=<bytes> virtual=<bytes> image=<full path>
// handles is GetProcessHandleCount; listed_handles the count in the system's
// process list; table_handles the entries of the system handle table owned by
// the process. Wine 8 answers GetProcessHandleCount with 0 for every process,
// so the other two are what counts there. private (PrivateUsage) is 0 under
// Wine as well; virtual is the process's address space in use.
// Usage: proc_stats <pid>...  or  proc_stats --name <image name>
// Exit status 0 when every named process was measured, 1 otherwise, 2 on bad usage.
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstdint>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr NTSTATUS INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004L);

// Owns one kernel handle; NULL means "none".
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// One NtQuerySystemInformation answer, in a buffer that grows until it fits.
std::vector<std::uint64_t> query_system(SYSTEM_INFORMATION_CLASS kind) {
  std::vector<std::uint64_t> buffer(1 << 14);
  for (int attempt = 0; attempt < 16; ++attempt) {
    ULONG needed = 0;
    const auto bytes = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
    const NTSTATUS status = NtQuerySystemInformation(kind, buffer.data(), bytes, &needed);
    if (status == INFO_LENGTH_MISMATCH) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed / sizeof(std::uint64_t) + 1024));
      continue;
    }
    if (status < 0) buffer.clear();
    return buffer;
  }
  return {};
}

struct Listed {
  std::wstring name;
  ULONG handles = 0;
  ULONG threads = 0;
  SIZE_T virtual_size = 0;
};

std::map<DWORD, Listed> process_list() {
  std::map<DWORD, Listed> found;
  const std::vector<std::uint64_t> buffer = query_system(SystemProcessInformation);
  if (buffer.empty()) return found;
  const auto* base = reinterpret_cast<const std::uint8_t*>(buffer.data());
  for (std::size_t offset = 0;;) {
    const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(base + offset);
    Listed listed;
    if (entry->ImageName.Buffer != nullptr) {
      listed.name.assign(entry->ImageName.Buffer, entry->ImageName.Length / sizeof(wchar_t));
    }
    listed.handles = entry->HandleCount;
    listed.threads = entry->NumberOfThreads;
    listed.virtual_size = entry->VirtualMemoryCounters.VirtualSize;
    found[static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(entry->UniqueProcessId))] = listed;
    if (entry->NextEntryOffset == 0) break;
    offset += entry->NextEntryOffset;
  }
  return found;
}

std::map<DWORD, ULONG> handle_table_counts() {
  std::map<DWORD, ULONG> counts;
  const std::vector<std::uint64_t> buffer = query_system(static_cast<SYSTEM_INFORMATION_CLASS>(16));
  if (buffer.empty()) return counts;
  const auto* table = reinterpret_cast<const SYSTEM_HANDLE_INFORMATION*>(buffer.data());
  for (ULONG i = 0; i < table->Count; ++i) ++counts[table->Handle[i].OwnerPid];
  return counts;
}

bool report(DWORD pid, const std::map<DWORD, Listed>& list, const std::map<DWORD, ULONG>& table) {
  Handle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (process.get() == nullptr) {
    std::fprintf(stderr, "pid=%lu: OpenProcess failed (os error %lu)\n", pid, GetLastError());
    return false;
  }
  DWORD handles = 0;
  if (!GetProcessHandleCount(process.get(), &handles)) {
    std::fprintf(stderr, "pid=%lu: GetProcessHandleCount failed (os error %lu)\n", pid, GetLastError());
    return false;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (!GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
    std::fprintf(stderr, "pid=%lu: GetProcessMemoryInfo failed (os error %lu)\n", pid, GetLastError());
    return false;
  }
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  image.resize(QueryFullProcessImageNameW(process.get(), 0, image.data(), &length) ? length : 0);
  const auto listed = list.find(pid);
  const auto owned = table.find(pid);
  std::printf("pid=%lu handles=%lu listed_handles=%lu table_handles=%lu threads=%lu working_set=%llu private=%llu "
              "virtual=%llu image=%ls\n",
              pid, handles, listed == list.end() ? 0UL : listed->second.handles,
              owned == table.end() ? 0UL : owned->second, listed == list.end() ? 0UL : listed->second.threads,
              static_cast<unsigned long long>(memory.WorkingSetSize),
              static_cast<unsigned long long>(memory.PrivateUsage),
              static_cast<unsigned long long>(listed == list.end() ? 0 : listed->second.virtual_size),
              image.c_str());
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::map<DWORD, Listed> list = process_list();
  std::vector<DWORD> pids;
  if (argc == 3 && std::wcscmp(argv[1], L"--name") == 0) {
    for (const auto& [pid, listed] : list) {
      if (_wcsicmp(listed.name.c_str(), argv[2]) == 0) pids.push_back(pid);
    }
    if (pids.empty()) {
      std::fprintf(stderr, "no process named %ls\n", argv[2]);
      return 1;
    }
  } else if (argc >= 2) {
    for (int i = 1; i < argc; ++i) {
      wchar_t* end = nullptr;
      const unsigned long pid = std::wcstoul(argv[i], &end, 10);
      if (end == argv[i] || *end != L'\0') {
        std::fprintf(stderr, "not a process id: %ls\n", argv[i]);
        return 2;
      }
      pids.push_back(static_cast<DWORD>(pid));
    }
  } else {
    std::fprintf(stderr, "usage: proc_stats <pid>... | proc_stats --name <image name>\n");
    return 2;
  }
  const std::map<DWORD, ULONG> table = handle_table_counts();
  bool all = true;
  for (const DWORD pid : pids) all = report(pid, list, table) && all;
  std::fflush(stdout);
  return all ? 0 : 1;
}
