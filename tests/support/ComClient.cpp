/*
 * Creates a COM object the way a script host does and calls its methods by name. Create walks a
 * chain (program id, then class identifier, then library path, then loaded library, then class
 * factory, then IDispatch object) and stops at the first step that fails. Call only works after a
 * successful Create; before that it returns E_POINTER. Release drops the object and factory while
 * leaving the library loaded, and the destructor unloads it only when the library's own
 * DllCanUnloadNow returns S_OK.
 */
#include "support/ComClient.h"

#include "platform/Registry.h"

namespace testsupport {

using namespace platform;

TComClient::~TComClient() {
  Release();
  // The object and factory are released first, so the library's answer reflects no references held
  // here.
  if (module_ != nullptr && CanUnloadNow() == S_OK) FreeLibrary(module_);
}

void TComClient::Release() {
  if (object_ != nullptr) object_->Release();
  if (factory_ != nullptr) factory_->Release();
  object_ = nullptr;
  factory_ = nullptr;
}

HRESULT TComClient::CanUnloadNow() const {
  auto canUnload = reinterpret_cast<TDllCanUnloadNow>(GetProcAddress(module_, "DllCanUnloadNow"));
  // E_FAIL stands for a library that exports no DllCanUnloadNow.
  return canUnload != nullptr ? canUnload() : E_FAIL;
}

bool TComClient::Create(const std::string& progId, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  TRegistry classes(TRegRoot::ClassesRoot);
  std::string clsidText;
  if (!classes.OpenKey("/" + progId + "/Clsid", false) || !classes.ReadString("", clsidText))
    return fail("no class identifier for " + progId);
  const auto clsid = ParseGuid(clsidText);
  if (!clsid) return fail("malformed class identifier " + clsidText);
  // The empty value name reads the key's default value, which holds the library path.
  if (!classes.OpenKey("/CLSID/" + clsidText + "/InprocServer32", false) ||
      !classes.ReadString("", libraryPath_))
    return fail("no library for " + clsidText);
  module_ = LoadLibrary(libraryPath_);
  if (module_ == nullptr) return fail("cannot load " + libraryPath_ + ": " + LastLibraryError());
  auto getClassObject = reinterpret_cast<TDllGetClassObject>(GetProcAddress(module_, "DllGetClassObject"));
  if (getClassObject == nullptr) return fail("no DllGetClassObject in " + libraryPath_);
  void* factory = nullptr;
  HRESULT hr = getClassObject(*clsid, IID_IClassFactory, &factory);
  if (!Succeeded(hr)) return fail("DllGetClassObject failed: " + std::to_string(hr));
  factory_ = static_cast<IClassFactory*>(factory);
  void* object = nullptr;
  hr = factory_->CreateInstance(nullptr, IID_IDispatch, &object);
  // A failure here leaves factory_ set, and Release or the destructor drops it.
  if (!Succeeded(hr)) return fail("CreateInstance failed: " + std::to_string(hr));
  object_ = static_cast<IDispatch*>(object);
  return true;
}

HRESULT TComClient::Call(const std::string& name, const std::vector<std::string>& args) {
  if (object_ == nullptr) return E_POINTER;
  std::string member = name;
  OLECHAR* names[] = {member.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object_->GetIDsOfNames(IID_NULL, names, 1, 0x0409, &id);
  if (!Succeeded(hr)) return hr;
  // Invoke takes the arguments last first.
  std::vector<VARIANT> vars(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The arguments go in reverse order: {"a","b","c"} lands as vars[0]="c", vars[1]="b",
    // vars[2]="a".
    VARIANT& v = vars[args.size() - 1 - i];
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(args[i]);
  }
  DISPPARAMS params;
  params.rgvarg = vars.data();
  params.cArgs = static_cast<uint32_t>(vars.size());
  VARIANT result;
  VariantInit(&result);
  uint32_t argError = 0;
  hr = object_->Invoke(id, IID_NULL, 0x0409, DISPATCH_METHOD, &params, &result, nullptr, &argError);
  VariantClear(&result);
  // This clearing frees the strings made by SysAllocString above. The result is discarded, so only
  // the HRESULT reaches the caller.
  for (VARIANT& v : vars) VariantClear(&v);
  return hr;
}

}  // namespace testsupport
