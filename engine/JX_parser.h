// The HTML link rewriter: streams one saved page, offers every SRC, HREF and
// BACKGROUND value to its owner, writes the owner's replacement in its place
// and reports the page title; every other byte of the page comes out as it
// went in. BASE tags are taken out of the page and remembered in BaseHref.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/uClientUnit.h"
#include "platform/ProjectFolder.h"

namespace quarrion {

// A rewritten page is written to a hidden temporary beside it (this prefix and
// six letters or digits picked at random), which then takes the page's place. A
// run killed in between leaves it behind; the next run removes what matches.
inline constexpr std::string_view kRewriteTemporaryPrefix = ".quarrion-";
// True for a file name (no folder) of that exact shape.
bool IsRewriteTemporaryName(std::string_view fileName);

class THtmlParser;

// Sender only: ParseFile starts or ends.
using THtmlNotifyEvent = std::function<void(THtmlParser& sender)>;
// A link to resolve. newLink is written in place of the value exactly as
// returned (it carries its own quotes); left empty, the value stays as
// written. marker is written after the link as a zjx attribute when
// WriteMarkers is on.
using THtmlLinkEvent = std::function<void(
    THtmlParser& sender, const std::string& tagName, const std::string& attrName,
    const std::string& attrValue, const std::string& linkText, std::string& newLink, std::string& marker)>;
// The same question for a page that carries our markers: markerValue is the
// value of the zjx attribute found after the link, as written.
using THtmlLinkMarkedEvent =
    std::function<void(THtmlParser& sender, const std::string& tagName, const std::string& attrName,
                       const std::string& attrValue, const std::string& linkText,
                       const std::string& markerValue, std::string& newLink)>;
// A piece of text: the title, a script block, or a piece of output.
using THtmlTextEvent = std::function<void(THtmlParser& sender, std::string_view text)>;

// A block of memory for the link lists below. Big blocks are mapped from the
// system, not taken from the allocator: the links of a page scan are made on a
// page worker and given back on the main thread, where memory from the
// worker's allocator pool would stay with that pool. A big block of the usual
// size that is given back waits in a small process-wide cache for the next
// page's scan; past the cache's bound it is unmapped. Small blocks, all that a
// usual page needs, come from the allocator and cost no system call.
class TMappedBlock {
 public:
  TMappedBlock() = default;
  // At least `bytes`; raises std::bad_alloc when there is no memory.
  explicit TMappedBlock(std::size_t bytes);
  TMappedBlock(TMappedBlock&& other) noexcept { *this = std::move(other); }
  TMappedBlock& operator=(TMappedBlock&& other) noexcept;
  ~TMappedBlock() { Release(); }
  char* Data() const { return data_; }
  std::size_t Capacity() const { return capacity_; }
  void Release() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

// The first block of a list, from the allocator, and every later one, mapped:
// a page of a few hundred links takes no more than its first blocks.
inline constexpr std::size_t kFirstLinkBlockBytes = 4 * 1024;
inline constexpr std::size_t kLinkBlockBytes = 256 * 1024;

// Bytes kept in blocks: what is stored never moves, a long list of short
// texts costs no block of its whole size, and blocks whose texts are all
// used can be given back one by one.
class TTextArena {
 public:
  struct TRef {
    uint32_t Block = 0;
    uint32_t Offset = 0;
    uint32_t Size = 0;
  };
  TRef Add(std::string_view text);
  std::string_view operator[](TRef ref) const {
    return ref.Size == 0 ? std::string_view()
                         : std::string_view(blocks_[ref.Block].Memory.Data() + ref.Offset, ref.Size);
  }
  // Blocks made so far, released ones included; texts go to the last one or a new one.
  uint32_t BlockCount() const { return static_cast<uint32_t>(blocks_.size()); }
  // Gives back the blocks before `block`; their texts must not be read again.
  void ReleaseBefore(uint32_t block);
  void Clear() { blocks_.clear(); }

