/*
 * Counts live objects in one atomic shared by every CBaseObject, and gives CUnknown its reference
 * count. The count starts at zero, so the creator's first AddRef makes it one, and reaching zero
 * again deletes the object.
 */
#include "platform/dshow/unknown.h"

std::atomic<LONG> CBaseObject::objects_{0};

CBaseObject::CBaseObject(const char* name) : name_(name) { objects_.fetch_add(1); }

CBaseObject::~CBaseObject() { objects_.fetch_sub(1); }

LONG CBaseObject::ObjectsActive() { return objects_.load(); }

CUnknown::CUnknown(const char* name, IUnknown* outer)
    : CBaseObject(name), inner_(this), owner_(outer ? outer : &inner_) {}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  // Only IUnknown is answered here; any other interface clears *object.
  if (iid == IID_IUnknown) return GetInterface(&inner_, object);
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

ULONG CUnknown::NonDelegatingRelease() {
  LONG left = m_cRef.fetch_sub(1) - 1;
  if (left == 0) {
    // Guard against a release from inside the destructor deleting twice.
    m_cRef.store(1);
    delete this;
    return 0;
  }
  // A count that went below zero is reported as 0.
  return static_cast<ULONG>(left > 0 ? left : 0);
}

HRESULT GetInterface(IUnknown* unknown, void** object) {
  if (!object) return E_POINTER;
  *object = unknown;
  unknown->AddRef();
  return S_OK;
}
