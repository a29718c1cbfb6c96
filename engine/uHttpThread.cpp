#include "engine/uHttpThread.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <vector>

#include "engine/KeptConnections.h"
#include "foundation/AsciiText.h"
#include "net/UrlSplit.h"
#include "platform/DateTime.h"

namespace quarrion {

namespace {

// The window of two-digit years: a year is placed within this many years
// before today and the rest of its century after.
constexpr int kTwoDigitYearWindow = 50;

// Decimal digits only (at least one), within 64 bits.
bool ReadInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int MonthOf(std::string_view name) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (name.empty()) return 0;
  const size_t pos = kMonths.find(name);
  if (pos == std::string_view::npos) return 0;
  const size_t p = pos + 1;
  return static_cast<int>(p / 3 + p % 3);
}

int ExpandYear(int64_t y) {
  if (y >= 100) return static_cast<int>(y);
  int currentYear, month, day;
  platform::DecodeDate(platform::Now(), currentYear, month, day);
  const int pivot = currentYear - kTwoDigitYearWindow;
  int year = (pivot / 100) * 100 + static_cast<int>(y);
  if (y < pivot % 100) year += 100;
  return year;
}

}  // namespace

TDateTime HttpDateToDateTime(std::string_view value) {
  std::vector<std::string_view> words;
  std::string_view rest = TrimBlanks(value);
  while (!rest.empty() && words.size() < 8) {
    const size_t blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    if (!word.empty()) words.push_back(word);
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string_view(); };

  std::string_view dayText, monthText, yearText, timeText;
  int64_t probe = 0;
  if (ReadInt(word(1), probe)) {  // weekday, day, month, year, time, zone
    dayText = word(1);
    monthText = word(2);
    yearText = word(3);
    timeText = word(4);
  } else if (word(1).find('-') == std::string_view::npos) {  // weekday, month, day, time, year
    monthText = word(1);
    dayText = word(2);
    timeText = word(3);
    yearText = word(4);
  } else {  // weekday, day-month-year, time, zone
    const std::string_view dmy = word(1);
    const size_t dash = dmy.find('-');
    dayText = dmy.substr(0, std::min<size_t>(2, dmy.size()));
    monthText = dmy.substr(dash + 1, 3);
    const size_t yearAt = dash + 1 + 4;
    yearText = yearAt <= dmy.size() ? dmy.substr(yearAt) : std::string_view();
    timeText = word(2);
  }

  int64_t day = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
  const int month = MonthOf(monthText);
  if (month == 0 || !ReadInt(dayText, day) || !ReadInt(yearText, year)) return -1.0;
  if (timeText.size() < 8 || timeText[2] != ':' || timeText[5] != ':' ||
      !ReadInt(timeText.substr(0, 2), hours) || !ReadInt(timeText.substr(3, 2), minutes) ||
      !ReadInt(timeText.substr(6, 2), seconds))
    return -1.0;
  TDateTime date = 0, time = 0;
  if (!platform::TryEncodeDate(ExpandYear(year), month, static_cast<int>(day), date) ||
      !platform::TryEncodeTime(static_cast<int>(hours), static_cast<int>(minutes), static_cast<int>(seconds),
                               0, time))
    return -1.0;
  return date >= 0 ? date + time : date - time;
}

// =====================================================================================

THttpDownload::THttpDownload(const TUrlInfo& urlInfo) : TDownloadWorker(TSchemeKind::Http, urlInfo) {
  Referer = urlInfo.Referer;
  ThrottleRate = 0;
  Report.ResumeState = -1;
  Report.ContentLength = -1;
  Report.LastModified = -1.0;
  Throttle.Init();
  FreeOnTerminate = true;
}

THttpDownload::~THttpDownload() = default;

bool THttpDownload::Dispatch(platform::TMessage& message) {
  if (message.Msg == kMsgUnpause) {
    Unpause();
    return true;
  }
  if (message.Msg == kMsgStop) {
    Stop();
    return true;
  }
  return false;
}

