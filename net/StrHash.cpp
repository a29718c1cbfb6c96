/*
 * Stores string keys in 128 fixed buckets picked by the low 7 bits of the hash, while a subclass
 * holds the values in an array indexed by each record's ValueIndex. Lookups go through FindKey,
 * and SetValue calls AddKey only when FindKey finds nothing. AddKey grows the value array before
 * the subclass writes into the new slot.
 */
#include "net/StrHash.h"

namespace quarrion {

// Each initializer reads the member before it, so the declaration order of these fields must stay
// as it is. BitCount 7 gives 128 buckets with mask 127.
THash::THash()
    : BitCount(7), BucketCount(1 << BitCount), Mask(BucketCount - 1), HighestBucket(BucketCount - 1) {
  Buckets.resize(static_cast<size_t>(BucketCount));
}

uint32_t THash::HashKey(std::string_view key) {
  if (key.empty()) throw EHashInvalidKeyError("Key cannot be an empty string");
  // Example: "A" gives (0x23456700 + 0x41) = 0x23456741; its top nibble ORs in 0x20, giving
  // 0x23456761, which lands in bucket 0x61 = 97.
  uint32_t h = 0x12345670u;
  for (const char c : key) {
    h = (h << 4) + static_cast<unsigned char>(c);
    const uint32_t g = h & 0xF0000000u;
    // The top bits are folded in but never cleared, so long keys saturate
    // them; the low bits that pick the bucket still mix well.
    if (g != 0) h |= g >> 24;
  }
  return h;
}

const THashRecord* THash::FindKey(std::string_view key) const {
  const uint32_t h = HashKey(key);
  for (const THashRecord& r : Buckets[h & static_cast<uint32_t>(Mask)]) {
    if (r.Key == key) return &r;
  }
  return nullptr;
}

int32_t THash::AddKey(std::string_view key) {
  const uint32_t h = HashKey(key);
  int32_t index;
  // Reuses the most recently freed slot when there is one, and otherwise appends one past the last
  // index, starting at 0 because ValueHigh is -1 when empty. A duplicate key would add a record
  // behind the first, so FindKey would never return it.
  if (!FreeIndexes.empty()) {
    index = FreeIndexes.back();
    FreeIndexes.pop_back();
  } else {
    index = ValueHigh() + 1;
  }
  if (ValueHigh() < index) SetValueCount(index + 1);
  Buckets[h & static_cast<uint32_t>(Mask)].push_back(THashRecord{h, index, std::string(key)});
  return index;
}

bool THash::Exists(std::string_view key) const {
  return FindKey(key) != nullptr;
}

// The 128 buckets stay allocated and are only emptied.
void THash::Clear() {
  ClearValues();
  FreeIndexes.clear();
  for (int32_t i = 0; i <= HighestBucket; ++i) Buckets[static_cast<size_t>(i)].clear();
}

int32_t TIntegerHash::GetValue(std::string_view key) const {
  const THashRecord* r = FindKey(key);
  if (r == nullptr) throw EHashFindError("Key \"" + std::string(key) + "\" not found");
  return Values[static_cast<size_t>(r->ValueIndex)];
}

void TIntegerHash::SetValue(std::string_view key, int32_t value) {
  const THashRecord* r = FindKey(key);
  const int32_t index = r != nullptr ? r->ValueIndex : AddKey(key);
  Values[static_cast<size_t>(index)] = value;
}

void TIntegerHash::ClearValue(int32_t index) {
  // Out-of-range indexes are ignored, as they are in MoveValue.
  if (index >= 0 && index <= ValueHigh()) Values[static_cast<size_t>(index)] = 0;
}

void TIntegerHash::MoveValue(int32_t from, int32_t to) {
  if (from >= 0 && from <= ValueHigh() && to >= 0 && to <= ValueHigh())
    Values[static_cast<size_t>(to)] = Values[static_cast<size_t>(from)];
}

void TIntegerHash::SetValueCount(int32_t count) {
  Values.resize(count > 0 ? static_cast<size_t>(count) : 0);
}

void TIntegerHash::ClearValues() {
  Values.clear();
}

int32_t TIntegerHash::ValueHigh() const {
  return static_cast<int32_t>(Values.size()) - 1;
}

}  // namespace quarrion