 private:
  struct TBlock {
    TMappedBlock Memory;
    std::size_t Used = 0;
  };
  std::vector<TBlock> blocks_;
};

// Records of a trivial type in blocks, by position: appends never move them
// and the blocks before a position can be given back.
template <class T>
class TRecordBlocks {
 public:
  static constexpr std::size_t kFirst = kFirstLinkBlockBytes / sizeof(T);
  static constexpr std::size_t kPerBlock = kLinkBlockBytes / sizeof(T);
  std::size_t size() const { return size_; }
  void push_back(const T& record) {
    const auto [block, at] = Place(size_);
    if (block == blocks_.size()) blocks_.emplace_back((block == 0 ? kFirst : kPerBlock) * sizeof(T));
    new (blocks_[block].Data() + at * sizeof(T)) T(record);
    ++size_;
  }
  const T& operator[](std::size_t index) const {
    const auto [block, at] = Place(index);
    return *std::launder(reinterpret_cast<const T*>(blocks_[block].Data() + at * sizeof(T)));
  }
  // Gives back the blocks that hold only records before `count`.
  void ReleaseBefore(std::size_t count) {
    const std::size_t whole = Place(count).first;  // blocks wholly before `count`
    for (std::size_t b = 0; b < whole && b < blocks_.size(); ++b) blocks_[b].Release();
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

 private:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  // The block of a position and its place in it.
  static std::pair<std::size_t, std::size_t> Place(std::size_t index) {
    if (index < kFirst) return {0, index};
    return {1 + (index - kFirst) / kPerBlock, (index - kFirst) % kPerBlock};
  }

  std::vector<TMappedBlock> blocks_;
  std::size_t size_ = 0;
};

// A link found by a page scan, as the decisions read it: views of the bytes
// the scan holds, valid until its links are released or the scan is changed.
struct TScannedLink {
  std::string_view TagName;   // as written
  std::string_view AttrName;  // upper case
  std::string_view Value;     // as written, quotes included
  std::string_view LinkText;  // decoded text before the link
  std::string_view BaseHref;  // the page's BASE address as it stood when the link was found
  std::size_t Hole = 0;       // where in the page's text (counted over all its pieces) the value goes
};

// The links of a page scan, in page order. A page may hold hundreds of
// thousands of them, so each costs its bytes and a few numbers: tag and
// attribute names are kept once per spelling, the base address once per
// change, a link text shared by the links that follow it once. The decisions
// release the links they have read (Release); only their holes stay.
class TScannedLinks {
 public:
  std::size_t size() const { return holes_.size(); }
  bool empty() const { return holes_.size() == 0; }
  // A link not yet released.
  TScannedLink operator[](std::size_t index) const;
  std::size_t Hole(std::size_t index) const { return holes_[index]; }
  void Add(std::string_view tagName, std::string_view attrName, std::string_view value,
           std::string_view linkText, std::string_view baseHref, std::size_t hole);
  void clear();
  // Gives back what the links before `count` hold but their holes.
  void Release(std::size_t count);

 private:
  struct TEntry {
    TTextArena::TRef Value;
    TTextArena::TRef Text;
    uint32_t TagName = 0;   // in names_
    uint32_t AttrName = 0;  // in names_
    uint32_t Base = 0;      // in bases_; 0: none
    uint32_t Block = 0;     // the oldest block of bytes_ it reads
  };
  uint32_t NameIndex(std::string_view name);

  TRecordBlocks<std::size_t> holes_;
  TRecordBlocks<TEntry> entries_;  // read only from released_ on
  std::size_t released_ = 0;
  TTextArena bytes_;
  TTextArena::TRef lastText_;
  std::vector<std::string> names_;
  std::vector<std::string> bases_{std::string()};
};

// What goes into each hole of a scanned page, in order: a link's decided text,
// or its value as written.
class TLinkFillers {
 public:
  void Add(std::string_view text) { refs_.push_back(bytes_.Add(text)); }
  std::size_t size() const { return refs_.size(); }
  std::string_view operator[](std::size_t index) const { return bytes_[refs_[index]]; }