void THttpDownload::DoStop() {
  // Before the first status the request has not started: Execute sees the flag.
  // One abort only: the client answers a second one, on a request it already
  // ended, as a fresh success.
  if (!Client || Report.Status == 0 || AbortSent) return;
  AbortSent = true;
  Client->Abort();
}

void THttpDownload::DoPause() {
  if (Client) Client->PauseSocket();
}

void THttpDownload::DoUnpause() {
  if (Client) Client->ResumeSocket();
}

bool THttpDownload::OpenFile(const std::string& fileName, uint16_t mode, bool makeFolders) {
  FileStream.reset();
  // A missing file is made; a link at its name or on its way is refused.
  FileStream = OpenItemFile(fileName, (mode & 0x3) == fmOpenReadWrite, makeFolders);
  if (!FileStream) return false;
  // A body comes in blocks of a few kilobytes; the file takes them in large pieces.
  FileStream->SetWriteBehind(kFileWriteBehind);
  return true;
}

void THttpDownload::CloseFile() {
  if (!FileStream) return;
  // Bytes still gathered go out now; a file that refuses them is short.
  if (!FileStream->Flush()) WriteFailed = true;
  // Bytes beyond what this transfer wrote are stale (an earlier, longer
  // attempt, or a restart from the start): they must not stay in the file.
  if (WriteEnd >= 0 && FileStream->Size() > WriteEnd) FileStream->SetSize(WriteEnd);
  FileStream.reset();
}

