// The typed settings store our code reaches as "the registry": keys as paths
// under a root (current user, classes), values that are strings, 32-bit
// integers or binary blocks. Each root is one text file in ConfigDir(),
// replaced atomically on every flush and readable by its owner only (0600).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace platform {

// Misuse of the store, a file that cannot be read or written.
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

// The store file exists but is not in our format; the message names the file
// and line. The file is left as it is: nothing is written over it.
class ERegistryCorrupt : public ERegistryException {
 public:
  using ERegistryException::ERegistryException;
};

// A value exists but has another type (or size) than the one asked for.
class ERegistryTypeError : public ERegistryException {
 public:
  using ERegistryException::ERegistryException;
};

enum class TRegRoot { CurrentUser, ClassesRoot };

enum class TRegDataType { None, String, Integer, Binary };

// File name of a root's store inside ConfigDir(): "user.reg", "classes.reg".
std::string RegistryFileName(TRegRoot root);

// The file is text, one entry a line, after the header "QuarrionRegistry 1":
//   key <path>               starts a key; the lines below are its values
//   str <name> <text>        a string
//   int <name> <decimal>     a 32-bit integer
//   bin <name> <hex digits>  a binary block
// Fields are separated by one blank; in paths, names and texts every byte
// below "!", DEL and "%" are written as "%" and two hex digits, so any byte
// string round-trips and an empty field is simply empty. Blank lines and lines
// starting with "#" are ignored. Anything else is a corrupt file.
//
// Key paths use "/" between key names ("Software/Belvarro/Quarrion/Setting");
// "\" is refused, so a path written the other way fails loudly instead of
// naming a different key. A path starting with "/" counts from the root, any
// other from the open key (from the root when none is open). Key and value
// names compare without regard to ASCII case, and keep the case they were
// created with. The empty value name is the key's default value.
//
// Reads see the store as it was when the key was opened plus this object's
// own writes. Writes are kept until CloseKey (or destruction), which merges
// them into the file as it is then and replaces it in one rename; so two
// objects writing different values never lose each other's changes.
class TRegistry {
 public:
  explicit TRegistry(TRegRoot root = TRegRoot::CurrentUser);
  // Writes what is pending; a failure here is swallowed, so callers that care
  // call CloseKey first.
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  TRegRoot Root() const { return root_; }
  // The open key's path from the root, "" when none is open.
  const std::string& CurrentPath() const { return currentPath_; }
  bool HasCurrentKey() const { return hasCurrent_; }

  bool KeyExists(std::string_view key);
  // Makes `key` the current key. Without `canCreate` a missing key is not
  // opened (false); with it the key and its missing parents are created.
  bool OpenKey(std::string_view key, bool canCreate);
  // Writes what is pending and closes the current key. Raises
  // ERegistryException when the store cannot be written.
  void CloseKey();
  // Removes a key with its values and sub-keys; false when it did not exist.
  bool DeleteKey(std::string_view key);

  // Everything below works on the current key; without one it raises.
  bool ValueExists(std::string_view name);
  TRegDataType GetDataType(std::string_view name);
  bool DeleteValue(std::string_view name);

  // Each read returns false and leaves `value` alone when the value is
  // missing, and raises ERegistryTypeError when it has another type.
  bool ReadString(std::string_view name, std::string& value);
  bool ReadInteger(std::string_view name, int32_t& value);
  // A boolean is a 32-bit integer; anything but 0 reads as true.
  bool ReadBool(std::string_view name, bool& value);
  bool ReadBinary(std::string_view name, std::string& value);
  // A double is an 8-byte little-endian binary; any other size is a type error.
  bool ReadFloat(std::string_view name, double& value);

  void WriteString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, int32_t value);
  void WriteBool(std::string_view name, bool value);
  void WriteBinary(std::string_view name, std::string_view bytes);
  void WriteFloat(std::string_view name, double value);

  struct TStore;  // the parsed contents of one store file

 private:
  struct TPendingOp;
  void Flush();
  void ReloadIfClean();
  std::string Resolve(std::string_view key) const;
  const std::string& RequireCurrent() const;
  void Apply(const TPendingOp& op);

  TRegRoot root_;
  std::unique_ptr<TStore> store_;
  std::vector<TPendingOp> pending_;
  std::string currentPath_;
  bool hasCurrent_ = false;
};

// Parses the text of a store file and writes it back out in our canonical
// form; raises ERegistryCorrupt (naming the line) when it is not well formed.
// `fileName` only goes into messages. For tests and the fuzz target.
std::string NormalizeRegistryText(std::string_view text, std::string_view fileName = "<text>");

}  // namespace platform
