// The catcher's entries in the classes store: the class with its library path
// and threading model, the name scripts create it by, and the type library
// with its interface. Unregistration removes the same entries and nothing
// else; the shared "CLSID", "TypeLib" and "Interface" keys stay.
#include <exception>
#include <string>

#include "catcher/Catcher.h"
#include "catcher/JXCatcherLib.h"
#include "platform/Registry.h"

namespace catcher {

namespace {

using namespace platform;

// The description of the class and of its name; the library has none.
constexpr std::string_view kDescription = "";

// The system the type library is registered for.
constexpr std::string_view kTypeLibPlatform = "linux";

std::string ClassKey() {
  return "/CLSID/" + GuidToString(CLSID_JXIeCatcher);
}
std::string TypeLibKey() {
  return "/TypeLib/" + GuidToString(LIBID_JXCatcher);
}
std::string TypeLibVersionKey() {
  return TypeLibKey() + "/" + std::string(kLibraryVersion);
}
std::string InterfaceKey() {
  return "/Interface/" + GuidToString(IID_IJXIeCatcher);
}

void WriteDefault(TRegistry& registry, const std::string& key, std::string_view value) {
  registry.OpenKey(key, true);
  registry.WriteString("", value);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::vector<std::string> RegisteredKeys() {
  const std::string cls = ClassKey();
  const std::string lib = TypeLibVersionKey();
  const std::string locale = lib + "/" + std::string(kLibraryLocale);
  std::vector<std::string> keys = {cls,
                                   cls + "/InprocServer32",
                                   cls + "/ProgID",
                                   cls + "/TypeLib",
                                   cls + "/Version",
                                   "/" + std::string(kProgId),
                                   "/" + std::string(kProgId) + "/Clsid",
                                   TypeLibKey(),
                                   lib,
                                   locale,
                                   locale + "/" + std::string(kTypeLibPlatform),
                                   lib + "/FLAGS",
                                   lib + "/HELPDIR",
                                   InterfaceKey(),
                                   InterfaceKey() + "/TypeLib"};
  // As the store names them: from the root, without the leading "/".
  for (std::string& key : keys) key.erase(0, 1);
  return keys;
}

HRESULT RegisterServer() {
  const std::string library = ModulePath();
  if (library.empty()) return E_FAIL;
  const std::string libid = GuidToString(LIBID_JXCatcher);
  try {
    TRegistry registry(TRegRoot::ClassesRoot);
    const std::string cls = ClassKey();
    WriteDefault(registry, cls, kDescription);
    // Paths with blanks need no other form here: the store keeps any bytes.
    WriteDefault(registry, cls + "/InprocServer32", library);
    registry.WriteString("ThreadingModel", kThreadingModel);
    WriteDefault(registry, cls + "/ProgID", kProgId);
    WriteDefault(registry, cls + "/TypeLib", libid);
    WriteDefault(registry, cls + "/Version", kLibraryVersion);
    WriteDefault(registry, "/" + std::string(kProgId), kDescription);
    WriteDefault(registry, "/" + std::string(kProgId) + "/Clsid", GuidToString(CLSID_JXIeCatcher));

    // The type library lives in the library itself.
    const std::string lib = TypeLibVersionKey();
    WriteDefault(registry, lib, kLibraryHelp);
    WriteDefault(registry, lib + "/" + std::string(kLibraryLocale) + "/" + std::string(kTypeLibPlatform),
                 library);
    WriteDefault(registry, lib + "/FLAGS", "0");
    WriteDefault(registry, lib + "/HELPDIR", FolderOf(library));
    WriteDefault(registry, InterfaceKey(), kInterfaceName);
    WriteDefault(registry, InterfaceKey() + "/TypeLib", libid);
    registry.WriteString("Version", kLibraryVersion);
    registry.CloseKey();
    return S_OK;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

HRESULT UnregisterServer() {
  try {
    TRegistry registry(TRegRoot::ClassesRoot);
    registry.DeleteKey(ClassKey());
    registry.DeleteKey("/" + std::string(kProgId));
    registry.DeleteKey(TypeLibKey());
    registry.DeleteKey(InterfaceKey());
    registry.CloseKey();
    return S_OK;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

}  // namespace catcher
