// The four entry points a host looks up by name after loading the library.
// Nothing may leave them as an exception: the host is not C++.
#include "catcher/Catcher.h"

using platform::CLSID;
using platform::HRESULT;
using platform::IID;

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid,
                                                                 void** object) {
  try {
    return catcher::GetClassObject(clsid, iid, object);
  } catch (...) {
    return platform::E_UNEXPECTED;
  }
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return catcher::CanUnloadNow();
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  try {
    return catcher::RegisterServer();
  } catch (...) {
    return platform::E_FAIL;
  }
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  try {
    return catcher::UnregisterServer();
  } catch (...) {
    return platform::E_FAIL;
  }
}

}  // extern "C"