void THttpDownload::Execute() {
  try {
    Client = std::make_unique<THttpClient>();
    THttpClient& c = *Client;
    c.OnDocBegin = [this](THttpSession*) { ClientDocBegin(); };
    c.OnDocData = [this](THttpSession*, const void* buffer, int len) { ClientDocData(buffer, len); };
    c.OnDocEnd = [](THttpSession*) {};
    c.OnStateChange = [this](THttpSession*) { ClientStateChange(); };
    c.OnRequestDone = [this](THttpSession*, THttpRequest, uint16_t error) { ClientRequestDone(error); };
    c.OnLocationChange = [this](THttpSession*) { ClientLocationChange(); };
    c.OnHeaderEnd = [this](THttpSession*) { ClientHeaderEnd(); };
    c.OnSessionConnected = [this](THttpSession*) {
      if (StopRequested()) return;
      if (OnConnected) OnConnected(*this, Client->RequestDoneError);
    };
    c.OnCommand = [this](THttpSession*, std::string& s) {
      if (!StopRequested() && OnCommand) OnCommand(*this, s);
    };
    c.OnBeforeHeaderSend = [](THttpSession*, const std::string&, std::vector<std::string>&) {};
    c.OnDebugText = [this](THttpClient*, const std::string& text) {
      if (!StopRequested() && OnClientText) OnClientText(*this, text);
    };
    if (UseCookies) {
      c.OnCookie = [this](THttpSession*, const std::string& data, bool&) { ClientCookie(data); };
    }
    c.Accept = "*/*";
    c.SetMultiThreaded(true);
    if (UrlInfo.TimeOut > 0) c.TimeoutMs = UrlInfo.TimeOut * 1000;

    c.URL = UrlInfo.Url;
    c.Username = UrlInfo.UserName;
    c.Password = UrlInfo.Password;
    c.Agent = UrlInfo.UserAgent;
    if (UseCookies) c.Cookie = UrlInfo.Cookie;
    if (SendReferer) c.Reference = Referer;
    if (!UrlInfo.ProxyHost.empty()) {
      c.Proxy = UrlInfo.ProxyHost;
      c.ProxyPort = UrlInfo.ProxyPort;
      c.ProxyUsername = UrlInfo.ProxyUser;
      c.ProxyPassword = UrlInfo.ProxyPassword;
    }
    // An HTTP/1.0 request asks for the connection to stay open, so the slot's
    // next item can use it.
    if (c.RequestVer() == "1.0") {
      c.Connection = "Keep-alive";
      if (!c.Proxy.empty()) c.ProxyConnection = "Keep-alive";
    }
    if (UrlInfo.ResumeFrom >= 0) c.ContentRangeBegin = std::to_string(UrlInfo.ResumeFrom);
    if (UrlInfo.IfModifiedSince > 0) c.ModifiedSince = UrlInfo.IfModifiedSince;
    c.NoCache = true;

    if (!OpenFile(UrlInfo.TempFile, fmOpenReadWrite | FileMode)) {
      Report.ErrorText = OpenFailureText(UrlInfo.TempFile);
      SetResult(kResultFileOpen);
      Client.reset();
      Terminate();
      return;
    }
    if (PositionAtResume)
      FileStream->Seek(UrlInfo.ResumeFrom, TSeekOrigin::Beginning);
    else
      FileStream->Seek(0, TSeekOrigin::End);
    if (OnFileOpened) OnFileOpened(*this);
    Report.Received = 0;
    RangeEndReached = false;
    WriteFailed = false;

    if (Referer.empty() && SendReferer) {
      std::string proto, user, pass, host, port, path;
      RelativeToAbsoluteUrl(UrlInfo.Url, proto, user, pass, host, port, path);
      const size_t slash = path.rfind('/');
      path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
      // The port stays: without it the referer would name another server.
      Referer = (proto.empty() ? std::string("http") : proto) + "://" + host +
                (port.empty() ? "" : ":" + port) + path;
    }

    int32_t code = 0;
    if (StopRequested()) {
      // Stopped before it began: no request goes out.
      c.StatusCode = 404;
      c.ReasonPhrase = "Connection aborted on request";
      code = 404;
    } else {
      if (KeptConnections) {
        const std::string key = c.ConnectionKey();
        if (!key.empty()) c.AdoptConnection(KeptConnections->Take(key));
      }
      try {
        c.Get();
      } catch (const EHttpException&) {
        code = c.StatusCode;
      } catch (const std::exception& e) {
        code = c.StatusCode > 399 ? c.StatusCode : kResultIncomplete;
        if (c.ReasonPhrase.empty()) c.ReasonPhrase = e.what();
      }
    }
    // Before the result goes out: the manager may start the slot's next item
    // as soon as it sees it.
    KeepConnection();
    if (UrlInfo.IfModifiedSince > 0 && c.StatusCode == 304) {
      SetStatus(0);
      Finish(304);
    } else {
      Finish(code);
    }
  } catch (const std::exception& e) {
    // Nothing may leave the thread body: whatever broke ends the item.
    CloseFile();
    if (!ResultPosted()) {
      Report.ErrorText = e.what();
      SetStatus(dsError);
      SetResult(kResultIncomplete);
    }
  }
  // The client's windows belong to this thread: it goes here.
  Client.reset();
  FileStream.reset();
  Terminate();
}

void THttpDownload::KeepConnection() {
  if (!KeptConnections || !Client || StopRequested()) return;
  std::string key;
  const platform::SOCKET handle = Client->ReleaseConnection(key);
  if (handle != platform::INVALID_SOCKET) KeptConnections->Put(key, handle);
}

void THttpDownload::ClientStateChange() {
  if (StopRequested()) return;
  switch (Client->State) {
    case httpConnected:
      SetStatus(dsConnected);
      break;
    case httpDnsLookup:
      SetStatus(dsResolving);
      break;
    case httpDnsLookupDone:
      SetStatus(dsConnecting);
      break;
    case httpWaitingHeader:
    case httpWaitingBody:
      SetStatus(dsWaitingResponse);
      break;
    default:
      break;
  }
}

