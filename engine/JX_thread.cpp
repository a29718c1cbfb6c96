#include "engine/JX_thread.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/MirrorLayout.h"
#include "foundation/AsciiText.h"
#include "net/UrlSplit.h"
#include "net/uFtpListParser.h"
#include "platform/DateTime.h"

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
  if (localName.empty()) {
    // A moved page never leads to a script or anything but a web or ftp address.
    const std::string scheme = LowerCase(newUrl.substr(0, std::min(newUrl.find(':'), newUrl.size())));
    if (scheme != "http" && scheme != "https" && scheme != "ftp") return "about:blank";
  }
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
  // The page must be on the disk whole before it takes any file's name.
  if (WriteFailed) {
    Stop();
    return;
  }
  // An older copy at the item's name (a restart or an update of a saved item)
  // stays until the new one is whole: the page waits under its partial name,
  // and the manager puts it in place once the fetch has saved the item.
  struct stat older {};
  const bool olderCopy = Folder && Folder->Stat(itemFile, older) && S_ISREG(older.st_mode);
  if (itemFile != UrlInfo.TempFile && !olderCopy &&
      (!Folder || !Folder->Rename(UrlInfo.TempFile, itemFile))) {
    const std::string why = platform::TProjectFolder::ReasonOf(Folder ? errno : EXDEV);
    Report.ErrorText = "Cannot rename " + UrlInfo.TempFile + " to " + itemFile + ": " + why;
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

  // The new address downloads into its own partial file, which the manager
  // renames once it is complete, as for any item.
  UrlInfo.TempFile = RedirectLocalName + std::string(kPartialSuffix);
  WriteEnd = -1;
  if (!OpenFile(UrlInfo.TempFile, fmOpenWrite | FileMode, true)) {
    Report.ErrorText = OpenFailureText(UrlInfo.TempFile);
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

// =====================================================================================
// TFtpDwld
// =====================================================================================

namespace {

// A listing line the index can show.
struct TIndexEntry {
  std::string Line;
  std::string Name;
  bool IsDirectory = false;
  int64_t Size = -1;
  TDateTime Date = -1.0;
};

bool LessIgnoringCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(LowerAscii(a[i]));
    const auto cb = static_cast<unsigned char>(LowerAscii(b[i]));
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Same text but for case: both stay (two files whose names differ in case
  // only are two files), in a fixed order.
  return a < b;
}

// The listing as lines: cut at CR LF (a rest without one is the last line),
// sorted without regard to case, exact duplicates and empty lines dropped.
std::vector<std::string> ListingLines(std::string_view listing) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find("\r\n", start);
    if (end == std::string_view::npos) end = listing.size();
    if (end > start) lines.emplace_back(listing.substr(start, end - start));
    start = end + 2;
  }
  std::sort(lines.begin(), lines.end(), LessIgnoringCase);
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

std::vector<TIndexEntry> ReadableEntries(const std::vector<std::string>& lines) {
  std::vector<TIndexEntry> entries;
  for (const std::string& line : lines) {
    TFtpDirEntry parsed;
    if (!ParseFtpListLine(line, parsed)) continue;
    TIndexEntry e;
    e.Line = line;
    ParseListingLine(line, e.Name, e.Size, e.Date);
    e.IsDirectory = parsed.IsDirectory;
    entries.push_back(std::move(e));
  }
  return entries;
}

// A name that can stand as one link of the page: not the folder itself or
// its parent, and nothing that would make a path or break a line.
bool UsableName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

// Text for the page: markup characters as references, other control bytes as "?".
std::string HtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '?' : c;
        break;
    }
  }
  return out;
}

// The part of the line before the name: "<" and ">" shown as "[" and "]".
std::string LinePrefix(std::string_view line, std::string_view name) {
  const size_t at = line.rfind(name);
  std::string prefix(at == std::string_view::npos ? std::string_view() : line.substr(0, at));
  for (char& c : prefix) {
    if (c == '<') c = '[';
    if (c == '>') c = ']';
  }
  return HtmlText(prefix);
}

bool SameDate(TDateTime a, TDateTime b) {
  // Within half a second: both come from the same listing text.
  return std::fabs(a - b) < 0.5 / 86400.0;
}

}  // namespace

std::string FtpDirectoryIndex(std::string_view listing, std::string_view title, std::string_view linkPrefix) {
  const std::string shownTitle = HtmlText(title);
  std::string page = "<HTML><HEAD><TITLE>" + shownTitle + "</TITLE></HEAD>\r\n<BODY>\r\n<H2>" + shownTitle +
                     "</H2><HR><PRE>\r\n";
  for (const TIndexEntry& e : ReadableEntries(ListingLines(listing))) {
    if (!UsableName(e.Name)) continue;
    page += LinePrefix(e.Line, e.Name);
    page += " <A HREF=\"";
    page += linkPrefix;
    page += EncodeLinkSegment(e.Name);
    if (e.IsDirectory) page += '/';
    page += "\">";
    page += HtmlText(e.Name);
    page += "</A>\r\n";
  }
  page += "</PRE><HR>\r\n</BODY></HTML>";
  return page;
}

