// The catcher's published identity: its library, interface and class
// identifiers, the name scripts create it by, and the one interface it
// implements. Browsers, the program and tests all go by these.
#pragma once

#include <string_view>

#include "platform/Com.h"

namespace catcher {

inline constexpr platform::GUID LIBID_JXCatcher = platform::GuidOf("{8A62367D-22BA-46AD-BD45-7521A27B8546}");
inline constexpr platform::IID IID_IJXIeCatcher = platform::GuidOf("{091FD3CD-4EB0-47A2-A5B5-0FE5ACF1B4A1}");
inline constexpr platform::CLSID CLSID_JXIeCatcher =
    platform::GuidOf("{3B392B55-EB16-4018-835C-5F5443D8AB22}");

inline constexpr std::string_view kLibraryName = "JXCatcher";
inline constexpr std::string_view kLibraryHelp = "JXCatcher Library";
inline constexpr std::string_view kLibraryVersion = "1.0";
inline constexpr std::string_view kLibraryLocale = "409";  // hex, as the store writes it
inline constexpr std::string_view kInterfaceName = "IJXIeCatcher";
inline constexpr std::string_view kProgId = "JXCatcher.JXIeCatcher";
inline constexpr std::string_view kThreadingModel = "Apartment";

// AddUrl's dispatch id, and its name for late-bound callers.
inline constexpr platform::DISPID kDispIdAddUrl = 1;
inline constexpr std::string_view kAddUrlName = "AddUrl";

// Dual: callable through Invoke or directly, AddUrl coming right after the
// seven functions of IDispatch.
struct IJXIeCatcher : platform::IDispatch {
  // `url` is handed to the program; `referer` is accepted and not used.
  virtual platform::HRESULT AddUrl(platform::BSTR url, platform::BSTR referer) = 0;

 protected:
  ~IJXIeCatcher() = default;
};

}  // namespace catcher