void THttpDownload::ClientHeaderEnd() {
  if (StopRequested()) return;
  THttpClient& c = *Client;
  if (OnHeaderLine)
    for (const std::string& line : c.ReceivedHeader) OnHeaderLine(*this, line);
  const int status = c.StatusCode;
  if (status >= 400 || (status != 200 && status != 206)) return;

  Report.ContentLength = c.TotalSize > 0 ? c.TotalSize : c.ContentLength64;
  Report.ContentType = c.ContentType;

  const int64_t asked = UrlInfo.ResumeFrom;
  int64_t rangeBegin = -1;
  if (!ReadInt(TrimBlanks(c.ContentRangeBegin), rangeBegin)) rangeBegin = -1;
  if (status == 200) {
    Report.ResumeState =
        (UrlInfo.Options & (kOptionRequireResume | kOptionRequireResumeSupport)) != 0 ? 0 : 1;
    ExpectedReceived = c.ContentLength64;
  } else {
    if (asked > 0)
      Report.ResumeState = rangeBegin > 0 ? 1 : 0;
    else
      Report.ResumeState = 1;
    // Written at the offset we asked for, an answer that starts elsewhere
    // would put its bytes in the wrong place.
    RangeMismatch = rangeBegin != std::max<int64_t>(asked, 0);
    if (RangeMismatch) Report.ResumeState = 0;
    int64_t rangeEnd = -1;
    int64_t total = c.TotalSize;
    if (total <= 0 && ReadInt(TrimBlanks(c.ContentRangeEnd), rangeEnd)) total = rangeEnd + 1;
    if (total <= 0 && c.ContentLength64 >= 0 && rangeBegin >= 0) total = rangeBegin + c.ContentLength64;
    ExpectedReceived = total > 0 ? total - std::max<int64_t>(asked, 0) : -1;
  }
  if (ResumeReset) Report.ResumeState = 0;

  Report.LastModified = -1.0;
  for (const std::string& line : c.ReceivedHeader) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || LowerCase(line.substr(0, colon)) != "last-modified") continue;
    Report.LastModified = HttpDateToDateTime(line.substr(colon + 1));
    break;
  }

  if (RangeMismatch) {
    Report.ErrorText = "The server answered with bytes from " +
                       (rangeBegin < 0 ? std::string("an unknown offset") : std::to_string(rangeBegin)) +
                       ", asked for " + std::to_string(std::max<int64_t>(asked, 0));
    SetStatus(dsResumeError);
    Stop();
    return;
  }

  if (PositionAtResume && UrlInfo.ResumeFrom == 0 && FileStream) {
    SetStatus(dsPreparingFile);
    // Not pre-sized: a body cut short must not leave zeros where its end was.
    // A file that is empty already is left alone: emptying it anyway costs the
    // file system a write-out of the file when it is closed.
    if (FileStream->Size() != 0) FileStream->SetSize(0);
    FileStream->Seek(0, TSeekOrigin::Beginning);
    WriteEnd = 0;
  }

  if (UrlInfo.Options != 0) PostHeader();

  if (StopRequested()) return;
  if ((UrlInfo.Options & kOptionRequireResumeSupport) != 0 && Report.ResumeState != 1) {
    SetStatus(dsCheckingResume);
    Stop();
  } else if ((UrlInfo.Options & kOptionRequireResume) != 0 && Report.ResumeState == 0) {
    SetStatus(dsResumeError);
    Stop();
  }
}

void THttpDownload::ClientLocationChange() {
  if (StopRequested()) return;
  THttpClient& c = *Client;
  Redirected = true;
  UrlInfo.Url = c.Location;
  if (UrlInfo.ResumeFrom >= 0) c.ContentRangeBegin = std::to_string(UrlInfo.ResumeFrom);
  if (UrlInfo.RangeEnd > 0) c.ContentRangeEnd = std::to_string(UrlInfo.RangeEnd);
  if (c.Reference.empty() && SendReferer) c.Reference = Referer;
  if (OnLocationChange) OnLocationChange(*this, UrlInfo.Url);
}

void THttpDownload::ClientDocBegin() {
  // After a stop the status stays what the stop was for (Finish reads it).
  if (StopRequested()) return;
  if (Client->StatusCode < 400) {
    SetStatus(dsStartDownloading);
    SetStatus(dsDownloading);
  }
}

