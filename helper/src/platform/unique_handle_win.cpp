/*
 * Turns the stored integer back into a HANDLE and closes it.
 */
#include <windows.h>

#include "platform/unique_handle.h"

namespace orvani {

void UniqueHandle::close_native(std::intptr_t native) { CloseHandle(reinterpret_cast<HANDLE>(native)); }

}  // namespace orvani
