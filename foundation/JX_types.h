// The plain records the whole program passes around: settings, options, one
// project's settings and results, file-type groups, the per-item download
// record, the worker's download parameters, the parts of a split URL and a
// remembered site login; plus the fixed state texts and name tables.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quarrion {

// A date-time: whole days since 1899-12-30, the fraction is the time of day.
using TDateTime = double;

struct TJXsetting {
  std::string ProgPath;     // executable folder, trailing separator
  std::string ProgName;     // executable file name
  std::string ProjectPath;  // where project files are looked for first
  int32_t X = 0;
  int32_t Y = 0;
  int32_t CX = 0;  // negative CX/CY: maximized, negated values are the restore rectangle
  int32_t CY = 0;
  int32_t VX = 0;
  int32_t HX = 0;
  std::array<uint16_t, 20> ColWidth1{};
  std::array<uint16_t, 20> ColWidth2{};
  bool ShowTool = false;
  bool ShowText = false;
  bool ShowStatus = false;
  bool ShowWizard = false;
};

struct TJXoptions {
  int32_t NumConnection = 10;
  int32_t TimeOut = 60;
  int32_t DownloadDelay = 5;
  int32_t RetryFail = 0;
  int32_t RetryFailTimes = 1;
  int32_t EnableCookie = 0;
  int32_t IdentifyAs = 5;
  std::string Identification;
  std::string DefaultFilename = "default.htm";
  int32_t MinSplitSize = -100;
  int32_t EnableDialUp = 0;
  std::string DialupName;
  std::string DialupUser;
  std::string DialupPass;
  int32_t DialupRedial = 0;
  int32_t DialupRedialTimes = 1;
  int32_t DialupDelay = 5;
  int32_t Disconnect = 0;
  TDateTime DisconnectTime = 0;
  int32_t ExitProgram = 0;
  int32_t Shutdown = 0;
  int32_t HttpProxy = 0;
  std::string HttpProxyName;
  int32_t HttpProxyPort = 0;
  std::string HttpProxyUser;
  std::string HttpProxyPass;
  int32_t FtpProxy = 0;
  std::string FtpProxyName;
  int32_t FtpProxyPort = 0;
  std::string FtpProxyUser;
  std::string FtpProxyPass;
  int32_t FtpPasvMode = 0;
  std::string DefaultDir;
  int32_t SpaceLimit = 5;
  bool GetFileStamp = false;
  double GraphMaxRate = 5.6;
  int32_t GraphBackColor1 = 0x00FFFFFF;
  int32_t GraphBackColor2 = 0x00AF5F5F;
  int32_t GraphBarColor = 0x0080FFFF;
  int32_t GraphBarStyle = 0;
  int32_t GraphBarWidth = 3;
  int32_t GraphChartDirection = 0;
  int32_t ListTextColor = 0;
  int32_t ListBackColor = 0;
};

// A file-type group. Each extension in `Extensions` is preceded by a marker:
// "+" the group takes it, "-" the group refuses it.
struct TFileType {
  std::string Name;
  std::string Extensions;
};

constexpr int kFileTypeCount = 8;

struct TProjectSchedule {
  int32_t Kind = 0;  // 0 none, 1 once, 2 daily, 3 weekly
  int32_t Spare1 = 0;
  uint16_t Spare2 = 0;
  TDateTime NextRun = 0;
  TDateTime SpareDate = 0;
  std::array<bool, 7> Days{};  // Monday first

  bool operator==(const TProjectSchedule&) const = default;
};

struct TJXprojectOption {
  int32_t Status = 0;
  TDateTime Created = -1;
  std::string Spare;
  std::string ProjectName;
  std::string Url;
  int32_t Authentication = 1;
  std::string Username;
  std::string Password;
  std::string RootPath;
  int32_t LevelLimit = 1;
  int32_t FolderLimit = 0;
  int32_t FileCheckMethod = 0;
  int32_t FileSizeMax = 0;
  int32_t FileSizeMin = 0;
  std::array<TFileType, kFileTypeCount> FileType{};
  std::string FilterInclude;
  std::string FilterExclude;
  int32_t ConvertFollowed = 1;
  int32_t ConvertUnfollowed = 1;
  int32_t FollowedPageLocation = 1;
  int32_t FollowedMediaLocation = 1;
  TProjectSchedule Schedule;
  std::string LocalUrl;
  std::array<uint8_t, 16> Marks{};
  // Results.
  TDateTime LastRun = -1;
  int32_t TotalTime = 0;
  int32_t TotalLink = 0;
  int32_t TotalSaved = 0;
  int32_t TotalError = 0;
  int32_t TotalFiltered = 0;
  int32_t TotalPages = 0;
  int32_t TotalMedia = 0;
  uint32_t TotalSize = 0;
  std::array<uint8_t, 16> ResultMarks{};
  // Working values, never stored.
  std::string ProjectFolder;
  int32_t SiteRootReferer = 2;
  std::string ProjectFile;
};

