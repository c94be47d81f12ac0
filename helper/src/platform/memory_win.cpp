#include <malloc.h>

#include "platform/memory.h"

namespace orvani {

// The C runtime's heap keeps freed blocks committed; _heapmin decommits what
// it can.
void release_free_memory() { _heapmin(); }

}  // namespace orvani
