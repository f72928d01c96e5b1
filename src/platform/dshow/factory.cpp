/*
 * Implements the module's class factory, its exported entry points and self-registration.
 * DllGetClassObject finds the template whose class ID matches. On the first such match it runs
 * every template's initialisation routine once, then returns a new factory holding one reference,
 * whose CreateInstance builds objects through that template. DllCanUnloadNow reports whether live
 * objects or server locks remain. AMovieDllRegisterServer2 writes or deletes, for each template, a
 * CLSID key holding the server path and, when the template has setup data, filter keys with merit,
 * pins and media types.
 */
#include "platform/dshow/factory.h"

#include <dlfcn.h>

#include <mutex>
#include <new>
#include <vector>

using plat::HKEY;
using plat::LSTATUS;

// ---- Class factory ----------------------------------------------------------

std::atomic<LONG> CClassFactory::locks_{0};

// Keeps a pointer to the template, which lives in the module's template table.
CClassFactory::CClassFactory(const CFactoryTemplate* tmpl)
    : CBaseObject("class factory"), template_(tmpl) {}

// The factory is not aggregated, so IUnknown gives the factory itself.
HRESULT CClassFactory::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() { return static_cast<ULONG>(ref_.fetch_add(1) + 1); }

// The last release deletes the factory.
ULONG CClassFactory::Release() {
  LONG left = ref_.fetch_sub(1) - 1;
  if (left == 0) {
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left > 0 ? left : 0);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // An outer object may ask only for IUnknown, because aggregation needs the inner non-delegating
  // unknown.
  if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  HRESULT hr = S_OK;
  CUnknown* obj = template_->CreateInstance(outer, &hr);
  // A null object returned with a success code counts as out of memory.
  if (!obj) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // An object built by a template that also reported failure is deleted here, before any reference
  // is taken.
  if (FAILED(hr)) {
    delete obj;
    return hr;
  }
  // Hold the object while asking for the interface, so that a refusal
  // frees it.
  obj->NonDelegatingAddRef();
  hr = obj->NonDelegatingQueryInterface(iid, object);
  obj->NonDelegatingRelease();
  return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
  if (lock) {
    locks_.fetch_add(1);
  } else if (locks_.fetch_sub(1) <= 0) {
    locks_.fetch_add(1);  // more unlocks than locks: stay at zero
  }
  return S_OK;
}

// locks_ is static, so the count covers every factory of the module.
LONG CClassFactory::ServerLocks() { return locks_.load(); }

// ---- Exports ----------------------------------------------------------------

namespace {

std::once_flag gInitOnce;
// Set only after every initialisation routine has run, so the unload pass runs only when they did.
bool gInitDone = false;

// Runs the templates' initialisation routines with FALSE when the module
// goes away, when they ran with TRUE.
struct ModuleUnload {
  ~ModuleUnload() {
    if (!gInitDone) return;
    for (int i = 0; i < g_cTemplates; ++i)
      if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
  }
} gModuleUnload;

// Runs through gInitOnce; it calls every template's routine, not only the one asked for.
void initTemplates() {
  for (int i = 0; i < g_cTemplates; ++i)
    if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
  gInitDone = true;
}

}  // namespace

