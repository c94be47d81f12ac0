/*
 * Narrows the stored integer back to an int descriptor and closes it.
 */
#include <unistd.h>

#include "platform/unique_handle.h"

namespace orvani {

void UniqueHandle::close_native(std::intptr_t native) { ::close(static_cast<int>(native)); }

}  // namespace orvani
