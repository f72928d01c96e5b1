// Events with the shape of the classic Windows calls. A named event is a
// word in a shared memory file, so any process that opens the same name sees
// the same state; waits sleep on the word (futex) instead of spinning.
//
// A named event lives as long as some handle to it is open, in any process:
// every handle holds a shared lock on the event's file, which the system
// drops when the handle is closed or its process ends, however it ends
// (a process killed with SIGKILL included). Creating an event whose file no
// handle holds starts a fresh, unset event; opening one fails.
#pragma once

#include <cstdint>
#include <string>

#include "platform/private_folder.h"

namespace plat {

struct EventObject;
using HANDLE = EventObject*;

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Creates the event, or opens it when one of the same name exists (then the
// initial state and reset kind stay as the creator set them). A null name
// makes an event private to the caller. Returns null on failure.
HANDLE CreateEventA(void* security, bool manualReset, bool initialState, const char* name);
// Opens an existing named event; null when there is none.
HANDLE OpenEventA(uint32_t access, bool inherit, const char* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);
// Waits until the event is signalled or `milliseconds` pass. A manual-reset
// event stays signalled; an auto-reset event is consumed by the waiter that
// sees it. A zero time-out only checks.
uint32_t WaitForSingleObject(HANDLE event, uint32_t milliseconds);
// Closes the handle; the last handle of a named event ends the event.
bool CloseHandle(HANDLE event);

// Directory of the named events' files (default: $XDG_RUNTIME_DIR/kest-events
// when XDG_RUNTIME_DIR is set, else /dev/shm/kest-events-<uid>). The choice
// holds for the whole process and, through the environment variable
// KEST_EVENT_ROOT, for the programs it starts; an empty string goes back to
// the default. The directory, default or named, is made with mode 0700 and
// used only when it is a real directory of this user that nobody else may
// use (private_folder.h); otherwise named events cannot be created or
// opened.
void EventSetStorageRoot(const std::string& dir);
std::string EventStorageRoot();
// Makes the directory when missing and checks it: refused (with a message
// naming it) when it stands there but is not this user's alone.
FolderCheck EventStorageCheck();

// For tests: called on the waiting thread whenever a wait is about to sleep
// on an unset event (null: nothing is called).
void EventSetSleepHook(void (*hook)());

}  // namespace plat
