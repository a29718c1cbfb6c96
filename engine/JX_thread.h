// The item threads the download manager runs: THttpDwld, the HTTP worker that
// turns each followed redirect into a small "moved" page in the item's own file
// and goes on into the local file of the new address, and TFtpDwld, the FTP
// worker that reads a listing either as the size and date of one file or as an
// "Index of" page of a directory. Each owns what its parent worker owns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/uFtpThread.h"
#include "engine/uHttpThread.h"

namespace quarrion {

// The "moved" page written for a redirect; `link` is inserted as it stands.
std::string RedirectPageText(std::string_view link);
// The link a moved page carries: the relative link from the item's file to the
// local file of the new address, or, when there is none, the new address itself;
// %-encoded where a link needs it and escaped for the attribute it sits in, so
// no address can add markup of its own. Case is kept. An address that is not
// http, https or ftp ("javascript:...") gives "about:blank".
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

// The "Index of" page of a directory listing (lines ended by CR LF). `title`
// is plain text; `linkPrefix` goes before every link as it stands (a %-encoded
// folder name and "/" when the page is not saved inside the folder it lists).
// Lines are sorted without regard to case, exact duplicates dropped; lines no
// listing layout reads are left out, and so are entries named ".", ".." or
// holding "/", "\", NUL, CR or LF. Names are %-encoded in the links and
// HTML-escaped in the text; the rest of each line keeps its text with "<" as
// "[" and ">" as "]".
std::string FtpDirectoryIndex(std::string_view listing, std::string_view title, std::string_view linkPrefix);

class TFtpDwld : public TFtpDownload {
 public:
  explicit TFtpDwld(const TUrlInfo& urlInfo);

  // "text/html" for an index page, empty for a file.
  const std::string& ContentType() const { return Report.ContentType; }

 protected:
  void DirReply() override;
  void TransferReply() override;
  void ListDataReceived(const char* data, size_t length) override;
  // A file check (one entry) or the directory's index page.
  void WriteDirectoryIndex();
};

// The manager's worker factory for real downloads: a THttpDwld for http, a
// TFtpDwld for ftp; null for every other kind, which fails the item.
std::unique_ptr<TDownloadWorker> CreateItemThread(TSchemeKind kind, const TUrlInfo& urlInfo);

}  // namespace quarrion