 private:
  TTextArena bytes_;
  TRecordBlocks<TTextArena::TRef> refs_;
};

struct TScannedTitle {
  std::size_t LinksBefore = 0;  // links offered before the title
  std::string Text;
};
// Output is kept in pieces of at most this many bytes: a big page never needs
// one block of its whole size, which the allocator would then keep.
inline constexpr std::size_t kScanPieceBytes = 64 * 1024 - 64;
// Past kScanMemoryBytes held in memory, the pieces move to an unnamed
// temporary file: Spill holds the first SpilledBytes bytes of the text and
// Text the rest, so a page of any size costs a fixed amount here.
inline constexpr std::size_t kScanMemoryBytes = 1024 * 1024;
// A page tokenised ahead of the decisions on its links, so that the bytes are
// handled where they are read and only the links travel: each link value is
// left out of Text, and WriteScannedPage puts the decided text in its place.
struct TPageScan {
  std::vector<std::string> Text;  // the pieces, in order
  std::size_t TextSize = 0;       // their bytes together, the spilled ones included
  std::shared_ptr<THandleStream> Spill;
  std::size_t SpilledBytes = 0;
  TScannedLinks Links;
  std::vector<TScannedTitle> Titles;
  unsigned Mode = 0644;   // the page's permissions, kept by its rewrite
  bool Complete = false;  // the whole page was read: only then may it be rewritten
};

// The page is read in blocks of this many bytes: most pages in one read.
inline constexpr std::size_t kParserBlockSize = 64 * 1024;
// Whatever a page holds, the tokenizer keeps no more than a fixed amount of
// it: a tag is written out piece by piece once it grows past a bound, and an
// attribute longer than kMaxAttributeBytes is no usable link: it is written
// out as it stands and never offered. The text before a tag counts for the
// link text and the title up to kMaxLinkTextBytes. Output held behind waiting
// links past kMaxHeldBytes (or more than kMaxPendingLinks links) resolves them
// with the text read so far.
inline constexpr std::size_t kMaxAttributeBytes = 32 * 1024;
inline constexpr std::size_t kMaxLinkTextBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeldBytes = 256 * 1024;
inline constexpr std::size_t kMaxPendingLinks = 64;
// Name of the attribute that carries a marker after a rewritten link.
inline constexpr std::string_view kMarkerAttribute = "zjx";

class THtmlParser {
 public:
  THtmlParser();
  virtual ~THtmlParser() = default;
  THtmlParser(const THtmlParser&) = delete;
  THtmlParser& operator=(const THtmlParser&) = delete;

  // Tokenizes inStream from its start and writes the page to outStream (none:
  // parse only). Stream failures raise EStreamError; whatever a handler
  // raises passes through.
  virtual void Parse(TStream& inStream, TStream* outStream);
  // Rewrites the file in place: the new page is written to a temporary file
  // in the same folder, which then replaces the page in one rename (with
  // KeepBackup the page is first renamed to fileName + ".old"). A file that
  // cannot be opened raises EFOpenError; a page that cannot be saved raises
  // EFCreateError or EWriteError and the page stays as it was.
  virtual void ParseFile(const std::string& fileName);
  // Tokenizes fileName into scan, asking nothing of the handlers: the links,
  // titles and output are recorded in the order ParseFile offers and writes
  // them. What was read before a failure stays in scan (Complete false);
  // failures raise as in ParseFile.
  void ScanFile(const std::string& fileName, TPageScan& scan);
  // The same for a stream (Mode stays as scan had it).
  void Scan(TStream& inStream, TPageScan& scan);
  // Writes the page that ParseFile would have written (see WriteScannedPage) to out.
  static void FillScannedPage(const TPageScan& scan, const std::vector<std::string>& newLinks, TStream& out);
  static void FillScannedPage(const TPageScan& scan, const TLinkFillers& fillers, TStream& out);
  // Writes a scanned page over fileName as ParseFile would have written it
  // with newLinks[i] returned for scan.Links[i] ("" or a missing entry keeps
  // the value as written). Raises as ParseFile does; the page then stays as it was.
  // With `partial`, the file the page was scanned from under another name,
  // the page goes from there to fileName: the partial file is removed once
  // the new page is in place, and takes fileName itself when the new page
  // cannot be written (it stays where it is when even that fails).
  // Every file is read, made, renamed and removed through `folder`: a link
  // below it, at the page or on its way, fails the write.
  static void WriteScannedPage(const platform::TProjectFolder& folder, const std::string& fileName,
                               const TPageScan& scan, const std::vector<std::string>& newLinks,
                               bool keepBackup, const std::string& partial = std::string());
  // The same with fillers[i] written in the hole of scan.Links[i] (the links
  // may have been released). Fillers that do not match the links one for one
  // raise EWriteError: the page stays as it was.
  static void WriteScannedPage(const platform::TProjectFolder& folder, const std::string& fileName,
                               const TPageScan& scan, const TLinkFillers& fillers, bool keepBackup,
                               const std::string& partial = std::string());

