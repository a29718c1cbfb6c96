/*
 * Keeps one process-wide set of regional formats behind a mutex, so each reader gets a whole copy,
 * even while a test replaces them.
 */
#include "platform/Locale.h"

#include <mutex>

namespace platform {

namespace {

std::mutex formatsLock;  // guards formats
TLocaleFormats formats;

}  // namespace

TLocaleFormats GetLocaleFormats() {
  std::lock_guard<std::mutex> lock(formatsLock);
  // Returned by value: the caller's copy stays whole after the lock is released.
  return formats;
}

void SetLocaleFormats(const TLocaleFormats& value) {
  std::lock_guard<std::mutex> lock(formatsLock);
  formats = value;
}

void ResetLocaleFormats() {
  SetLocaleFormats(TLocaleFormats{});
}

}  // namespace platform
