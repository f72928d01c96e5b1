/*
 * Loads a filter module with dlopen, resolves its exports once in Load, and creates its classes
 * through the class factory that DllGetClassObject returns. The destructor consults
 * DllCanUnloadNow before dlclose.
 */
#include "support/graph/module.h"

#include <dlfcn.h>

namespace graph {

std::unique_ptr<FilterModule> FilterModule::Load(const std::string& path, std::string* error) {
  std::unique_ptr<FilterModule> m(new FilterModule());
  // RTLD_NOW resolves every symbol at load, so an unresolved import fails here instead of
  // mid-test; RTLD_LOCAL keeps its symbols out of later lookups.
  m->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle_) {
    if (error) *error = dlerror();
    return nullptr;
  }
  m->path_ = path;
  m->getClassObject_ = reinterpret_cast<GetClassObjectFn>(dlsym(m->handle_, "DllGetClassObject"));
  m->canUnloadNow_ = reinterpret_cast<NoArgFn>(dlsym(m->handle_, "DllCanUnloadNow"));
  // The registration exports are optional; Register and Unregister check them for null.
  m->registerServer_ = reinterpret_cast<NoArgFn>(dlsym(m->handle_, "DllRegisterServer"));
  m->unregisterServer_ = reinterpret_cast<NoArgFn>(dlsym(m->handle_, "DllUnregisterServer"));
  if (!m->getClassObject_ || !m->canUnloadNow_) {
    if (error) *error = "module lacks DllGetClassObject or DllCanUnloadNow: " + path;
    return nullptr;  // the destructor unloads it (nothing was created)
  }
  return m;
}

FilterModule::~FilterModule() {
  if (!handle_) return;
  // canUnloadNow_ is null only after a failed Load, which then closes the handle unconditionally.
  if (!canUnloadNow_ || canUnloadNow_() == S_OK) dlclose(handle_);
}

HRESULT FilterModule::GetClassFactory(REFCLSID clsid, IClassFactory** factory) {
  if (!factory) return E_POINTER;
  return getClassObject_(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory));
}

HRESULT FilterModule::CreateFilter(REFCLSID clsid, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = GetClassFactory(clsid, &factory);
  if (FAILED(hr)) return hr;
  // Created without an outer unknown; the factory reference is dropped whether or not creation
  // succeeded.
  hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
  factory->Release();
  return hr;
}

HRESULT FilterModule::CanUnloadNow() { return canUnloadNow_(); }

HRESULT FilterModule::Register() { return registerServer_ ? registerServer_() : E_NOTIMPL; }

HRESULT FilterModule::Unregister() { return unregisterServer_ ? unregisterServer_() : E_NOTIMPL; }

}  // namespace graph
