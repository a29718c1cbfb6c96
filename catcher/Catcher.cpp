#include "catcher/Catcher.h"

#include <atomic>
#include <cctype>
#include <exception>
#include <new>
#include <string>

#include "catcher/JXCatcherLib.h"

namespace catcher {

namespace {

using namespace platform;

// Objects alive and references to the factory that clients hold, and the
// LockServer(TRUE) calls not yet undone: the library stays while either is
// above zero.
std::atomic<long> liveUses{0};
std::atomic<long> serverLocks{0};

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// An argument that names a string: the string itself, a reference to one, or
// an object whose value is a string. Script engines pass the last when a
// script hands over an object such as the page entry's document.location; its
// value is its address, as an automation call would convert it.
bool StringArgument(const VARIANT& arg, std::string& text, int depth = 0) {
  if (arg.vt == VT_BSTR) {
    text = BstrToString(arg.bstrVal);
    return true;
  }
  if (arg.vt == (VT_BSTR | VT_BYREF) && arg.pbstrVal != nullptr) {
    text = BstrToString(*arg.pbstrVal);
    return true;
  }
  if (arg.vt == (VT_VARIANT | VT_BYREF) && arg.pvarVal != nullptr &&
      arg.pvarVal->vt != (VT_VARIANT | VT_BYREF))
    return StringArgument(*arg.pvarVal, text, depth);
  // An object's value may itself be an object; a few steps are plenty and
  // stop one that answers with itself.
  if (arg.vt == VT_DISPATCH && arg.pdispVal != nullptr && depth < 4) {
    DISPPARAMS none;
    VARIANT value;
    VariantInit(&value);
    const HRESULT hr = arg.pdispVal->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value,
                                            nullptr, nullptr);
    const bool ok = hr == S_OK && StringArgument(value, text, depth + 1);
    VariantClear(&value);
    return ok;
  }
  return false;
}

// The automation object: no state of its own, one method.
class TJXIeCatcher final : public IJXIeCatcher {
 public:
  TJXIeCatcher() { ++liveUses; }
  TJXIeCatcher(const TJXIeCatcher&) = delete;
  TJXIeCatcher& operator=(const TJXIeCatcher&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IJXIeCatcher) {
      *object = static_cast<IJXIeCatcher*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // Callers bind by name or by the dispatch id; there is no type information
  // object to hand out.
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT GetIDsOfNames(const IID& iid, OLECHAR** names, uint32_t count, uint32_t, DISPID* ids) override {
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    // The first name is the member, the rest would be its named arguments,
    // which AddUrl does not take.
    for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (names[0] == nullptr || !SameNameIgnoringCase(names[0], kAddUrlName)) return DISP_E_UNKNOWNNAME;
    ids[0] = kDispIdAddUrl;
    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID member, const IID& iid, uint32_t, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, uint32_t* argError) override {
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (member != kDispIdAddUrl || (flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr) return E_POINTER;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    if (params->rgvarg == nullptr) return E_POINTER;
    // Arguments come last first: [1] is Url, [0] is Referer.
    std::string url;
    std::string referer;
    try {
      for (uint32_t at : {1u, 0u}) {
        if (!StringArgument(params->rgvarg[at], at == 1 ? url : referer)) {
          if (argError != nullptr) *argError = at;
          return DISP_E_TYPEMISMATCH;
        }
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    if (result != nullptr) VariantInit(result);
    return HandOverAddress(url);
  }

  HRESULT AddUrl(BSTR url, BSTR) override {
    try {
      return HandOverAddress(BstrToString(url));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  static HRESULT HandOverAddress(const std::string& url) {
    try {
      HandOver(url);
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }
  ~TJXIeCatcher() { --liveUses; }
  std::atomic<uint32_t> refs_{0};
};

// One factory for the library's lifetime; its references count as uses so the
// library is not unloaded under a client that holds it.
class TClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override {
    ++liveUses;
    return ++refs_;
  }
  uint32_t Release() override {
    --liveUses;
    return --refs_;
  }

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* created = new (std::nothrow) TJXIeCatcher();
    if (created == nullptr) return E_OUTOFMEMORY;
    // Held while asking, so a refused interface frees the object.
    created->AddRef();
    const HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
  }
  HRESULT LockServer(int32_t lock) override {
    if (lock != 0) {
      ++serverLocks;
      return S_OK;
    }
    // An unlock without a lock would let the library go under another client.
    long held = serverLocks.load();
    while (held > 0 && !serverLocks.compare_exchange_weak(held, held - 1)) {
    }
    return held > 0 ? S_OK : E_UNEXPECTED;
  }

 private:
  std::atomic<uint32_t> refs_{0};
};

TClassFactory factory;

}  // namespace

HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(clsid == CLSID_JXIeCatcher)) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, object);
}

HRESULT CanUnloadNow() {
  return UseCount() == 0 ? S_OK : S_FALSE;
}

long UseCount() {
  return liveUses.load() + serverLocks.load();
}

}  // namespace catcher
