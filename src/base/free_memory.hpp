// Giving freed heap memory back to the system.
#pragma once

namespace vintrel {

// Returns the pages of the heap that are free back to the system. The C
// library keeps freed memory for reuse, and after many runs at once (each
// with its buffers, messages and coroutine frames) the freed pieces lie
// scattered between live ones, so the heap's top never becomes free and the
// process keeps its peak size for good. Called when the last running program
// has ended. Does nothing where the C library offers no such call.
void return_free_memory();

}  // namespace vintrel
