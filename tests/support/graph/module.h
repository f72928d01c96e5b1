// A filter module loaded with dlopen, reached through its exports.
#pragma once

#include <memory>
#include <string>

#include "platform/dshow/interfaces.h"

namespace graph {

class FilterModule {
 public:
  // Null (and the reason in `error`) when the module cannot be loaded or
  // lacks DllGetClassObject or DllCanUnloadNow.
  static std::unique_ptr<FilterModule> Load(const std::string& path, std::string* error);
  // Unloads the module only when it says it can be unloaded; otherwise
  // leaves it loaded (its objects would point into unmapped code).
  ~FilterModule();
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;

  HRESULT GetClassFactory(REFCLSID clsid, IClassFactory** factory);
  // Creates the class through its factory and asks for IBaseFilter.
  HRESULT CreateFilter(REFCLSID clsid, IBaseFilter** filter);
  HRESULT CanUnloadNow();
  // DllRegisterServer / DllUnregisterServer; E_NOTIMPL when not exported.
  HRESULT Register();
  HRESULT Unregister();
  const std::string& Path() const { return path_; }

 private:
  FilterModule() = default;
  using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
  using NoArgFn = HRESULT (*)();
  void* handle_ = nullptr;
  std::string path_;
  GetClassObjectFn getClassObject_ = nullptr;
  NoArgFn canUnloadNow_ = nullptr;
  NoArgFn registerServer_ = nullptr;
  NoArgFn unregisterServer_ = nullptr;
};

}  // namespace graph