void THttpDownload::ClientDocData(const void* buffer, int len) {
  if (StopRequested()) return;
  if (ThrottleRate > 0) {
    // A rate is kept block by block: blocks stay the size of the receive buffer.
    Client->BodyReadSize = THttpSession::kMaxReceiveData;
    Throttle.Throttle(Report.Received, ThrottleRate, false);
  }
  // Bodies of redirects and errors are no part of the document.
  if (Client->StatusCode >= 300) return;
  PostDataLength(len);
  int64_t length = len;
  if (UrlInfo.RangeEnd > 0 && Report.Received + length >= UrlInfo.RangeEnd - UrlInfo.ResumeFrom) {
    length = std::max<int64_t>(0, UrlInfo.RangeEnd - UrlInfo.ResumeFrom - Report.Received);
    RangeEndReached = true;
  }
  if (!FileStream) {
    // The file of a redirect target could not be opened; its result is out.
    Stop();
    return;
  }
  const int64_t written = length > 0 ? FileStream->Write(buffer, length) : 0;
  if (written > 0) {
    WriteEnd = FileStream->Position();
    PostProgress(Report.Received + written);
  }
  if (written != length) {
    WriteFailed = true;
    Stop();
    return;
  }
  if (RangeEndReached) Stop();
}

void THttpDownload::ClientRequestDone(uint16_t error) {
  if (error == 0) return;
  // The client's status tells the failure as the result table knows it.
  Finish(Client->StatusCode > 399 ? Client->StatusCode : error);
}

void THttpDownload::ClientCookie(const std::string& data) {
  if (StopRequested()) return;
  const std::string text = data.substr(0, data.find(';'));
  CookieText = UrlInfo.Cookie.empty() ? text : text + "; " + UrlInfo.Cookie;
  Client->Cookie = CookieText;
}

void THttpDownload::Finish(int32_t code) {
  CloseFile();
  if (ResultPosted()) return;
  const std::string reason = Client ? Client->ReasonPhrase : std::string();
  const bool ready = !Client || Client->State == httpReady;
  // A body shorter than announced is never complete.
  const bool shortBody = ExpectedReceived >= 0 && UrlInfo.RangeEnd <= 0 && Report.Received < ExpectedReceived;
  auto fail = [&](int32_t result, const std::string& text) {
    Report.ErrorText = text;
    SetStatus(dsError);
    SetResult(result);
  };
  auto complete = [&] {
    // A redirect that was not followed leaves nothing of the document.
    if (Client && Client->StatusCode >= 300 && Client->StatusCode < 400) {
      fail(Client->StatusCode, reason);
      return;
    }
    if (shortBody) {
      fail(kResultIncomplete, std::string(kFewerBytesText));
      return;
    }
    SetStatus(dsEndDownloading);
    SetResult(kResultComplete);
  };

  // A file that could not take every byte is short, whatever else holds.
  if (WriteFailed) {
    Report.ErrorText = "Cannot write to the file " + UrlInfo.TempFile;
    SetResult(kResultFileWrite);
    return;
  }
  if (RangeEndReached) {
    SetStatus(dsEndDownloading);
    SetResult(kResultComplete);
    return;
  }
  if (Report.Status == dsWaitingResponse && !StopRequested()) {
    if (code >= 400) {
      fail(code, reason);
    } else if (ready && code == 0) {
      complete();
    } else {
      fail(kResultIncomplete, reason);
    }
    return;
  }
  if (Report.Status == dsResumeError) {
    SetResult(kResultResumeIgnored);
    return;
  }
  if (Report.Status == dsCheckingResume) {
    SetResult(kResultResumeUnconfirmed);
    return;
  }
  if (code == 0) {
    if (UrlInfo.RangeEnd > 0 && UrlInfo.RangeEnd - UrlInfo.ResumeFrom > Report.Received) {
      fail(kResultIncomplete, std::string(kFewerBytesText));
      return;
    }
    complete();
    return;
  }
  if (code == 304) {
    SetResult(kResultNotModified);
  } else if (code == 401) {
    Report.ErrorText = reason;
    SetResult(kResultLoginRefused);
  } else {
    Report.ErrorText = reason;
    SetResult(code);
  }
}

}  // namespace quarrion
