// Object basics of the media-graph classes: the re-entrant lock, the
// module's live-object count and the reference-counted CUnknown with
// delegating (aggregatable) and non-delegating IUnknown halves.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/com/com.h"

// Re-entrant lock: the thread that holds it may take it again.
class CCritSec {
 public:
  CCritSec() = default;
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* lock) : lock_(lock) { lock_->Lock(); }
  ~CAutoLock() { lock_->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* lock_;
};

// Every object of the module counts itself while it lives, so the module
// can tell whether it may be unloaded. The count is per module: each
// shared module links its own copy of these classes.
class CBaseObject {
 public:
  explicit CBaseObject(const char* name);
  virtual ~CBaseObject();
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  static LONG ObjectsActive();
  const char* Name() const { return name_; }

 private:
  const char* name_;
  static std::atomic<LONG> objects_;
};

// The identity half of an object: QueryInterface, AddRef and Release that
// always act on the object itself, even when it is aggregated.
struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  // `outer` is the controlling object when aggregated, else null; the
  // IUnknown members of the interfaces go to GetOwner().
  CUnknown(const char* name, IUnknown* outer);
  ~CUnknown() override = default;

  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;  // deletes the object at zero

  IUnknown* GetOwner() const { return owner_; }
  // The object's own (non-delegating) IUnknown, which an aggregating
  // owner holds.
  IUnknown* InnerUnknown() { return &inner_; }

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  // The non-delegating half seen through the IUnknown shape.
  struct Inner final : IUnknown {
    explicit Inner(CUnknown* o) : object(o) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
      return object->NonDelegatingQueryInterface(iid, out);
    }
    ULONG AddRef() override { return object->NonDelegatingAddRef(); }
    ULONG Release() override { return object->NonDelegatingRelease(); }
    CUnknown* object;
  };
  Inner inner_;
  IUnknown* owner_;
};

// Hands out `unknown` as the requested interface (adding a reference).
HRESULT GetInterface(IUnknown* unknown, void** object);

// The delegating IUnknown members of a class derived from CUnknown that
// implements COM interfaces.
#define DECLARE_IUNKNOWN                                                   \
  HRESULT QueryInterface(REFIID iid, void** object) override {            \
    return GetOwner()->QueryInterface(iid, object);                       \
  }                                                                        \
  ULONG AddRef() override { return GetOwner()->AddRef(); }                 \
  ULONG Release() override { return GetOwner()->Release(); }
