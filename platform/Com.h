// The component-object shapes an in-process server and its client agree on:
// result codes, 128-bit class and interface identifiers, the three base
// interfaces (as abstract structs whose virtual functions come in the classic
// order, so the table of function pointers has the expected layout), and as
// much of automation's variant and string types as a method call with string
// arguments needs.
//
// Strings are byte strings here as everywhere in the system: an automation
// string (BSTR) holds bytes, its length kept in the four bytes before the
// first one, so an embedded NUL byte is part of the string and can be seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using HRESULT = int32_t;

constexpr HRESULT MakeHResult(uint32_t code) {
  return static_cast<HRESULT>(code);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = MakeHResult(0x80020007u);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000Eu);

constexpr bool Succeeded(HRESULT hr) {
  return hr >= 0;
}

// A class, interface or library identifier.
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;

namespace com_detail {
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace com_detail

// Reads the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits
// in either case, braces required, nothing before or after); nullopt for
// anything else.
constexpr std::optional<GUID> ParseGuid(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  // Positions of the dashes inside the braces, and where each byte's two
  // digits start, in the order of the 16 bytes.
  for (const std::size_t dash : {9u, 14u, 19u, 24u})
    if (text[dash] != '-') return std::nullopt;
  constexpr std::size_t kByteAt[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
  uint8_t bytes[16] = {};
  for (int i = 0; i < 16; ++i) {
    const int hi = com_detail::HexDigit(text[kByteAt[i]]);
    const int lo = com_detail::HexDigit(text[kByteAt[i] + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  GUID g;
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

// For identifiers written in the source: a malformed one does not compile.
consteval GUID GuidOf(std::string_view text) {
  return ParseGuid(text).value();
}

// The registry form, upper-case hex digits, with braces.
std::string GuidToString(const GUID& guid);

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr IID IID_IUnknown = GuidOf("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IClassFactory = GuidOf("{00000001-0000-0000-C000-000000000046}");
inline constexpr IID IID_IDispatch = GuidOf("{00020400-0000-0000-C000-000000000046}");

// --- Automation strings and variants -----------------------------------------

using OLECHAR = char;
using BSTR = OLECHAR*;

// A new string holding `length` bytes of `bytes` (zero bytes when null) and a
// terminating NUL; nullptr when memory runs out. Free it with SysFreeString.
BSTR SysAllocStringLen(const OLECHAR* bytes, uint32_t length);
BSTR SysAllocString(std::string_view text);
void SysFreeString(BSTR text);
// The byte count kept with the string; 0 for nullptr (the empty string).
uint32_t SysStringLen(BSTR text);
// The string's bytes, embedded NULs included.
std::string BstrToString(BSTR text);

using VARTYPE = uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_BYREF = 0x4000;

struct IUnknown;
struct IDispatch;

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  uint16_t wReserved1 = 0;
  uint16_t wReserved2 = 0;
  uint16_t wReserved3 = 0;
  union {
    int32_t lVal;
    int16_t boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    BSTR* pbstrVal;
    VARIANT* pvarVal;
  };
};

void VariantInit(VARIANT* v);
// Frees what the variant owns (a string; a reference it holds is released)
// and leaves it empty.
HRESULT VariantClear(VARIANT* v);

using DISPID = int32_t;
inline constexpr DISPID DISPID_UNKNOWN = -1;
// The member an object answers with when it is used as a plain value.
inline constexpr DISPID DISPID_VALUE = 0;

inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;

// The arguments of a call, last argument first (rgvarg[0] is the last one).
struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;
  DISPID* rgdispidNamedArgs = nullptr;
  uint32_t cArgs = 0;
  uint32_t cNamedArgs = 0;
};

// Neither is provided by the objects of this system; the shapes only name them.
struct ITypeInfo;
struct EXCEPINFO;

// --- The base interfaces -----------------------------------------------------
// No virtual destructor: it would add a slot to the table. Objects end
// through Release.

struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  virtual HRESULT LockServer(int32_t lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, uint32_t locale, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(const IID& iid, OLECHAR** names, uint32_t count, uint32_t locale,
                                DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID member, const IID& iid, uint32_t locale, uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, uint32_t* argError) = 0;

 protected:
  ~IDispatch() = default;
};

// The exported entry points of an in-process server, as looked up by name.
using TDllGetClassObject = HRESULT (*)(const CLSID& clsid, const IID& iid, void** object);
using TDllCanUnloadNow = HRESULT (*)();
using TDllRegisterServer = HRESULT (*)();
using TDllUnregisterServer = HRESULT (*)();

}  // namespace platform
