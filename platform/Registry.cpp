/*
 * Implements the settings store on top of one text file per root. TParser turns the file text into
 * a map of keys. The map compares key paths and value names without regard to ASCII case, and
 * TStore::Serialize writes it back in sorted, canonical form. TRegistry reads from an in-memory
 * TStore and applies each write to it at once, while also queuing the write as a TPendingOp. Flush
 * reloads the file, replays the queue onto it in order and saves through a temporary file renamed
 * over the store. A process-wide mutex keeps one flush at a time.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/Paths.h"

namespace platform {

namespace {

// Must be the file's first line exactly; Serialize writes it and the parser rejects anything else
// there.
constexpr std::string_view kHeader = "QuarrionRegistry 1";
// A store file is a few kilobytes; anything this large is not ours.
constexpr size_t kMaxStoreFileSize = 16u << 20;

// Serialises flushes inside the process: each one reads the file, merges and
// renames, and two of them interleaving would drop one side's changes.
std::mutex storeFileLock;

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Byte-wise ordering on ASCII-lowercased bytes, compared as unsigned; a shorter string that is a
// prefix sorts first, so "ab" < "AbC". Names differing only in case compare equal and share one
// map entry. is_transparent lets find take a string_view without building a std::string.
struct CiLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto ca = static_cast<unsigned char>(AsciiLower(a[i]));
      const auto cb = static_cast<unsigned char>(AsciiLower(b[i]));
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }
};

// Equality under the same folding as CiLess; used where a prefix of a path must be compared, which
// a map lookup cannot do.
bool CiEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Only the member matching Type is meaningful: Data for String and Binary, Int for Integer.
struct TValue {
  TRegDataType Type = TRegDataType::None;
  std::string Name;
  std::string Data;  // string or binary bytes
  int32_t Int = 0;
};

// The map key is this same spelling; lookups match any case, but output uses Path.
struct TKey {
  std::string Path;  // as first created
  std::map<std::string, TValue, CiLess> Values;
};

// Phrases spliced into type-error messages as "is <a> , not <b>".
const char* TypeName(TRegDataType t) {
  switch (t) {
    case TRegDataType::String:
      return "a string";
    case TRegDataType::Integer:
      return "a 32-bit integer";
    case TRegDataType::Binary:
      return "a binary value";
    case TRegDataType::None:
      break;
  }
  return "nothing";
}

// ---- text form --------------------------------------------------------------

bool NeedsEscape(unsigned char c) {
  // Space (0x20) is the field separator, so escaping it keeps every field free of blanks; '%' is
  // escaped so it always starts an escape.
  return c <= 0x20 || c == 0x7F || c == '%';
}

// Each escaped byte becomes "%" plus two uppercase hex digits, so a space becomes "%20".
// escapeSlash is set for key names inside a path, where a raw "/" would split the name.
void AppendEscaped(std::string& out, std::string_view s, bool escapeSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c) || (escapeSlash && c == '/')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// Returns -1 for a non-hex character so callers can test both digits with one check.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Line-oriented parser over a view of the text; the text must outlive Parse. lineNo_ tracks the
// line being read so every Fail message names it.
class TParser {
 public:
  TParser(std::string_view text, std::string_view fileName) : text_(text), fileName_(fileName) {}

  // The first line must be the header; later lines are blank, comments, "key" lines or value lines
  // that attach to the most recent key. Any error throws ERegistryCorrupt, so no partial map is
  // returned.
  std::map<std::string, TKey, CiLess> Parse() {
    std::map<std::string, TKey, CiLess> keys;
    TKey* current = nullptr;
    size_t pos = 0;
    bool sawHeader = false;
    while (pos < text_.size()) {
      size_t end = text_.find('\n', pos);
      if (end == std::string_view::npos) end = text_.size();
      const std::string_view line = text_.substr(pos, end - pos);
      // After the last line without a trailing newline pos passes the end and the loop stops; a
      // final "\n" adds no empty line.
      pos = end + 1;
      ++lineNo_;
      if (!sawHeader) {
        if (line != kHeader)
          Fail("not a Quarrion settings file (the first line should be \"QuarrionRegistry 1\")");
        sawHeader = true;
        continue;
      }
      // Blank and "#" lines are still counted, so lineNo_ stays the file's real line number.
      if (line.empty() || line.front() == '#') continue;
      // Split never returns an empty vector, so fields[0] is always present.
      const std::vector<std::string_view> fields = Split(line);
      const std::string_view kind = fields[0];
      if (kind == "key") {
        if (fields.size() != 2) Fail("a key line has the form \"key <path>\"");
        const std::string path = ParsePath(fields[1]);
        if (keys.contains(path)) Fail("the key \"" + path + "\" is listed twice");
        current = &keys[path];
        current->Path = path;
        continue;
      }
      if (kind != "str" && kind != "int" && kind != "bin") Fail("unknown entry \"" + Printable(kind) + "\"");
      if (fields.size() != 3) Fail("a value line has the form \"" + std::string(kind) + " <name> <data>\"");
      if (!current) Fail("a value comes before any key");
      TValue v;
      v.Name = Unescape(fields[1]);
      if (kind == "str") {
        v.Type = TRegDataType::String;
        v.Data = Unescape(fields[2]);
      } else if (kind == "int") {
        v.Type = TRegDataType::Integer;
        const std::string_view f = fields[2];
        // from_chars accepts an optional '-' but no '+' or blanks. The field must be non-empty and
        // fully consumed, so "12x" fails, and a value outside int32_t yields result_out_of_range
        // and fails.
        const auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v.Int);
        if (f.empty() || ec != std::errc() || ptr != f.data() + f.size())
          Fail("\"" + Printable(f) + "\" is not a 32-bit integer");
      } else {
        v.Type = TRegDataType::Binary;
        v.Data = Unhex(fields[2]);
      }
      // The check uses CiLess, so "Width" and "width" under one key count as a duplicate.
      if (current->Values.contains(v.Name)) Fail("the value \"" + Printable(v.Name) + "\" is listed twice");
      // The name is copied out before v is moved into the map, so the map key does not depend on
      // the moved-from v.
      std::string name = v.Name;
      current->Values.emplace(std::move(name), std::move(v));
    }
    if (!sawHeader && !text_.empty()) Fail("not a Quarrion settings file");
    return keys;
  }

 private:
  // Throws instead of returning, so every check reads as a guard and parsing stops at the first
  // error.
  [[noreturn]] void Fail(const std::string& what) const {
    throw ERegistryCorrupt("settings store " + std::string(fileName_) + " line " + std::to_string(lineNo_) +
                           ": " + what);
  }

  // Caps the quoted text at 64 bytes and escapes it, so a message about a binary or huge field
  // stays one short readable line.
  static std::string Printable(std::string_view s) {
    std::string out;
    AppendEscaped(out, s.substr(0, 64), false);
    return out;
  }

  // Splits on every single blank, so "str  b" yields {"str", "", "b"}: an empty name, the key's
  // default value.
  static std::vector<std::string_view> Split(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
      const size_t sp = line.find(' ', start);
      if (sp == std::string_view::npos) {
        fields.push_back(line.substr(start));
        return fields;
      }
      fields.push_back(line.substr(start, sp - start));
      start = sp + 1;
    }
  }

  std::string Unescape(std::string_view f) const {
    std::string out;
    out.reserve(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
      const auto c = static_cast<unsigned char>(f[i]);
      if (c == '%') {
        // Needs two more bytes after '%': for "%41" (size 3) at i = 0, i + 2 = 2 < 3 passes; "%4"
        // fails.
        if (i + 2 >= f.size()) Fail("a \"%\" escape is cut short");
        const int h = HexDigit(f[i + 1]);
        const int l = HexDigit(f[i + 2]);
        if (h < 0 || l < 0) Fail("a \"%\" escape needs two hex digits");
        out += static_cast<char>(h * 16 + l);
        i += 2;
      } else if (c < 0x20 || c == 0x7F) {
        Fail("a control character stands unescaped");
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  // An empty field is the root path "". Each "/"-separated part is unescaped separately, so an
  // escaped "%2F" still cannot smuggle a separator into a name.
  std::string ParsePath(std::string_view f) const {
    if (f.empty()) return {};
    std::string path;
    size_t start = 0;
    for (;;) {
      const size_t slash = f.find('/', start);
      const std::string_view part = f.substr(start, slash == std::string_view::npos ? f.npos : slash - start);
      if (part.empty()) Fail("a key path has an empty key name");
      const std::string name = Unescape(part);
      if (name.find_first_of("/\\") != std::string::npos) Fail("a key name holds \"/\" or \"\\\"");
      if (!path.empty()) path += '/';
      path += name;
      if (slash == std::string_view::npos) return path;
      start = slash + 1;
    }
  }

  // Pairs of hex digits become bytes in order: "0aFF" gives the bytes 0x0A and 0xFF. Either case
  // of hex digit is accepted.
  std::string Unhex(std::string_view f) const {
    if (f.size() % 2 != 0) Fail("a binary value has an odd number of hex digits");
    std::string out;
    out.reserve(f.size() / 2);
    for (size_t i = 0; i < f.size(); i += 2) {
      const int h = HexDigit(f[i]);
      const int l = HexDigit(f[i + 1]);
      if (h < 0 || l < 0) Fail("a binary value holds a character that is not a hex digit");
      out += static_cast<char>(h * 16 + l);
    }
    return out;
  }

  std::string_view text_;
  std::string_view fileName_;
  int lineNo_ = 0;
};

}  // namespace

// The case-insensitive path→key map for one root; the root key "" is present after Parse and after
// Delete.
struct TRegistry::TStore {
  std::map<std::string, TKey, CiLess> Keys;

  TKey* Find(std::string_view path) {
    const auto it = Keys.find(path);
    return it == Keys.end() ? nullptr : &it->second;
  }

  // Creates the key and every missing parent; the root ("") always exists.
  // A new key is spelt under its parent as the parent was first spelt.
  TKey& Create(const std::string& path) {
    // Walks the path one prefix at a time, and spelt holds the stored spelling of the deepest
    // prefix found so far. With "SOFTWARE" stored, Create("software/App") reuses "SOFTWARE" and
    // then adds "SOFTWARE/App".
    std::string spelt;
    size_t start = 0;
    for (;;) {
      const size_t slash = path.find('/', start);
      const size_t end = slash == std::string::npos ? path.size() : slash;
      if (TKey* known = Find(std::string_view(path).substr(0, end))) {
        spelt = known->Path;
      } else {
        if (!spelt.empty()) spelt += '/';
        spelt.append(path, start, end - start);
        Keys[spelt].Path = spelt;
      }
      // The final Find matches case-insensitively, so it returns the key whether it was found or
      // created.
      if (slash == std::string::npos) return *Find(path);
      start = slash + 1;
    }
  }

  bool Delete(const std::string& path) {
    // Clears every key and re-inserts the root.
    if (path.empty()) {  // the root itself stays; it loses everything below it
      const bool had = !Keys.empty();
      Keys.clear();
      Keys[""];
      return had;
    }
    bool found = false;
    for (auto it = Keys.begin(); it != Keys.end();) {
      const std::string_view p = it->first;
      // A key is below path when path plus "/" is a case-insensitive prefix of it; "ab/c" is below
      // "AB", while "abc" is not.
      const bool below =
          p.size() > path.size() && p[path.size()] == '/' && CiEqual(p.substr(0, path.size()), path);
      if (below || CiEqual(p, path)) {
        // Only an exact match sets found; sub-keys are removed alongside it but do not count as
        // finding the key.
        found = found || CiEqual(p, path);
        it = Keys.erase(it);
      } else {
        ++it;
      }
    }
    return found;
  }

  // Builds a TStore from file text; an empty text gives a store holding only the root.
  static TStore Parse(std::string_view text, std::string_view fileName) {
    TStore store;
    store.Keys = TParser(text, fileName).Parse();
    // A file may list only the deepest keys; their parents exist all the same.
    std::vector<std::string> paths;
    // Paths are copied first so the loop walks a fixed list rather than the keys Create adds while
    // it runs.
    for (const auto& [path, key] : store.Keys) paths.push_back(path);
    for (const auto& p : paths) store.Create(p);
    store.Create("");
    return store;
  }

  // Keys come out in CiLess order and values in name order, so equal stores always serialise to
  // the same bytes.
  std::string Serialize() const {
    std::string out(kHeader);
    out += '\n';
    for (const auto& [path, key] : Keys) {
      // An empty root is left out, so an empty store serialises to the header line alone.
      if (path.empty() && key.Values.empty()) continue;
      out += "key ";
      AppendEscapedPath(out, key.Path);
      out += '\n';
      for (const auto& [name, v] : key.Values) {
        switch (v.Type) {
          case TRegDataType::String:
            out += "str ";
            AppendEscaped(out, v.Name, false);
            out += ' ';
            AppendEscaped(out, v.Data, false);
            break;
          case TRegDataType::Integer:
            out += "int ";
            AppendEscaped(out, v.Name, false);
            out += ' ';
            out += std::to_string(v.Int);
            break;
          case TRegDataType::Binary: {
            static const char kHex[] = "0123456789ABCDEF";
            out += "bin ";
            AppendEscaped(out, v.Name, false);
            out += ' ';
            for (const char ch : v.Data) {
              const auto c = static_cast<unsigned char>(ch);
              out += kHex[c >> 4];
              out += kHex[c & 15];
            }
            break;
          }
          case TRegDataType::None:
            // continue skips to the next value and so writes no line, not even the newline, for a
            // None value.
            continue;
        }
        out += '\n';
      }
    }
    return out;
  }

  // Escapes each name separately with slashes escaped, then joins the names with raw "/"; the
  // parser splits the same way.
  static void AppendEscapedPath(std::string& out, std::string_view path) {
    size_t start = 0;
    for (;;) {
      const size_t slash = path.find('/', start);
      AppendEscaped(out, path.substr(start, slash == std::string_view::npos ? path.npos : slash - start),
                    true);
      if (slash == std::string_view::npos) return;
      out += '/';
      start = slash + 1;
    }
  }
};

// One queued change. Path is the resolved key path; Value carries the full value for SetValue and
// only the name for RemoveValue.
struct TRegistry::TPendingOp {
  enum TKind { CreateKey, SetValue, RemoveValue, RemoveKey } Kind;
  std::string Path;
  TValue Value;
};

namespace {

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Throws when ConfigDir() returns an empty string, since no path can be built.
std::string StoreFile(TRegRoot root) {
  const std::string dir = ConfigDir();
  if (dir.empty()) throw ERegistryException("no folder for the settings store: HOME is not set");
  return dir + "/" + RegistryFileName(root);
}

// Reads a root's store; a missing or empty file is an empty store.
TRegistry::TStore LoadStoreFile(TRegRoot root) {
  const std::string path = StoreFile(root);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error; it reads as an empty store and is created on the first save.
    if (errno == ENOENT) return TRegistry::TStore::Parse("", path);
    throw ERegistryException("cannot read the settings store " + path + ": " + ErrnoText(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw ERegistryException("cannot read the settings store " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so reading stops soon after crossing the limit instead of loading
    // an arbitrarily large file.
    if (text.size() > kMaxStoreFileSize) {
      ::close(fd);
      throw ERegistryCorrupt("settings store " + path + " is too large to be ours");
    }
  }
  ::close(fd);
  return TRegistry::TStore::Parse(text, path);
}

// Creates the folder and its missing parents, private to the owner.
void MakeFolders(const std::string& dir) {
  // The search starts at 1 so a leading "/" does not produce an empty prefix. "/home/u/.config"
  // creates "/home", "/home/u" and "/home/u/.config" in turn, and any that already exist are
  // skipped.
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = dir.find('/', slash);
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      throw ERegistryException("cannot create the folder " + part + ": " + ErrnoText(errno));
    if (slash != std::string::npos) ++slash;
  }
}

// write may accept fewer bytes than asked for; the loop resends the remainder, and an EINTR
// retries.
void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ERegistryException("cannot write the settings store " + path + ": " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Temporary file, flushed to disk, then renamed over the store: a reader sees
// the old file or the new one, never half of either.
void SaveStoreFile(TRegRoot root, const TRegistry::TStore& store) {
  const std::string path = StoreFile(root);
  const std::string dir = path.substr(0, path.rfind('/'));
  MakeFolders(dir);
  std::string tmp = path + ".XXXXXX";
  // The temporary sits in the store's folder so the later rename stays within one file system.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw ERegistryException("cannot write the settings store " + path + ": " + ErrnoText(errno));
  try {
    // Sets the mode explicitly so the store is owner-only whatever the process umask is.
    if (::fchmod(fd, 0600) != 0)
      throw ERegistryException("cannot write the settings store " + path + ": " + ErrnoText(errno));
    WriteAll(fd, store.Serialize(), path);
    // The data is on disk before the rename makes the name point at it.
    if (::fsync(fd) != 0)
      throw ERegistryException("cannot write the settings store " + path + ": " + ErrnoText(errno));
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      throw ERegistryException("cannot write the settings store " + path + ": " + ErrnoText(err));
    }
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Up to here any failure removes the temporary, and the old store is untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw ERegistryException("cannot replace the settings store " + path + ": " + ErrnoText(err));
  }
  // Syncing the folder makes the rename itself durable; a failure to open it is ignored, since the
  // rename has already happened.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

// Any root other than ClassesRoot maps to "user.reg".
std::string RegistryFileName(TRegRoot root) {
  return root == TRegRoot::ClassesRoot ? "classes.reg" : "user.reg";
}

// Parse then Serialize: the output is sorted, has parent keys filled in and uses canonical
// escapes.
std::string NormalizeRegistryText(std::string_view text, std::string_view fileName) {
  return TRegistry::TStore::Parse(text, fileName).Serialize();
}

TRegistry::TRegistry(TRegRoot root) : root_(root) {}

TRegistry::~TRegistry() {
  try {
    Flush();
  } catch (const std::exception&) {
    // Nowhere to report from a destructor; CloseKey is the checked path.
  }
}

// With pending writes already applied to store_, reloading would drop them, so a fresh read
// happens only when there is no store yet or nothing is queued.
void TRegistry::ReloadIfClean() {
  if (!store_ || pending_.empty()) store_ = std::make_unique<TStore>(LoadStoreFile(root_));
}

// Turns a caller's key into a path from the root: "/Other" gives "Other", and "Sub/X" with
// "Software/App" open gives "Software/App/Sub/X". "" means the open key (root if none), and "/"
// means the root.
std::string TRegistry::Resolve(std::string_view key) const {
  if (key.find('\\') != std::string_view::npos)
    throw ERegistryException("key paths use \"/\", not \"\\\": " + std::string(key));
  std::string path;
  if (!key.empty() && key.front() == '/') {
    key.remove_prefix(1);
  } else if (hasCurrent_) {
    path = currentPath_;
  }
  // One trailing "/" is tolerated; "a//b" still fails below on the empty name.
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  size_t start = 0;
  while (start <= key.size() && !key.empty()) {
    const size_t slash = key.find('/', start);
    const std::string_view part =
        key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (part.empty()) throw ERegistryException("a key path has an empty key name: " + std::string(key));
    if (!path.empty()) path += '/';
    path += part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

const std::string& TRegistry::RequireCurrent() const {
  if (!hasCurrent_) throw ERegistryException("no registry key is open");
  return currentPath_;
}

// Used twice for every op: once at once on the in-memory store, and again when Flush replays the
// queue onto a fresh load.
void TRegistry::Apply(const TPendingOp& op) {
  switch (op.Kind) {
    case TPendingOp::CreateKey:
      store_->Create(op.Path);
      break;
    case TPendingOp::SetValue: {
      TKey& key = store_->Create(op.Path);
      // Erasing first lets a write under a different case replace the old entry and its spelling;
      // emplace alone would keep the old one.
      key.Values.erase(op.Value.Name);
      key.Values.emplace(op.Value.Name, op.Value);
      break;
    }
    case TPendingOp::RemoveValue:
      // A key removed meanwhile (for example by another writer before a flush replay) turns this
      // into a no-op.
      if (TKey* key = store_->Find(op.Path)) key->Values.erase(op.Value.Name);
      break;
    case TPendingOp::RemoveKey:
      store_->Delete(op.Path);
      break;
  }
}

// Pending ops are cleared only after SaveStoreFile returns. If saving throws, the queue stays and
// a later flush tries again.
void TRegistry::Flush() {
  if (pending_.empty()) return;
  std::lock_guard lock(storeFileLock);
  // Merge into the file as it is now, not as it was when we read it.
  store_ = std::make_unique<TStore>(LoadStoreFile(root_));
  // Replays in the order the calls were made, so a write after a delete recreates the key.
  for (const TPendingOp& op : pending_) Apply(op);
  SaveStoreFile(root_, *store_);
  pending_.clear();
}

bool TRegistry::KeyExists(std::string_view key) {
  const std::string path = Resolve(key);
  ReloadIfClean();
  return store_->Find(path) != nullptr;
}

// Both outcomes go through ReloadIfClean, so an object with nothing queued sees the file as it is
// now.
bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
  const std::string path = Resolve(key);
  ReloadIfClean();
  if (!store_->Find(path)) {
    if (!canCreate) return false;
    TPendingOp op{TPendingOp::CreateKey, path, {}};
    Apply(op);
    pending_.push_back(std::move(op));
  }
  // The current path takes the stored spelling, so opening "software" when "Software" exists sets
  // "Software".
  currentPath_ = store_->Find(path)->Path;
  hasCurrent_ = true;
  return true;
}

void TRegistry::CloseKey() {
  hasCurrent_ = false;
  currentPath_.clear();
  Flush();
}

bool TRegistry::DeleteKey(std::string_view key) {
  const std::string path = Resolve(key);
  ReloadIfClean();
  if (!store_->Find(path)) return false;
  TPendingOp op{TPendingOp::RemoveKey, path, {}};
  Apply(op);
  pending_.push_back(std::move(op));
  // Deleting the open key, or one of its parents, leaves no current key.
  if (hasCurrent_ && !store_->Find(currentPath_)) {
    hasCurrent_ = false;
    currentPath_.clear();
  }
  return true;
}

namespace {

// nullptr for a missing key or value; the name is looked up case-insensitively.
const TValue* FindValue(TRegistry::TStore& store, const std::string& path, std::string_view name) {
  TKey* key = store.Find(path);
  if (!key) return nullptr;
  const auto it = key->Values.find(name);
  return it == key->Values.end() ? nullptr : &it->second;
}

// The value, or nullptr when missing; raises when it has another type.
const TValue* Typed(TRegistry::TStore& store, const std::string& path, std::string_view name,
                    TRegDataType wanted) {
  // A missing value is nullptr so reads return false, while a value of another type raises.
  const TValue* v = FindValue(store, path, name);
  if (v && v->Type != wanted)
    throw ERegistryTypeError("the value \"" + std::string(name) + "\" of \"" + path + "\" is " +
                             TypeName(v->Type) + ", not " + TypeName(wanted));
  return v;
}

}  // namespace

// These value calls use store_ as it stands, without reloading the file.
bool TRegistry::ValueExists(std::string_view name) {
  return FindValue(*store_, RequireCurrent(), name) != nullptr;
}

TRegDataType TRegistry::GetDataType(std::string_view name) {
  const TValue* v = FindValue(*store_, RequireCurrent(), name);
  return v ? v->Type : TRegDataType::None;
}

bool TRegistry::DeleteValue(std::string_view name) {
  const std::string& path = RequireCurrent();
  if (!FindValue(*store_, path, name)) return false;
  TPendingOp op{TPendingOp::RemoveValue, path, {}};
  op.Value.Name = name;
  Apply(op);
  pending_.push_back(std::move(op));
  return true;
}

bool TRegistry::ReadString(std::string_view name, std::string& value) {
  const TValue* v = Typed(*store_, RequireCurrent(), name, TRegDataType::String);
  if (!v) return false;
  value = v->Data;
  return true;
}

bool TRegistry::ReadInteger(std::string_view name, int32_t& value) {
  const TValue* v = Typed(*store_, RequireCurrent(), name, TRegDataType::Integer);
  if (!v) return false;
  value = v->Int;
  return true;
}

bool TRegistry::ReadBool(std::string_view name, bool& value) {
  int32_t i = 0;
  if (!ReadInteger(name, i)) return false;
  value = i != 0;
  return true;
}

bool TRegistry::ReadBinary(std::string_view name, std::string& value) {
  const TValue* v = Typed(*store_, RequireCurrent(), name, TRegDataType::Binary);
  if (!v) return false;
  value = v->Data;
  return true;
}

bool TRegistry::ReadFloat(std::string_view name, double& value) {
  const TValue* v = Typed(*store_, RequireCurrent(), name, TRegDataType::Binary);
  if (!v) return false;
  if (v->Data.size() != 8)
    throw ERegistryTypeError("the value \"" + std::string(name) + "\" of \"" + currentPath_ + "\" holds " +
                             std::to_string(v->Data.size()) + " bytes, not an 8-byte floating-point number");
  uint64_t bits = 0;
  // Byte 0 is least significant: 1.0 (0x3FF0000000000000) is stored as 00 00 00 00 00 00 F0 3F.
  for (int i = 7; i >= 0; --i)
    bits = (bits << 8) | static_cast<unsigned char>(v->Data[static_cast<size_t>(i)]);
  value = std::bit_cast<double>(bits);
  return true;
}

// Every write creates the current key in the store if another DeleteKey removed it, since SetValue
// goes through Create.
void TRegistry::WriteString(std::string_view name, std::string_view value) {
  TPendingOp op{TPendingOp::SetValue, RequireCurrent(), {}};
  op.Value = TValue{TRegDataType::String, std::string(name), std::string(value), 0};
  Apply(op);
  pending_.push_back(std::move(op));
}

void TRegistry::WriteInteger(std::string_view name, int32_t value) {
  TPendingOp op{TPendingOp::SetValue, RequireCurrent(), {}};
  op.Value = TValue{TRegDataType::Integer, std::string(name), {}, value};
  Apply(op);
  pending_.push_back(std::move(op));
}

void TRegistry::WriteBool(std::string_view name, bool value) {
  WriteInteger(name, value ? 1 : 0);
}

void TRegistry::WriteBinary(std::string_view name, std::string_view bytes) {
  TPendingOp op{TPendingOp::SetValue, RequireCurrent(), {}};
  op.Value = TValue{TRegDataType::Binary, std::string(name), std::string(bytes), 0};
  Apply(op);
  pending_.push_back(std::move(op));
}

void TRegistry::WriteFloat(std::string_view name, double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  std::string bytes(8, '\0');
  // Stores the bits least significant byte first, the order ReadFloat reassembles.
  for (size_t i = 0; i < 8; ++i, bits >>= 8) bytes[i] = static_cast<char>(bits & 0xFF);
  WriteBinary(name, bytes);
}

}  // namespace platform