TFtpDwld::TFtpDwld(const TUrlInfo& urlInfo) : TFtpDownload(urlInfo) {}

void TFtpDwld::ListDataReceived(const char* data, size_t length) {
  if (ListingTooLong) return;
  if (ListingText.size() + length > kMaxListingBytes) {
    ListingTooLong = true;
    AbortClient();
    return;
  }
  ListingText.append(data, length);
}

void TFtpDwld::DirReply() {
  if (StopRequested()) return;
  if (ListingTooLong) {
    Fail(kResultIncomplete, "The listing is longer than " + std::to_string(kMaxListingBytes) + " bytes");
    return;
  }
  const int reply = ReplyCodeValue;
  if (FailOn(reply, {421, 500, 530, 550, 426, kFtpTimeoutCode})) return;
  const bool folder = !UrlInfo.Document.empty() && UrlInfo.Document.back() == '/';
  // What follows the listing (the resume question, the retrieval) runs in binary.
  Client->SetBinary(true);
  PendingSteps |= kFtpStepType;
  if (reply == 226 || reply == 250) {
    if (ReceiveFailed || ErrorCodeValue != 0) {
      // Part of the listing did not arrive: an index of it would be short.
      Fail(kResultFileWrite, "The data connection failed: " + Client->ErrorMessage());
      return;
    }
    WriteDirectoryIndex();
    return;
  }
  // A folder has nothing to retrieve without its listing.
  if (folder) Fail(30000 + reply);
}

void TFtpDwld::WriteDirectoryIndex() {
  const std::string& document = UrlInfo.Document;
  const bool folder = !document.empty() && document.back() == '/';
  const std::vector<std::string> lines = ListingLines(ListingText);
  const std::vector<TIndexEntry> entries = ReadableEntries(lines);

  // An address without a final "/" names a file unless its listing holds more
  // than one entry. An address with one always names a folder, however few
  // entries it holds.
  if (!folder && entries.size() < 2) {
    if (entries.empty()) {
      Report.ErrorText = "Not Found";
      Finish(kResultFtpNotFound);
      PendingSteps = 0;
      return;
    }
    const TIndexEntry& e = entries.front();
    Report.ContentLength = e.Size;
    Report.LastModified = e.Date;
    Report.ContentType.clear();
    if ((UrlInfo.Options & kUrlOptionConditional) != 0 && e.Date > 0 && UrlInfo.IfModifiedSince > 0 &&
        SameDate(e.Date, UrlInfo.IfModifiedSince)) {
      Finish(kResultNotModified);
      PendingSteps = 0;
      return;
    }
    // Also on an update run, so that the item learns the newer date.
    SetHeaderInfo(kFtpInfoHeader);
    return;
  }

  // A folder: its index page is the item's file, and nothing is retrieved.
  PendingSteps = 0;
  std::string dir = folder ? Client->HostDirName : document;
  const std::string title = dir.empty() || dir == "/" ? std::string("Index of root") : "Index of " + dir;
  std::string linkPrefix;
  if (!folder) {
    // The page is saved beside the folder it lists, so its links go into it.
    const size_t slash = document.rfind('/');
    linkPrefix = EncodeLinkSegment(slash == std::string::npos ? document : document.substr(slash + 1)) + "/";
  }
  const std::string page = FtpDirectoryIndex(ListingText, title, linkPrefix);
  bool written = FileStream != nullptr;
  try {
    if (written) {
      // Stale bytes of an earlier attempt must not stay behind the page.
      written = FileStream->SetSize(0) && FileStream->Seek(0, TSeekOrigin::Beginning) == 0 &&
                FileStream->Write(page.data(), static_cast<int64_t>(page.size())) ==
                    static_cast<int64_t>(page.size());
    }
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) {
    CloseFile();
    Fail(kResultFileOpen, "Cannot write the index page to " + UrlInfo.TempFile);
    return;
  }
  const int64_t size = static_cast<int64_t>(page.size());
  Report.ContentLength = size;
  PostDataLength(static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
  FileBase = 0;
  Written = size;
  ReportProgress();
  Report.LastModified = platform::Now();
  Report.ContentType = "text/html";
  Report.ResumeState = -1;
  CloseFile();
  SetHeaderInfo(kFtpInfoHeader);
  Finish(kResultComplete);
}

void TFtpDwld::TransferReply() {
  if (ReplyCodeValue == 226 || ReplyCodeValue == 250) CloseFile();
  TFtpDownload::TransferReply();
}

std::unique_ptr<TDownloadWorker> CreateItemThread(TSchemeKind kind, const TUrlInfo& urlInfo) {
  if (kind == TSchemeKind::Http) return std::make_unique<THttpDwld>(urlInfo);
  if (kind == TSchemeKind::Ftp) return std::make_unique<TFtpDwld>(urlInfo);
  return nullptr;
}

}  // namespace quarrion
