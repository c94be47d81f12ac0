#pragma once
// Giving freed heap memory back to the system.

namespace orvani {

// Returns the free pages of the C runtime's heap to the system, so that
// memory a burst of work took does not stay in the process's working set.
// Costs a walk over the heap's free blocks: call it after much was freed, not
// on every free. Any thread.
void release_free_memory();

}  // namespace orvani
