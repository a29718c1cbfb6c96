// What link discovery deals in: the page a link was found on, where new items
// go, and the rules of link scope and followed locations. The controller that
// decides the links is TCrawlController (engine/CrawlController.h), whose link
// discovery half is in LinkDiscovery.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "engine/DownloadList.h"

namespace quarrion {

// Takes the items that are to be downloaded, in order.
class IDownloadSink {
 public:
  virtual ~IDownloadSink() = default;
  virtual void AddDownload(TDownload& item) = 0;
};

// The page a link was found on, as the rewriter knows it.
struct TLinkPage {
  std::string PageUrl;   // the page's address
  std::string BaseHref;  // the page's BASE address as written; "" when it has none
  bool FollowLinks = false;
  TItemId PageItem = kNoItem;  // the page's item; its file and tree node are the links' origin
  int32_t Level = 0;           // level of the items made here: the page's level + 1
};

// Link scopes (LinkScope) and location rules (FollowedPageLocation, FollowedMediaLocation).
inline constexpr int32_t kScopeInside = 0;
inline constexpr int32_t kScopeOutsideFolder = 1;
inline constexpr int32_t kScopeOtherSite = 2;
inline constexpr int32_t kLocationFolder = 0;
inline constexpr int32_t kLocationSite = 1;
inline constexpr int32_t kLocationAnywhere = 2;

}  // namespace quarrion
