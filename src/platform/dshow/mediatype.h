// Media types: helpers over AM_MEDIA_TYPE and the owning wrapper CMediaType.
#pragma once

#include "platform/dshow/interfaces.h"

// Frees the format block and the held interface; the structure stays.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a type allocated with CreateMediaType (as enumerators hand out).
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// Deep copy; E_OUTOFMEMORY (and an empty format) when the block cannot be
// allocated.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);
// A task-memory copy of `source`, or null.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* major);
  CMediaType(const AM_MEDIA_TYPE& other);  // NOLINT: implicit like the structure it wraps
  CMediaType(const CMediaType& other);
  CMediaType& operator=(const AM_MEDIA_TYPE& other);
  CMediaType& operator=(const CMediaType& other);
  ~CMediaType();

  // Same major type, subtype, format type and format block.
  bool operator==(const CMediaType& other) const;
  bool operator!=(const CMediaType& other) const { return !(*this == other); }

  // Copies `other`; false when its format block could not be copied.
  bool Set(const AM_MEDIA_TYPE& other);
  bool IsValid() const { return majortype != GUID_NULL; }

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* major) { majortype = *major; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* sub) { subtype = *sub; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* format) { formattype = *format; }

  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }
  void SetSampleSize(ULONG size);  // a non-zero size means fixed-size samples
  void SetVariableSize();
  void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Replaces the format block with `length` zero bytes; null on failure.
  BYTE* AllocFormatBuffer(ULONG length);
  // Grows or shrinks the block, keeping its leading bytes; null on failure.
  BYTE* ReallocFormatBuffer(ULONG length);
  bool SetFormat(const BYTE* format, ULONG length);
  void ResetFormatBuffer();

  // A null major type, subtype or format type matches anything.
  bool IsPartiallySpecified() const;
  bool MatchesPartial(const CMediaType* partial) const;
  void InitMediaType();
};