  // Context set by the caller and read by the link handler.
  std::string PageUrl;
  std::string DefaultDocument;
  int32_t ItemIndex = 0;
  int32_t Level = 0;
  std::string LocalFolder;
  // The project folder the page lies in: ParseFile and ScanFile read the
  // page, write it back and hold a scan's overflow only through it. Null:
  // the page's own folder stands for it.
  std::shared_ptr<const platform::TProjectFolder> Folder;
  bool KeepBackup = false;
  bool WriteMarkers = false;
  bool NoOutput = false;
  bool FollowLinks = false;

  THtmlLinkEvent OnLink;
  THtmlNotifyEvent OnBegin;
  THtmlNotifyEvent OnEnd;
  THtmlTextEvent OnTitle;
  // "SCRIPT = " + the whole block, tags included. The block is kept in memory
  // to the end: the one event not bounded by the limits above.
  THtmlTextEvent OnScript;
  THtmlLinkMarkedEvent OnLinkMarked;
  THtmlTextEvent OnOutput;  // each piece as it reaches the output, in order

  // The link being resolved (set while OnLink or OnLinkMarked runs).
  std::string TagName;    // as written
  std::string LinkAttr;   // upper case
  std::string LinkValue;  // as written, quotes included
  // Decoded text before the current tag: read it in the handlers above or
  // once Parse has returned (it is decoded only when something reads it).
  std::string LastText;
  std::string MarkerName;
  std::string MarkerValue;
  std::string RawText;   // the text behind LastText, as written
  std::string BaseHref;  // last BASE HREF without its quotes; "" when the page has none

  // Bytes the tokenizer holds in its buffers right now (capacity, not size):
  // stays within a fixed bound set by the limits above while OnScript is unbound.
  std::size_t BufferedBytes() const;

 private:
  enum class TState : uint8_t { Text, TagOpen, MarkupOpen, MarkupDash, Tag, Comment, Script };
  // What a tag is, decided from its name when it ends or when it grows too
  // long to keep; Opaque: a name that never ended, written out as it stands.
  enum class TTagKind : uint8_t { Undecided, Ordinary, Base, Script, ScriptEnd, TitleEnd, Opaque };
  // The attribute states browsers go through inside a tag.
  enum class TTagState : uint8_t {
    Name,
    BeforeAttrName,
    AttrName,
    AfterAttrName,
    BeforeAttrValue,
    ValueDoubleQuoted,
    ValueSingleQuoted,
    ValueUnquoted,
    AfterValueQuoted,
    SelfClosing
  };
  // Offsets into tagText_; a quoted value includes its quotes. A Passed
  // attribute grew too long: its bytes went out as they came, its offsets
  // mean nothing.
  struct TAttribute {
    std::size_t NameStart = 0;
    std::size_t NameEnd = 0;
    bool HasValue = false;
    bool Passed = false;
    std::size_t ValueStart = 0;
    std::size_t ValueEnd = 0;
    std::size_t End = 0;  // one past the attribute's last byte
  };
  // A link waiting for the text after it, and the output that followed it.
  struct TPendingLink {
    std::string TagName;
    std::string LinkAttr;
    std::string LinkValue;
    std::string MarkerName;
    std::string MarkerValue;
    std::string Held;
  };
  // The waiting links, in slots used again for the next ones: a page of many
  // links allocates their texts a few times, not once a link. What a slot
  // keeps between links is bounded (kKeptSlotBytes a text, kKeptSlots slots).
  class TPendingLinks {
   public:
    static constexpr std::size_t kKeptSlotBytes = 1024;
    static constexpr std::size_t kKeptSlots = kMaxPendingLinks + 8;
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    TPendingLink& back() { return slots_[count_ - 1]; }
    const TPendingLink* begin() const { return slots_.data(); }
    const TPendingLink* end() const { return slots_.data() + count_; }
    // An empty slot at the end.
    TPendingLink& Add();
    // Empties the list; big texts and spare slots go back to the allocator.
    void clear();
    void swap(TPendingLinks& other) noexcept {
      slots_.swap(other.slots_);
      std::swap(count_, other.count_);
    }
    // The bytes the slots hold, used or not.
    std::size_t Bytes() const;

