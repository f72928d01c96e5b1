// Objects whose threads must end when the process ends, before any static
// object goes: work still in flight then must not meet a table that the end
// of the process has already destroyed. The handler that stops them is
// registered with the first object, so that it runs before the destructors
// of the statics that were built before.
#pragma once

namespace plat {

// At the end of the process stop(key) is called for every key registered
// and not withdrawn, the newest first. A key is registered once at a time.
void StopAtExit(void* key, void (*stop)(void*));
// Withdraws the key (nothing when it is not registered); waits while the
// end-of-process stops run.
void NoStopAtExit(void* key);

}  // namespace plat
