/*
 * Implements the command handshake of thread.h on a pthread. Create starts the thread once,
 * CallWorker lets one sender at a time post a command and block for the reply, and Close joins the
 * thread.
 */
#include "platform/dshow/thread.h"

CAMThread::CAMThread()
    : m_EventSend(plat::CreateEventA(nullptr, true, false, nullptr)),
      m_EventComplete(plat::CreateEventA(nullptr, false, false, nullptr)) {}

CAMThread::~CAMThread() {
  // Joining first keeps the events open for as long as the thread runs.
  Close();
  if (m_EventSend) plat::CloseHandle(m_EventSend);
  if (m_EventComplete) plat::CloseHandle(m_EventComplete);
}

void* CAMThread::InitialThreadProc(void* self) {
  static_cast<CAMThread*>(self)->ThreadProc();
  return nullptr;
}

bool CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  // An event that failed to be created blocks the start.
  if (threadExists_ || !m_EventSend || !m_EventComplete) return false;
  if (pthread_create(&thread_, nullptr, &CAMThread::InitialThreadProc, this) != 0) return false;
  threadExists_ = true;
  return true;
}

DWORD CAMThread::CallWorker(DWORD command) {
  CAutoLock lock(&m_AccessLock);
  if (!threadExists_) return static_cast<DWORD>(E_FAIL);
  m_dwParam = command;
  plat::SetEvent(m_EventSend);
  // m_AccessLock stays held during the wait, so a second sender blocks until this reply arrives.
  plat::WaitForSingleObject(m_EventComplete, plat::INFINITE);
  return m_dwReturnVal;
}

void CAMThread::Close() {
  CAutoLock lock(&m_AccessLock);
  if (!threadExists_) return;
  pthread_join(thread_, nullptr);
  threadExists_ = false;
}

bool CAMThread::ThreadExists() {
  CAutoLock lock(&m_AccessLock);
  return threadExists_;
}

DWORD CAMThread::GetRequest() {
  plat::WaitForSingleObject(m_EventSend, plat::INFINITE);
  // The command event is not reset here; it stays set until Reply, so a second GetRequest returns
  // the same command.
  return m_dwParam;
}

bool CAMThread::CheckRequest(DWORD* command) {
  if (plat::WaitForSingleObject(m_EventSend, 0) != plat::WAIT_OBJECT_0) return false;
  if (command) *command = m_dwParam;
  return true;
}

void CAMThread::Reply(DWORD result) {
  // The result is stored before the reply event is set, so the woken sender reads it.
  m_dwReturnVal = result;
  // Reset before replying: the sender may send the next command at once.
  plat::ResetEvent(m_EventSend);
  plat::SetEvent(m_EventComplete);
}
