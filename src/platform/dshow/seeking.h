// IMediaSeeking in media time (100-ns units) for the output pin of a filter
// that streams from a current position to a stop position at a rate, on a
// streaming thread of its own. The positions live here, under the filter's
// lock; the streaming thread reads them without it, so they change only
// inside a repositioning: downstream flushed and the streaming thread paused,
// then the change, then both flushes ended (the thread starts a new
// segment). A pin derives from this class and says how to flush and pause,
// and where its stream can resume after the current position moved.
#pragma once

#include <limits>

#include "platform/dshow/interfaces.h"
#include "platform/dshow/unknown.h"

// Position arithmetic saturates instead of overflowing.
inline LONGLONG AddMediaTime(LONGLONG a, LONGLONG b) {
  LONGLONG r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<LONGLONG>::min() : std::numeric_limits<LONGLONG>::max();
  return r;
}
inline LONGLONG SubMediaTime(LONGLONG a, LONGLONG b) {
  LONGLONG r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<LONGLONG>::min() : std::numeric_limits<LONGLONG>::max();
  return r;
}

class CMediaTimeSeeking : public IMediaSeeking {
 public:
  CMediaTimeSeeking(const CMediaTimeSeeking&) = delete;
  CMediaTimeSeeking& operator=(const CMediaTimeSeeking&) = delete;

  // IMediaSeeking (the pin answers for IUnknown).
  HRESULT GetCapabilities(DWORD* capabilities) override;
  HRESULT CheckCapabilities(DWORD* capabilities) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                            const GUID* sourceFormat) override;
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* preroll) override;

  // For the streaming thread (nothing changes them while it streams) and
  // for code that holds the filter's lock.
  LONGLONG CurrentPosition() const { return m_Current; }
  LONGLONG StopPosition() const { return m_Stop; }
  double PlaybackRate() const { return m_Rate; }

  // A newly connected stream of the given duration plays from its start to
  // its end. Called under the filter's lock, with no streaming thread.
  void ResetPositions(LONGLONG duration);

 protected:
  // `lock` is the filter's; `capabilities` are the AM_SEEKING_Can* flags.
  CMediaTimeSeeking(CCritSec* lock, DWORD capabilities)
      : m_pSeekLock(lock), m_SeekCapabilities(capabilities) {}
  ~CMediaTimeSeeking() = default;

  // Flushes downstream and pauses the streaming thread (under the lock).
  virtual void BeginReposition() = 0;
  // Ends both flushes; the streaming thread resumes with a new segment.
  virtual void EndReposition() = 0;
  // The current position was set anew (under the lock, the streaming thread
  // paused): moves *current to where the stream can resume and prepares the
  // stream to resume there. Left alone, playback resumes at *current.
  virtual void Reseek(LONGLONG* current) = 0;

 private:
  // Runs `change` between BeginReposition and EndReposition, under the lock.
  template <class Change>
  void Reposition(Change change);

  CCritSec* const m_pSeekLock;
  const DWORD m_SeekCapabilities;
  LONGLONG m_Current = 0;
  LONGLONG m_Duration = 0;
  LONGLONG m_Stop = 0;
  double m_Rate = 1.0;
};
