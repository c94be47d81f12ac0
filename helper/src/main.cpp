// Process entry of helper.exe: hands the main thread to the service manager's
// control dispatcher. Started any other way it prints one "Error: " line and
// exits with 1.

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/fatal.h"
#include "platform/system_error.h"
#include "platform/wide_win.h"
#include "service/service_main.h"

int main() {
  int result = 0;
  {
    std::wstring name = orvani::to_wide(orvani::service::SERVICE_NAME);
    SERVICE_TABLE_ENTRYW table[] = {
        {name.data(), orvani::service::service_entry},
        {nullptr, nullptr},
    };
    if (!StartServiceCtrlDispatcherW(table)) {
      const DWORD code = GetLastError();
      const std::string line = "Error: cannot connect to the service control manager: " +
                               orvani::system_error_text(code) + "\n";
      std::fputs(line.c_str(), stderr);
      result = 1;
    } else if (orvani::service::fatal_stop_reported()) {
      // The dispatcher returns once the service reported SERVICE_STOPPED. After
      // a fatal error the failing thread ends the process itself, with its
      // own exit status; returning from main now would race it with exit
      // code 0 and run static destructors under threads still at work.
      for (int waited = 0; waited < 30; ++waited) Sleep(1000);
      result = orvani::FATAL_EXIT_CODE;
    }
  }
  return result;
}
