// The item threads the download manager runs: THttpDwld, the HTTP worker that
// turns each followed redirect into a small "moved" page in the item's own file
// and goes on into the local file of the new address. The FTP item thread joins
// it here. Each owns what its parent worker owns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/uHttpThread.h"

namespace quarrion {

// The "moved" page written for a redirect; `link` is inserted as it stands.
std::string RedirectPageText(std::string_view link);
// The link a moved page carries: the relative link from the item's file to the
// local file of the new address, or, when there is none, the new address itself;
// %-encoded where a link needs it and escaped for the attribute it sits in, so
// no address can add markup of its own. Case is kept.
std::string RedirectPageLink(std::string_view itemFile, std::string_view localName, std::string_view newUrl);

class THttpDwld : public THttpDownload {
 public:
  explicit THttpDwld(const TUrlInfo& urlInfo);

  std::string RedirectLocalName;  // local file chosen for the new address
  std::string RedirectUrl;        // the new address
  bool SkipRedirect = false;

 protected:
  void ClientLocationChange() override;
  void ClientHeaderEnd() override;
  // Asks the manager (on the main thread) for the new address's local file.
  void DoRedirect();
  void HandleRedirect();
};

// TFtpDwld (the FTP item thread) comes here, beside its parent worker.

// The manager's worker factory for real downloads: a THttpDwld for http; null
// for every other kind (no FTP item thread yet), which fails the item.
std::unique_ptr<TDownloadWorker> CreateItemThread(TSchemeKind kind, const TUrlInfo& urlInfo);

}  // namespace quarrion
