// A small string-keyed hash table. THash owns the keys and a fixed set of
// buckets and leaves the storage of the values to a subclass; TIntegerHash
// maps byte strings to 32-bit integers (the FTP listing parser's month names).
// Keys are compared byte for byte: callers fold case themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Exception.h"

namespace quarrion {

class EHashError : public Exception {
 public:
  using Exception::Exception;
};

// A lookup of a key that is not in the table.
class EHashFindError : public EHashError {
 public:
  using EHashError::EHashError;
};

// An empty key: it has no hash, so every operation that hashes refuses it.
class EHashInvalidKeyError : public EHashError {
 public:
  using EHashError::EHashError;
};

// One bucket entry: the key, its full hash and where its value lives.
struct THashRecord {
  uint32_t Hash = 0;
  int32_t ValueIndex = 0;
  std::string Key;
};

class THash {
 public:
  // 128 empty buckets. The table never grows or rehashes: a crowded bucket
  // just gets longer, which is fine for the few dozen keys it is meant for.
  THash();
  virtual ~THash() = default;

  // True when the key is present. An empty key raises EHashInvalidKeyError.
  bool Exists(std::string_view key) const;

  // Drops every key and value.
  void Clear();

  // The full 32-bit hash of a key; the bucket is its low bits. Raises
  // EHashInvalidKeyError for an empty key.
  static uint32_t HashKey(std::string_view key);

 protected:
  // The value storage of the subclass.
  virtual void ClearValue(int32_t index) = 0;
  virtual void MoveValue(int32_t from, int32_t to) = 0;
  virtual void SetValueCount(int32_t count) = 0;
  virtual void ClearValues() = 0;
  // Highest index of the value array, -1 when it is empty.
  virtual int32_t ValueHigh() const = 0;

  // The record of a key, nullptr when the key is absent; raises for an empty key.
  const THashRecord* FindKey(std::string_view key) const;
  // Adds a record for a key known to be absent and returns the value index it
  // was given; the value array is already large enough to hold it.
  int32_t AddKey(std::string_view key);

 private:
  std::vector<std::vector<THashRecord>> Buckets;  // each in insertion order
  uint32_t BitCount;
  int32_t BucketCount;
  int32_t Mask;
  int32_t HighestBucket;
  std::vector<int32_t> FreeIndexes;  // a stack of value slots to reuse
};

class TIntegerHash : public THash {
 public:
  // The value stored for the key; a missing key raises EHashFindError.
  int32_t GetValue(std::string_view key) const;
  // Stores the value, adding the key when it is new.
  void SetValue(std::string_view key, int32_t value);

 protected:
  void ClearValue(int32_t index) override;
  void MoveValue(int32_t from, int32_t to) override;
  void SetValueCount(int32_t count) override;
  void ClearValues() override;
  int32_t ValueHigh() const override;

 private:
  std::vector<int32_t> Values;
};

}  // namespace quarrion