struct TPartInfo {
  int32_t Value1 = 0;
  int32_t Value2 = 0;
  int32_t Value3 = 0;
};

// The eight parts of a split download, all zero until one is written: only
// then do they take memory. The engine starts every item with one part, so
// most items never pay for the other seven.
class TPartList {
 public:
  static constexpr std::size_t kCount = 8;

  TPartList() = default;
  TPartList(const TPartList& other) { *this = other; }
  TPartList& operator=(const TPartList& other) {
    if (this != &other) parts_ = other.parts_ ? std::make_unique<TParts>(*other.parts_) : nullptr;
    return *this;
  }
  TPartList(TPartList&&) noexcept = default;
  TPartList& operator=(TPartList&&) noexcept = default;

  TPartInfo& operator[](std::size_t index) {
    if (!parts_) parts_ = std::make_unique<TParts>();
    return (*parts_)[index];
  }
  const TPartInfo& operator[](std::size_t index) const { return Parts()[index]; }
  const TPartInfo* begin() const { return Parts().data(); }
  const TPartInfo* end() const { return Parts().data() + kCount; }
  static constexpr std::size_t size() { return kCount; }

 private:
  using TParts = std::array<TPartInfo, kCount>;
  const TParts& Parts() const {
    static const TParts kNone{};
    return parts_ ? *parts_ : kNone;
  }
  std::unique_ptr<TParts> parts_;
};

