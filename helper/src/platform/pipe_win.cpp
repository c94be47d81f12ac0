#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/pipe.h"

namespace orvani {
namespace {

HANDLE native(const UniqueHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }
UniqueHandle own(HANDLE handle) { return UniqueHandle(reinterpret_cast<std::intptr_t>(handle)); }

// A name no other pipe of this machine has: the process id, a count of this
// process's pipes and the performance counter.
std::wstring unique_pipe_name() {
  static std::atomic<unsigned long long> count{0};
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  return L"\\\\.\\pipe\\orvani-helper-stderr-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++count) + L"-" + std::to_wstring(ticks.QuadPart);
}

}  // namespace

OsResult<ChildPipe> make_child_pipe(std::uint32_t size) {
  // CreatePipe's pipes allow no overlapped reads, and another thread can end
  // a synchronous ReadFile only with CancelSynchronousIo, which misses a read
  // not yet begun, or by closing the handle, which the system may meanwhile
  // have handed out again. A named pipe read overlapped lets the reader itself
  // wait for data and a wake-up at once. One instance, made first by us and opened by us at
  // once, so no other process can be the other end (one that connects in
  // between makes our open fail, and the launch with it); remote clients are
  // refused.
  const std::wstring name = unique_pipe_name();
  UniqueHandle read_end = own(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, size, 0, nullptr));
  if (!read_end) return OsError{GetLastError()};
  // The child's end is synchronous, as an anonymous pipe's would be.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueHandle write_end =
      own(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) return OsError{GetLastError()};
  UniqueHandle io_event = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io_event) return OsError{GetLastError()};
  UniqueHandle wake = own(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!wake) return OsError{GetLastError()};
  return ChildPipe{PipeReader(std::move(read_end), std::move(wake), std::move(io_event)), std::move(write_end)};
}

OsResult<PipeReader::Read> PipeReader::read(std::span<std::byte> into, std::optional<std::chrono::milliseconds> limit) {
  const HANDLE pipe = native(pipe_);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), MAXDWORD));
  OVERLAPPED overlapped{};
  overlapped.hEvent = native(io_event_);
  DWORD got = 0;
  // ERROR_BROKEN_PIPE: the child and everything that inherited the write end
  // from it have closed it.
  const auto finished = [&](BOOL done) -> OsResult<Read> {
    if (done) return Read{Outcome::Data, got};
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return Read{Outcome::End, 0};
    if (error == ERROR_OPERATION_ABORTED) return Read{Outcome::Interrupted, 0};
    return OsError{error};
  };
  if (ReadFile(pipe, into.data(), want, nullptr, &overlapped)) {
    return finished(GetOverlappedResult(pipe, &overlapped, &got, FALSE));
  }
  if (GetLastError() != ERROR_IO_PENDING) return finished(FALSE);
  DWORD timeout = INFINITE;
  if (limit) timeout = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(limit->count(), 0, INFINITE - 1));
  const HANDLE events[] = {overlapped.hEvent, native(wake_)};
  // The first signalled object wins: data that is there goes before a wake-up.
  if (WaitForMultipleObjects(2, events, FALSE, timeout) != WAIT_OBJECT_0) {
    // Woken, timed out, or the wait failed: the read must be over before
    // `overlapped` and `into` go. It may have completed meanwhile; then its
    // bytes count.
    CancelIoEx(pipe, &overlapped);
  }
  return finished(GetOverlappedResult(pipe, &overlapped, &got, TRUE));
}

void PipeReader::wake() const {
  if (wake_) SetEvent(native(wake_));
}

}  // namespace orvani
