/*
 * Manages AM_MEDIA_TYPE values whose format block is task memory and whose pUnk holds a reference.
 * CopyMediaType is the single deep-copy path, used by CreateMediaType and by CMediaType's
 * constructors, assignments and Set. FreeMediaType is the matching release behind DeleteMediaType
 * and the destructor. Each of CMediaType's format methods leaves cbFormat zero whenever pbFormat
 * is null.
 */
#include "platform/dshow/mediatype.h"

#include <cstring>

void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
  mt.pbFormat = nullptr;
  mt.cbFormat = 0;
  if (mt.pUnk) mt.pUnk->Release();
  mt.pUnk = nullptr;
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  FreeMediaType(*mt);
  CoTaskMemFree(mt);
}

// Overwrites target without freeing it, so target must be empty or already freed, as Set ensures.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
  if (!target || !source) return E_POINTER;
  // Without this early return, the shallow copy followed by clearing pbFormat would drop the very
  // block it is about to copy.
  if (target == source) return S_OK;
  *target = *source;
  target->pbFormat = nullptr;
  target->cbFormat = 0;
  if (source->cbFormat && source->pbFormat) {
    target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
    if (!target->pbFormat) {
      // pUnk is cleared because no reference was added for it.
      target->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
    target->cbFormat = source->cbFormat;
  }
  if (target->pUnk) target->pUnk->AddRef();
  return S_OK;
}

// A null source fails with E_POINTER, so the block is freed and null is returned.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source) {
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!mt) return nullptr;
  if (FAILED(CopyMediaType(mt, source))) {
    CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* major) {
  InitMediaType();
  majortype = *major;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& other) {
  InitMediaType();
  Set(other);
}

CMediaType::CMediaType(const CMediaType& other) : AM_MEDIA_TYPE() {
  InitMediaType();
  Set(other);
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& other) {
  Set(other);
  return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& other) {
  Set(other);
  return *this;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

void CMediaType::InitMediaType() {
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
  formattype = GUID_NULL;
  pUnk = nullptr;
  cbFormat = 0;
  pbFormat = nullptr;
}

// A failed copy leaves other's GUIDs and flags in place but no format block and no pUnk.
bool CMediaType::Set(const AM_MEDIA_TYPE& other) {
  if (&other == this) return true;
  FreeMediaType(*this);
  return SUCCEEDED(CopyMediaType(this, &other));
}

// Ignores the size flags, lSampleSize and pUnk.
bool CMediaType::operator==(const CMediaType& o) const {
  if (majortype != o.majortype || subtype != o.subtype || formattype != o.formattype ||
      cbFormat != o.cbFormat)
    return false;
  return cbFormat == 0 || std::memcmp(pbFormat, o.pbFormat, cbFormat) == 0;
}

void CMediaType::SetSampleSize(ULONG size) {
  if (size == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

void CMediaType::SetVariableSize() { bFixedSizeSamples = FALSE; }

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  ResetFormatBuffer();
  if (length == 0) return nullptr;
  pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!pbFormat) return nullptr;
  std::memset(pbFormat, 0, length);
  cbFormat = length;
  return pbFormat;
}

// The new block is allocated before the old one is freed, so a failure leaves the old block and
// cbFormat intact. Growing 18 bytes to 22 copies 18 and leaves the last 4 zero.
BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  std::memset(block, 0, length);
  if (pbFormat) std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
  if (pbFormat) CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return pbFormat;
}

bool CMediaType::SetFormat(const BYTE* format, ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return true;
  }
  if (!format || !AllocFormatBuffer(length)) return false;
  std::memcpy(pbFormat, format, length);
  return true;
}

void CMediaType::ResetFormatBuffer() {
  if (pbFormat) CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

bool CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

// GUID_NULL fields of p match anything. The format block is compared only when p names a format
// type, and its length must then match too.
bool CMediaType::MatchesPartial(const CMediaType* p) const {
  if (p->majortype != GUID_NULL && p->majortype != majortype) return false;
  if (p->subtype != GUID_NULL && p->subtype != subtype) return false;
  if (p->formattype != GUID_NULL) {
    if (p->formattype != formattype || p->cbFormat != cbFormat) return false;
    if (cbFormat && std::memcmp(pbFormat, p->pbFormat, cbFormat) != 0) return false;
  }
  return true;
}