// Text that many records hold alike, such as the page their links were found
// on: records given the same TSharedText share one copy. Reads as a string.
// One pointer wide: an item record holds several.
class TSharedText {
 public:
  TSharedText() = default;
  TSharedText(std::string_view text) { *this = text; }
  TSharedText(const TSharedText& other) noexcept : text_(other.text_) {
    if (text_ != nullptr) text_->Refs.fetch_add(1, std::memory_order_relaxed);
  }
  TSharedText(TSharedText&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  ~TSharedText() { clear(); }
  TSharedText& operator=(const TSharedText& other) noexcept {
    TSharedText copy(other);
    std::swap(text_, copy.text_);
    return *this;
  }
  TSharedText& operator=(TSharedText&& other) noexcept {
    std::swap(text_, other.text_);
    return *this;
  }
  TSharedText& operator=(std::string_view text) {
    if (text.empty()) {
      clear();
    } else if (text_ == nullptr || text_->Text != text) {
      TSharedText fresh;
      fresh.text_ = new TText(text);
      std::swap(text_, fresh.text_);
    }
    return *this;
  }
  TSharedText& operator=(const std::string& text) { return *this = std::string_view(text); }
  TSharedText& operator=(const char* text) { return *this = std::string_view(text); }

  void clear() noexcept {
    if (text_ != nullptr && text_->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete text_;
    text_ = nullptr;
  }
  std::size_t find(std::string_view what, std::size_t from = 0) const { return str().find(what, from); }
  template <class TChar, class TTraits>
  friend std::basic_ostream<TChar, TTraits>& operator<<(std::basic_ostream<TChar, TTraits>& out,
                                                        const TSharedText& text) {
    return out << text.str();
  }

  const std::string& str() const {
    static const std::string kEmpty;
    return text_ != nullptr ? text_->Text : kEmpty;
  }
  operator const std::string&() const { return str(); }
  bool empty() const { return text_ == nullptr || text_->Text.empty(); }
  std::size_t size() const { return str().size(); }
  friend bool operator==(const TSharedText& a, std::string_view b) { return a.str() == b; }

 private:
  struct TText {
    explicit TText(std::string_view text) : Text(text) {}
    std::atomic<std::size_t> Refs{1};
    const std::string Text;
  };
  TText* text_ = nullptr;
};

struct TDownload;

// Ties an item to its row in the download list and its node in the content
// tree; rows and nodes carry the block as their data.
struct TDownloadLink {
  TDownload* Download = nullptr;
  void* ListItem = nullptr;
  void* TreeNode = nullptr;
};

// TDownload.Flags bits.
enum : uint32_t {
  dfQueued = 0x1,
  dfRequesting = 0x2,
  dfHeader = 0x4,
  dfReceiving = 0x8,
  dfDone = 0x10,
  dfMoved = 0x20,
  dfError = 0x40,
  dfCanceled = 0x80,
  dfRedirectKnown = 0x100,
  dfTypeExcluded = 0x200,
  dfOtherSite = 0x400,
  dfOutsideFolder = 0x800,
  dfSizeLimit = 0x1000,
  dfSpaceLimit = 0x2000,
  dfFiltered1 = 0x4000,
  dfFiltered2 = 0x8000,
  dfParsing = 0x10000,
  dfResume = 0x40000,
  dfRestart = 0x80000,
  dfUpdate = 0x100000,
  dfSelected = 0x200000,
  dfUnchanged = 0x400000,
  dfUpdated = 0x800000,
  dfLoginFailed = 0x2000000,
  dfRetryPending = 0x4000000,
  dfRequeue = 0x8000000,
};
// The project file keeps bits 0..27 only.
constexpr uint32_t kStoredFlagsMask = 0x0FFFFFFF;

// One download item. A new record is all zero except Size = -1.
// Texts that most items leave empty or hold alike (login, error, content
// type, referring page) are TSharedText: a copy made from another item's
// shares its bytes.
struct TDownload {
  // Ordered to pack: a project may hold hundreds of thousands of records.
  std::string Url;
  std::string Title;
  std::string SaveAs;  // the partial file is SaveAs + ".JX"
  TSharedText UserName;
  TSharedText Password;
  TSharedText ErrorText;
  TSharedText ContentType;
  TSharedText Referer;  // items found on one page share it
  TDateTime LastModified = 0;
  TDateTime SpareDate = 0;
  TPartList Parts;
  TDownloadLink* Link = nullptr;
  int32_t ResultCode = 0;
  uint32_t Flags = 0;
  int32_t FileType = 0;
  int32_t Level = 0;
  int32_t Received = 0;
  int32_t Size = -1;
  int32_t ResumeSupported = 0;
  int32_t LoadState = 0;
  int32_t SpareInt2 = 0;
  int32_t SpareInt3 = 0;
  int32_t StartReceived = 0;
  int32_t ListIndex = 0;
  int32_t RunFlags = 0;
  int32_t ChildActive = 0;
  uint8_t PartCount = 0;
};

// TDownload.RunFlags bits.
enum : int32_t {
  rfRemove = 1,          // dropped with its subtree; the list compaction removes it
  rfSizeCounted = 2,     // its size already counts against the free-space limit
  rfWaitingLogin = 4,    // its site login is being asked
  rfPartialKept = 8,     // finished, its file still under the partial name for its owner to write
  rfWaitingTarget = 16,  // its moved page waits for the outcome of the item it leads to
};

// The download parameters the manager fills and every worker copies.
struct TUrlInfo {
  std::string Url;
  std::string Host;
  std::string Document;
  std::string UserName;
  std::string Password;
  std::string Port;
  std::string ProxyHost;
  std::string ProxyPort;
  std::string ProxyUser;
  std::string ProxyPassword;
  std::string TempFile;
  std::string Cookie;
  std::string UserAgent;
  std::string Referer;
  uint8_t PassiveMode = 0;
  uint8_t BinaryMode = 0;
  int64_t ResumeFrom = 0;
  int64_t RangeEnd = 0;
  int32_t SlotIndex = 0;
  int32_t TimeOut = 0;
  int32_t Options = 15;
  TDateTime IfModifiedSince = 0;
};
constexpr int32_t kUrlOptionConditional = 0x200;

struct TUrlComponent {
  std::string Protocol;
  std::string Host;
  std::string Path;
  std::string Document;
  std::string UserName;
  std::string Password;
  std::string Port;
};

struct TSitePassword {
  std::string Spare;
  std::string Site;  // scheme "://" host and path
  std::string UserName;
  std::string Password;
  int32_t Refused = 0;
};

extern const std::array<const char*, 8> IdentifyAsNames;
extern const std::array<const char*, 4> SizeUnitNames;
extern const std::array<const char*, 8> ItemDisplayStateNames;

// The text of a project state; only the low 7 bits of `state` count.
std::string DownloadStatusToText(int32_t state);

}  // namespace quarrion
