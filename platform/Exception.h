// The base of every exception our code raises on purpose, in every layer: a
// message and nothing else. Each facility derives its own class (E prefix) so
// callers catch exactly what they handle, or all of them here.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace platform {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace platform