   private:
    std::vector<TPendingLink> slots_;
    std::size_t count_ = 0;
  };

  void ScanStream(TStream& inStream, TPageScan& scan, std::size_t sizeHint);
  void ResetState();
  void ProcessBlock(const char* data, std::size_t size);
  void ProcessByte(char c);
  std::size_t HeldRoom(std::size_t n) const;
  std::size_t CommentRun(const char* p, std::size_t n);
  std::size_t ScriptRun(const char* p, std::size_t n);
  void CountCommentByte(char c);
  void ProcessScriptByte(char c);
  void AppendRawText(std::string_view text);
  void BeginTag(std::string_view prefix, bool fromText);
  bool FeedTag(char c);
  std::size_t FeedTag(const char* p, std::size_t n, bool& ended);
  std::size_t StepTag(const char* p, std::size_t n, bool& ended);
  void KeepTagBytes(const char* p, std::size_t taken, bool ended);
  bool AttributeOpen() const;
  void DecideTag();
  void SpillTag();
  void ConsumeTag(std::size_t upTo, std::size_t complete);
  void RewriteAttributes(std::size_t upTo, std::size_t complete);
  void DispatchTag();
  bool HeldOver() const;
  void ResolveEarly();
  void ResolvePending();
  void FinishParse();
  void FlushRun();
  void Emit(std::string_view piece);
  void EmitNow(std::string_view piece);
  const std::string& TextBefore();
  void Deliver(std::string_view piece);
  void FlushOut();
  void SpillScan();

  TStream* out_ = nullptr;
  TPageScan* scan_ = nullptr;
  std::size_t scanSizeHint_ = 0;  // the size of the page being scanned
  // Where a scan's overflow file goes (the page's folder), and the project
  // folder it is made through; set while ScanFile runs.
  std::string spillFolder_;
  std::shared_ptr<const platform::TProjectFolder> spillThrough_;
  TState state_ = TState::Text;
  std::string markup_;  // "<", "<!" or "<!-" until the next byte tells what it opens
  std::string run_;     // comment or script bytes (or a "<" that opened nothing) not yet emitted
  std::string outBuf_;
  TPendingLinks pending_;
  TPendingLinks resolving_;    // the links going out now
  std::size_t heldBytes_ = 0;  // output held by pending_
  bool linksInTag_ = false;    // the open tag holds waiting links

  TTagState tagState_ = TTagState::Name;
  std::string tagText_;
  // While a tag that ended in the block being read is dispatched: its bytes
  // there, read in place of tagText_.
  std::string_view tagView_;
  std::string_view Tag() const { return tagView_.data() != nullptr ? tagView_ : std::string_view(tagText_); }
  std::size_t nameEnd_ = 0;
  std::vector<TAttribute> attrs_;
  TTagKind tagKind_ = TTagKind::Undecided;
  std::string tagName_;  // as written, once decided
  bool baseSeen_ = false;

  int dashRun_ = 0;        // dashes in a row in a comment, the opening's two included
  int contentDashes_ = 0;  // the same without the opening's
  bool bangAfterDashes_ = false;

  std::string lastRaw_;          // the text LastText is decoded from
  bool lastTextDecoded_ = true;  // LastText holds it decoded
  std::string scriptText_;
  std::string scriptTail_;  // a possible "</script" not yet known to be one
};

}  // namespace quarrion