KEST_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Only the factory's own interfaces are answered.
  if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < g_cTemplates; ++i) {
    if (!g_Templates[i].IsClassID(clsid)) continue;
    // Initialisation waits for a class ID this module serves, so a failed lookup runs nothing.
    std::call_once(gInitOnce, initTemplates);
    auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
    if (!factory) return E_OUTOFMEMORY;
    // The caller receives this single reference.
    factory->AddRef();
    *object = static_cast<IClassFactory*>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

KEST_COM_EXPORT HRESULT DllCanUnloadNow() {
  // S_FALSE while any object lives or any lock is held.
  return (CBaseObject::ObjectsActive() == 0 && CClassFactory::ServerLocks() == 0) ? S_OK
                                                                                  : S_FALSE;
}

// ---- Registration -----------------------------------------------------------

std::string ModulePath() {
  // dladdr on a function of this module names the shared object that contains it; an empty result
  // means it could not be found.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&AMovieDllRegisterServer2), &info) == 0 || !info.dli_fname)
    return std::string();
  return info.dli_fname;
}

namespace {

constexpr uint32_t kWriteAccess = plat::KEY_ALL_ACCESS;

// Creates (or opens) `path` under `parent`; null on failure.
HKEY createKey(HKEY parent, const std::string& path) {
  HKEY key = nullptr;
  // Any status other than success yields null, so callers test only for null.
  if (plat::RegCreateKeyExA(parent, path.c_str(), 0, "REG_SZ", plat::REG_OPTION_NON_VOLATILE,
                            kWriteAccess, nullptr, &key, nullptr) != plat::ERROR_SUCCESS)
    return nullptr;
  return key;
}

bool setDword(HKEY key, const char* name, DWORD value) {
  return plat::RegSetValueExA(key, name, 0, plat::REG_DWORD, &value, sizeof value) ==
         plat::ERROR_SUCCESS;
}

bool registerFilter(const AMOVIESETUP_FILTER& f, const std::string& clsid) {
  HKEY list = createKey(plat::HKEY_CLASSES_ROOT, "Filter\\" + clsid);
  if (!list) return false;
  // The filter's display name is the default value under its Filter key.
  bool ok = RegSetStringValue(list, "", NarrowFromWide(f.strName)) == plat::ERROR_SUCCESS;
  plat::RegCloseKey(list);

  HKEY cls = createKey(plat::HKEY_CLASSES_ROOT, "CLSID\\" + clsid);
  if (!cls) return false;
  // Each write runs before its result is combined with ok, so a failed name still leaves merit
  // attempted and ok false.
  ok = setDword(cls, "Merit", f.dwMerit) && ok;
  // Pins of an earlier registration may differ; start from none.
  RegDeleteTree(cls, "Pins");
  // Pins stop at the first failure, but all value writes for the current pin are attempted.
  for (UINT p = 0; p < f.nPins && ok; ++p) {
    const AMOVIESETUP_PIN& pin = f.lpPin[p];
    std::string pinName = NarrowFromWide(pin.strName);
    // A backslash would turn the name into a nested key path: "In\\Out" would create In and then
    // Out.
    if (pinName.empty() || pinName.find('\\') != std::string::npos) {
      ok = false;  // a pin name must be one key name
      break;
    }
    HKEY pk = createKey(cls, "Pins\\" + pinName);
    if (!pk) {
      ok = false;
      break;
    }
    // Direction is 1 for an output pin and 0 for an input pin.
    ok = setDword(pk, "Direction", pin.bOutput ? 1 : 0) && ok;
    ok = setDword(pk, "IsRendered", pin.bRendered ? 1 : 0) && ok;
    ok = setDword(pk, "AllowedZero", pin.bZero ? 1 : 0) && ok;
    ok = setDword(pk, "AllowedMany", pin.bMany ? 1 : 0) && ok;
    // A missing connecting filter is written as the text of GUID_NULL.
    ok = RegSetStringValue(pk, "ConnectsToFilter",
                           GuidToString(pin.clsConnectsToFilter ? *pin.clsConnectsToFilter
                                                                : GUID_NULL)) ==
             plat::ERROR_SUCCESS &&
         ok;
    ok = RegSetStringValue(pk, "ConnectsToPin", NarrowFromWide(pin.strConnectsToPin)) ==
             plat::ERROR_SUCCESS &&
         ok;
    for (UINT t = 0; t < pin.nMediaTypes && ok; ++t) {
      const AMOVIESETUP_MEDIATYPE& mt = pin.lpMediaType[t];
      std::string major = GuidToString(mt.clsMajorType ? *mt.clsMajorType : GUID_NULL);
      std::string minor = GuidToString(mt.clsMinorType ? *mt.clsMinorType : GUID_NULL);
      // Each media type is an empty key named Types\\{major}\\{minor}; a missing type is written
      // as the text of GUID_NULL.
      HKEY tk = createKey(pk, "Types\\" + major + "\\" + minor);
      if (!tk) ok = false;
      else plat::RegCloseKey(tk);
    }
    plat::RegCloseKey(pk);
  }
  plat::RegCloseKey(cls);
  return ok;
}

bool registerServer(const CFactoryTemplate& t, const std::string& clsid,
                    const std::string& path) {
  HKEY cls = createKey(plat::HKEY_CLASSES_ROOT, "CLSID\\" + clsid);
  if (!cls) return false;
  // The class name is the default value of its CLSID key, and InprocServer32 holds the module
  // path.
  bool ok = RegSetStringValue(cls, "", NarrowFromWide(t.m_Name)) == plat::ERROR_SUCCESS;
  HKEY server = createKey(cls, "InprocServer32");
  if (server) {
    ok = RegSetStringValue(server, "", path) == plat::ERROR_SUCCESS && ok;
    // Declares the class usable from either threading model.
    ok = RegSetStringValue(server, "ThreadingModel", "Both") == plat::ERROR_SUCCESS && ok;
    plat::RegCloseKey(server);
  } else {
    ok = false;
  }
  plat::RegCloseKey(cls);
  return ok;
}

}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL registering) {
  std::string path = ModulePath();
  // Unregistering needs no path, so only registering fails without one.
  if (registering && path.empty()) return E_FAIL;
  HRESULT result = S_OK;
  for (int i = 0; i < g_cTemplates; ++i) {
    const CFactoryTemplate& t = g_Templates[i];
    std::string clsid = GuidToString(*t.m_ClsID);
    if (registering) {
      bool ok = registerServer(t, clsid, path);
      // Filter setup is written only after the server keys succeed.
      if (ok && t.m_pAMovieSetup_Filter) ok = registerFilter(*t.m_pAMovieSetup_Filter, clsid);
      // Every template is still tried; the result only records that one failed.
      if (!ok && SUCCEEDED(result)) result = SELFREG_E_CLASS;
    } else {
      // Both trees are deleted even when the first deletion fails.
      LSTATUS a = RegDeleteTree(plat::HKEY_CLASSES_ROOT, ("Filter\\" + clsid).c_str());
      LSTATUS b = RegDeleteTree(plat::HKEY_CLASSES_ROOT, ("CLSID\\" + clsid).c_str());
      if ((a != plat::ERROR_SUCCESS || b != plat::ERROR_SUCCESS) && SUCCEEDED(result))
        result = SELFREG_E_CLASS;
    }
  }
  return result;
}
