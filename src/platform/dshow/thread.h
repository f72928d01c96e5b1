// A worker thread driven by commands: the caller stores a command word,
// sets the manual-reset command event and waits for the auto-reset reply
// event; the worker takes the command, stores its reply, resets the command
// event and sets the reply event.
#pragma once

#include <pthread.h>

#include "platform/dshow/unknown.h"
#include "platform/event.h"

class CAMThread {
 public:
  CAMThread();
  // Waits for the thread (Close) and closes the events. A derived class
  // must end its thread in its own destructor: ThreadProc is its member.
  virtual ~CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  // Starts ThreadProc on a new thread; false when the thread already
  // exists, the events are missing, or the thread cannot be started.
  bool Create();
  // Sends `command` and waits, without limit, for the worker's reply; E_FAIL
  // when there is no thread.
  DWORD CallWorker(DWORD command);
  // Waits for the thread to end and forgets it.
  void Close();
  bool ThreadExists();

  // Worker side: wait for the next command.
  DWORD GetRequest();
  // Worker side: true (and the command) when one is waiting, without waiting.
  bool CheckRequest(DWORD* command);
  // Worker side: answer the command being handled.
  void Reply(DWORD result);

  // The events, for callers that wait on them themselves.
  plat::HANDLE GetRequestHandle() const { return m_EventSend; }
  DWORD GetRequestParam() const { return m_dwParam; }

 protected:
  virtual DWORD ThreadProc() = 0;

  plat::HANDLE m_EventSend;      // manual reset: a command is waiting
  plat::HANDLE m_EventComplete;  // auto reset: the worker has replied
  DWORD m_dwParam = 0;
  DWORD m_dwReturnVal = 0;
  CCritSec m_AccessLock;  // one sender at a time
  CCritSec m_WorkerLock;  // for the worker's own use

 private:
  static void* InitialThreadProc(void* self);
  pthread_t thread_{};
  bool threadExists_ = false;
};
