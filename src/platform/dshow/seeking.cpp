/*
 * Implements media-time seeking over the fields in seeking.h. Getters read positions under the
 * filter's lock, while SetPositions and SetRate check every argument first and change state only
 * inside Reposition. Only media time is accepted, so the format calls and the conversion are
 * identities.
 */
#include "platform/dshow/seeking.h"

void CMediaTimeSeeking::ResetPositions(LONGLONG duration) {
  m_Current = 0;
  m_Duration = duration;
  m_Stop = duration;
}

template <class Change>
void CMediaTimeSeeking::Reposition(Change change) {
  // The lock stays held across both hooks and the change; CCritSec is re-entrant, so the hooks may
  // take it again.
  CAutoLock lock(m_pSeekLock);
  BeginReposition();
  change();
  EndReposition();
}

HRESULT CMediaTimeSeeking::GetCapabilities(DWORD* capabilities) {
  if (!capabilities) return E_POINTER;
  *capabilities = m_SeekCapabilities;
  return S_OK;
}

HRESULT CMediaTimeSeeking::CheckCapabilities(DWORD* capabilities) {
  if (!capabilities) return E_POINTER;
  // Any requested bit outside the supported set gives S_FALSE: with capabilities 0x3, a request of
  // 0x5 fails on bit 0x4.
  return (*capabilities & ~m_SeekCapabilities) ? S_FALSE : S_OK;
}

HRESULT CMediaTimeSeeking::IsFormatSupported(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CMediaTimeSeeking::QueryPreferredFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT CMediaTimeSeeking::GetTimeFormat(GUID* format) { return QueryPreferredFormat(format); }

HRESULT CMediaTimeSeeking::IsUsingTimeFormat(const GUID* format) { return IsFormatSupported(format); }

HRESULT CMediaTimeSeeking::SetTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  // Unlike IsFormatSupported, which answers S_FALSE, asking for any other format is an error.
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

HRESULT CMediaTimeSeeking::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  CAutoLock lock(m_pSeekLock);
  *duration = m_Duration;
  return S_OK;
}

HRESULT CMediaTimeSeeking::GetStopPosition(LONGLONG* stop) {
  if (!stop) return E_POINTER;
  CAutoLock lock(m_pSeekLock);
  *stop = m_Stop;
  return S_OK;
}

// The position reached is the streaming thread's alone; the graph asks the
// renderer for it.
HRESULT CMediaTimeSeeking::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }

HRESULT CMediaTimeSeeking::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                             const GUID* sourceFormat) {
  if (!target) return E_POINTER;
  // A null format pointer is taken as media time.
  if ((targetFormat && *targetFormat != TIME_FORMAT_MEDIA_TIME) ||
      (sourceFormat && *sourceFormat != TIME_FORMAT_MEDIA_TIME))
    return E_INVALIDARG;
  *target = source;
  return S_OK;
}

HRESULT CMediaTimeSeeking::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  // All checks come before Reposition, so a rejected call flushes nothing and leaves the positions
  // unchanged.
  if (stopFlags) {
    if (!stop) return E_POINTER;
    if (stopFlags & ~AM_SEEKING_PositioningBitsMask) return E_INVALIDARG;
  }
  // Bits outside the positioning mask are ignored when choosing the kind of move.
  const DWORD cur = currentFlags & AM_SEEKING_PositioningBitsMask;
  if (currentFlags) {
    if (!current) return E_POINTER;
    // Incremental positioning is rejected for the current position, so from here on a nonzero
    // currentFlags means absolute or relative.
    if (cur != AM_SEEKING_AbsolutePositioning && cur != AM_SEEKING_RelativePositioning) return E_INVALIDARG;
  }
  // With no flags at all there is no flush.
  if (!currentFlags && !stopFlags) return S_OK;
  Reposition([&] {
    if (cur == AM_SEEKING_AbsolutePositioning) m_Current = *current;
    // A relative move adds to the old position, so 5000000 plus 2000000 gives 7000000, saturating
    // instead of overflowing.
    if (cur == AM_SEEKING_RelativePositioning) m_Current = AddMediaTime(m_Current, *current);
    const DWORD st = stopFlags & AM_SEEKING_PositioningBitsMask;
    if (st == AM_SEEKING_AbsolutePositioning) m_Stop = *stop;
    // Current is updated first, so an incremental stop counts from the new current: current
    // 7000000 with *stop 1000000 gives 8000000.
    if (st == AM_SEEKING_IncrementalPositioning) m_Stop = AddMediaTime(m_Current, *stop);
    if (st == AM_SEEKING_RelativePositioning) m_Stop = AddMediaTime(m_Stop, *stop);
    // Reseek runs only when the current position was set and may move m_Current; a change of stop
    // alone keeps the current position.
    if (currentFlags) Reseek(&m_Current);
  });
  return S_OK;
}

HRESULT CMediaTimeSeeking::GetPositions(LONGLONG* current, LONGLONG* stop) {
  // Either output may be null.
  CAutoLock lock(m_pSeekLock);
  if (current) *current = m_Current;
  if (stop) *stop = m_Stop;
  return S_OK;
}

HRESULT CMediaTimeSeeking::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  CAutoLock lock(m_pSeekLock);
  // The whole stream, from 0 to its duration, is reported as seekable.
  if (earliest) *earliest = 0;
  if (latest) *latest = m_Duration;
  return S_OK;
}

HRESULT CMediaTimeSeeking::SetRate(double rate) {
  // Only a forward rate describes the segment (NaN is no rate either).
  if (!(rate > 0.0)) return E_INVALIDARG;
  // A rate change also flushes and restarts the segment.
  Reposition([&] { m_Rate = rate; });
  return S_OK;
}

HRESULT CMediaTimeSeeking::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  CAutoLock lock(m_pSeekLock);
  *rate = m_Rate;
  return S_OK;
}

HRESULT CMediaTimeSeeking::GetPreroll(LONGLONG* preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}
