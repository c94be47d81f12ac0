// The control handler's replies. The stop control ends the process and is
// covered end to end under the service manager (helper/tests/e2e); so is the
// fact that Wine's service manager does not pass a handler's reply back to
// ControlService, which is why the replies are checked here.
#include "service/service_main.h"

#include <gtest/gtest.h>

namespace orvani::service {
namespace {

TEST(HandleControl, AnswersInterrogateAndRefusesEveryOtherControlButStop) {
  struct Row {
    DWORD control;
    DWORD reply;
  };
  const Row rows[] = {
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDADD, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDDISABLE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_DEVICEEVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_POWEREVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_TIMECHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_TRIGGEREVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {128, ERROR_CALL_NOT_IMPLEMENTED},
      {255, ERROR_CALL_NOT_IMPLEMENTED},
      {0, ERROR_CALL_NOT_IMPLEMENTED},
      {17, ERROR_CALL_NOT_IMPLEMENTED},
      {0xFFFFFFFF, ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(handle_control(row.control, 0, nullptr, nullptr), row.reply) << "control " << row.control;
  }
}

}  // namespace
}  // namespace orvani::service
