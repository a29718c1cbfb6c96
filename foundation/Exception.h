// The one base of every exception the program raises on purpose: it carries
// a message meant for the user. Stream, overflow and protocol errors derive
// from it so a caller can catch them all in one place.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace quarrion {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace quarrion
