/*
 * Implements the automation string and variant helpers and the text form of identifiers. A string
 * is one heap block holding a four-byte length, then the bytes, then a NUL, and the BSTR points at
 * the bytes. SysFreeString and SysStringLen therefore step back four bytes to reach the block
 * start and the stored length.
 */
#include "platform/Com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string GuidToString(const GUID& g) {
  // The 38 characters of the braced form plus the terminating NUL.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

// The length prefix sits right before the bytes the caller sees.
BSTR SysAllocStringLen(const OLECHAR* bytes, uint32_t length) {
  // Room for the length prefix, the bytes and a closing NUL.
  auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + std::size_t{length} + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &length, sizeof length);
  char* text = block + sizeof(uint32_t);
  if (bytes != nullptr) {
    std::memcpy(text, bytes, length);
  } else {
    std::memset(text, 0, length);
  }
  // The closing NUL lets the bytes be read as a C string, though an embedded NUL ends that reading
  // early.
  text[length] = '\0';
  return text;
}

BSTR SysAllocString(std::string_view text) {
  return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(text - sizeof(uint32_t));
}

uint32_t SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t length = 0;
  // memcpy reads the prefix without assuming the pointer is aligned for uint32_t.
  std::memcpy(&length, text - sizeof(uint32_t), sizeof length);
  return length;
}

std::string BstrToString(BSTR text) {
  return text == nullptr ? std::string() : std::string(text, SysStringLen(text));
}

void VariantInit(VARIANT* v) {
  if (v == nullptr) return;
  *v = VARIANT{};
  // Writing lVal makes that member the active one of the union.
  v->lVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  // Only a BSTR, IUnknown or IDispatch value is owned. A variant with VT_BYREF set falls to the
  // default, so what it points to is left alone.
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_UNKNOWN:
      if (v->punkVal != nullptr) v->punkVal->Release();
      break;
    case VT_DISPATCH:
      if (v->pdispVal != nullptr) v->pdispVal->Release();
      break;
    default:
      break;
  }
  VariantInit(v);
  return S_OK;
}

}  // namespace platform
