#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/process.h"
#include "platform/process_command_line.h"
#include "platform/wide_win.h"

namespace orvani {
namespace {

HANDLE native(const UniqueHandle& handle) {
  return handle ? reinterpret_cast<HANDLE>(handle.get()) : nullptr;
}

UniqueHandle own(HANDLE handle) { return UniqueHandle(reinterpret_cast<std::intptr_t>(handle)); }

// An inheritable duplicate of one of our standard handles, or none when we have
// none (a service has no console: GetStdHandle yields NULL).
OsResult<UniqueHandle> inheritable_std_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return OsError{GetLastError()};
  }
  return own(copy);
}

struct AttributeListDeleter {
  void operator()(PPROC_THREAD_ATTRIBUTE_LIST list) const { DeleteProcThreadAttributeList(list); }
};

}  // namespace

OsResult<LaunchedProcess> launch_process(const ProcessLaunch& launch) {
  const auto written = build_command_line(launch.path, launch.argument);
  if (!written) return OsError{ERROR_INVALID_NAME};
  // The read end is not inheritable, so it can never reach a child.
  auto pipe = make_child_pipe(STDERR_PIPE_SIZE);
  if (const OsError* error = error_of(pipe)) return *error;
  PipeReader& reader = std::get<ChildPipe>(pipe).reader;
  UniqueHandle& writer = std::get<ChildPipe>(pipe).write_end;
  const HANDLE write_end = native(writer);

  auto input = inheritable_std_handle(STD_INPUT_HANDLE);
  if (const OsError* error = error_of(input)) return *error;
  auto output = inheritable_std_handle(STD_OUTPUT_HANDLE);
  if (const OsError* error = error_of(output)) return *error;
  const HANDLE std_in = native(std::get<UniqueHandle>(input));
  const HANDLE std_out = native(std::get<UniqueHandle>(output));

  // bInheritHandles = TRUE alone would hand the child every inheritable handle
  // of this process (a client socket, another launch's pipe). The handle list
  // limits inheritance to the three standard handles; it must hold neither NULL
  // nor the same handle twice.
  HANDLE inherited[3];
  std::size_t count = 0;
  for (const HANDLE handle : {std_in, std_out, write_end}) {
    if (handle != nullptr && std::find(inherited, inherited + count, handle) == inherited + count) {
      inherited[count++] = handle;
    }
  }
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto storage = std::make_unique<std::uintptr_t[]>(list_size / sizeof(std::uintptr_t) + 1);
  const auto raw_list = reinterpret_cast<PPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(raw_list, 1, 0, &list_size)) return OsError{GetLastError()};
  const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> list(raw_list);
  if (!UpdateProcThreadAttribute(raw_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    return OsError{GetLastError()};
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_in;
  startup.StartupInfo.hStdOutput = std_out;
  startup.StartupInfo.hStdError = write_end;
  startup.lpAttributeList = raw_list;

  // The program's tree. Without JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: closing
  // the job (the record dropped, the service ended) leaves its processes
  // running. No JOB_OBJECT_LIMIT_BREAKAWAY_OK: CREATE_BREAKAWAY_FROM_JOB is
  // refused to every descendant. A job the system will not make costs the
  // program nothing but the clean-up of its descendants, so it starts anyway.
  UniqueHandle job = own(CreateJobObjectW(nullptr, nullptr));

  const std::wstring application = to_wide(launch.application);
  // CreateProcessW may write into the command line.
  std::wstring command_line = to_wide(*written);
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job: a child it started first would not be.
  const BOOL created =
      CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
                     &startup.StartupInfo, &info);
  const DWORD error = created ? 0 : GetLastError();
  // Our copies of what the child inherited close here whatever happened: while
  // we held the write end, the reader would never see the end of the data.
  writer.reset();
  std::get<UniqueHandle>(input).reset();
  std::get<UniqueHandle>(output).reset();
  if (!created) return OsError{error};
  UniqueHandle process = own(info.hProcess);
  UniqueHandle thread = own(info.hThread);
  // Refused, for one, where this service runs in a job of its own that allows
  // no nested jobs (before Windows 8): the program then runs outside any job.
  if (job && !AssignProcessToJobObject(native(job), info.hProcess)) job.reset();
  if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    // It would never run: end it, as a launch that failed.
    const DWORD resume_error = GetLastError();
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
    return OsError{resume_error};
  }
  return LaunchedProcess{ChildProcess(std::move(process), std::move(thread), std::move(job), info.dwProcessId),
                         std::move(reader)};
}

void ChildProcess::terminate_and_wait() {
  const HANDLE process = native(process_);
  if (process == nullptr) return;
  // Ending the job ends the program and whatever of its tree still runs, also
  // when the program itself has already ended. Without a job, or if that
  // fails, the program alone: one that has already ended refuses with
  // ERROR_ACCESS_DENIED, and the wait then returns at once; any other failure
  // leaves nothing better to do than wait as well. Nobody asks for the exit
  // code, so it is not read.
  const HANDLE job = native(job_);
  if (job == nullptr || !TerminateJobObject(job, 1)) TerminateProcess(process, 1);
  WaitForSingleObject(process, INFINITE);
}

}  // namespace orvani
