#include "engine/JX_thread.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "engine/MirrorLayout.h"
#include "net/UrlSplit.h"

namespace quarrion {

namespace {

constexpr std::string_view kPartialSuffix = ".JX";

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string RedirectPageText(std::string_view link) {
  std::string page = "<HTML><HEAD><META HTTP-EQUIV=\"Refresh\" CONTENT=\"0; URL=";
  page += link;
  page += "\"><TITLE>302 File moved</TITLE></HEAD></HTML>\r\n";
  return page;
}

std::string RedirectPageLink(std::string_view itemFile, std::string_view localName, std::string_view newUrl) {
  const std::string link =
      localName.empty() ? EncodeUrlForPage(newUrl) : RelativeLinkBetween(itemFile, localName);
  return EscapeForAttribute(link, '"');
}

THttpDwld::THttpDwld(const TUrlInfo& urlInfo) : THttpDownload(urlInfo) {
  FreeOnTerminate = false;
}

void THttpDwld::DoRedirect() {
  SkipRedirect = false;
  AskRedirect(RedirectUrl, RedirectLocalName, SkipRedirect);
}

void THttpDwld::ClientLocationChange() {
  if (StopRequested()) return;
  if (HandleRedirects) {
    HandleRedirect();
    if (SkipRedirect) return;
  }
  THttpDownload::ClientLocationChange();
}

void THttpDwld::HandleRedirect() {
  THttpClient& c = *Client;
  c.PauseSocket();
  RedirectUrl = c.Location;
  RedirectLocalName.clear();
  DoRedirect();
  // Without a file of its own the new address cannot be followed; after a stop
  // asked meanwhile nothing more is made for it.
  if (RedirectLocalName.empty() || StopRequested()) SkipRedirect = true;

  const std::string itemFile =
      EndsWith(UrlInfo.TempFile, kPartialSuffix)
          ? UrlInfo.TempFile.substr(0, UrlInfo.TempFile.size() - kPartialSuffix.size())
          : UrlInfo.TempFile;
  const std::string page = RedirectPageText(RedirectPageLink(itemFile, RedirectLocalName, RedirectUrl));
  if (FileStream) {
    // The page replaces whatever the file held: it is the item's whole content.
    FileStream->SetSize(0);
    FileStream->Seek(0, TSeekOrigin::Beginning);
    const int64_t written = FileStream->Write(page.data(), static_cast<int64_t>(page.size()));
    WriteEnd = written > 0 ? written : 0;
    if (written != static_cast<int64_t>(page.size())) WriteFailed = true;
  }

  if (SkipRedirect || WriteFailed || !FileStream) {
    // The socket stays paused; the stop ends the request.
    Stop();
    return;
  }

  CloseFile();
  if (itemFile != UrlInfo.TempFile && std::rename(UrlInfo.TempFile.c_str(), itemFile.c_str()) != 0) {
    Report.ErrorText = "Cannot rename " + UrlInfo.TempFile + " to " + itemFile;
    SetResult(kResultFileOpen);
    SkipRedirect = true;
    Stop();
    return;
  }

  std::string proto, user, pass, host, port, path;
  RelativeToAbsoluteUrl(RedirectUrl, proto, user, pass, host, port, path);
  if (proto == "ftp") {
    Report.ErrorText = "Redirected to FTP server";
    SetResult(kResultRedirectedToFtp);
    c.ResumeSocket();
    return;
  }

  {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(RedirectLocalName).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  }
  // The new address downloads into its own partial file, which the manager
  // renames once it is complete, as for any item.
  UrlInfo.TempFile = RedirectLocalName + std::string(kPartialSuffix);
  WriteEnd = -1;
  if (!OpenFile(UrlInfo.TempFile, fmOpenWrite | FileMode)) {
    Report.ErrorText = "Cannot open or create the file " + UrlInfo.TempFile;
    SetResult(kResultFileOpen);
    SkipRedirect = true;
    Stop();
    return;
  }
  // The new file starts empty: nothing of it is known to resume from.
  if (UrlInfo.ResumeFrom > 0) ResumeReset = true;
  if (UrlInfo.ResumeFrom > 0) UrlInfo.ResumeFrom = 0;
  FileStream->SetSize(0);
  FileStream->Seek(0, TSeekOrigin::Beginning);
  WriteEnd = 0;
  Report.Received = 0;
  ExpectedReceived = -1;
  RangeMismatch = false;
  c.ResumeSocket();
}

void THttpDwld::ClientHeaderEnd() {
  THttpDownload::ClientHeaderEnd();
  if (StopRequested()) return;
  if (Client->StatusCode == 200 && UrlInfo.ResumeFrom > 0) {
    // The server sent the whole file: it overwrites the partial one from its start.
    Report.ResumeState = 0;
    PostHeader();
    if (FileStream) {
      FileStream->SetSize(0);
      FileStream->Seek(0, TSeekOrigin::Beginning);
    }
    WriteEnd = 0;
    UrlInfo.ResumeFrom = 0;
    Report.Received = 0;
  }
}

std::unique_ptr<TDownloadWorker> CreateItemThread(TSchemeKind kind, const TUrlInfo& urlInfo) {
  if (kind == TSchemeKind::Http) return std::make_unique<THttpDwld>(urlInfo);
  return nullptr;
}

}  // namespace quarrion
