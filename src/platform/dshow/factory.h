// In-process server support: the factory templates a module lists, the
// class factory they yield, the exports DllGetClassObject and
// DllCanUnloadNow, and registration of the module's classes and filters
// from their setup data.
//
// A module defines `CFactoryTemplate g_Templates[]` and `int g_cTemplates`
// and links kest_dshow; the exports come from this layer. Its own
// DllRegisterServer/DllUnregisterServer call AMovieDllRegisterServer2.
#pragma once

#include <string>

#include "platform/dshow/interfaces.h"
#include "platform/dshow/unknown.h"
#include "platform/dshow/regutil.h"
#include "platform/registry.h"

#define KEST_COM_EXPORT extern "C" __attribute__((visibility("default")))

// Filter merits.
constexpr DWORD MERIT_PREFERRED = 0x00800000;
constexpr DWORD MERIT_NORMAL = 0x00600000;
constexpr DWORD MERIT_UNLIKELY = 0x00400000;
constexpr DWORD MERIT_DO_NOT_USE = 0x00200000;

struct AMOVIESETUP_MEDIATYPE {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};

struct AMOVIESETUP_PIN {
  const WCHAR* strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;  // null or GUID_NULL: any filter
  const WCHAR* strConnectsToPin;     // null: any pin
  UINT nMediaTypes;
  const AMOVIESETUP_MEDIATYPE* lpMediaType;
};

struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};

using LPFNNewCOMObject = CUnknown* (*)(IUnknown* outer, HRESULT* hr);
using LPFNInitRoutine = void (*)(BOOL loading, const CLSID* clsid);

class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;  // called with TRUE before the first object, may be null
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;  // null: a COM class, not a filter

  bool IsClassID(REFCLSID clsid) const { return *m_ClsID == clsid; }
  CUnknown* CreateInstance(IUnknown* outer, HRESULT* hr) const { return m_lpfnNew(outer, hr); }
};

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

class CClassFactory final : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate* tmpl);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // Aggregation is allowed only with IID_IUnknown (CLASS_E_NOAGGREGATION).
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT LockServer(BOOL lock) override;

  static LONG ServerLocks();

 private:
  std::atomic<LONG> ref_{0};
  const CFactoryTemplate* template_;
  static std::atomic<LONG> locks_;
};

// Registers (TRUE) or removes (FALSE) every class of g_Templates: the
// server key HKEY_CLASSES_ROOT "CLSID\{clsid}" with the class name,
// "InprocServer32" = this module's path and "ThreadingModel" = "Both"; and
// for each template with setup data the filter: HKEY_CLASSES_ROOT
// "Filter\{clsid}" with its name, and under "CLSID\{clsid}" the value
// "Merit" (DWORD) and "Pins\<name>" keys holding "Direction" (0 input,
// 1 output), "IsRendered", "AllowedZero", "AllowedMany" (DWORD 0/1),
// "ConnectsToFilter", "ConnectsToPin" and a key "Types\{major}\{subtype}"
// per media type.
HRESULT AMovieDllRegisterServer2(BOOL registering);

// The file path of the module that holds this layer's code.
std::string ModulePath();

KEST_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
KEST_COM_EXPORT HRESULT DllCanUnloadNow();
