// errors.h: the errors that end a run. They travel up to the one handler in
// the driver, which prints "tally: <kind>: <message>" and exits with 1.
#pragma once

#include <stdexcept>
#include <string>

namespace tally {

class RunError : public std::runtime_error {
public:
  RunError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& Kind() const { return kind_; }

private:
  std::string kind_;
};

// A failed open, read, close or write; carries the system's error code and
// the system's own text for it.
class IoError : public RunError {
public:
  IoError(long code, const std::string& systemMessage)
      : RunError("I/O error " + std::to_string(code), systemMessage), code_(code) {}
  long Code() const { return code_; }

private:
  long code_;
};

} // namespace tally
