// The error value shared by every layer: a system error that keeps its errno,
// a general error with a fixed text, the write-zero and timed-out kinds, and
// the JSON reader's error with its position.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pt {

enum class ErrorKind {
  Os,         // a system call failed; keeps errno and the system's text
  Other,      // the program's own logic; a short fixed text
  WriteZero,  // a write stored nothing
  TimedOut,
  Json,       // the JSON reader; message plus line and column
};

class Error {
 public:
  static Error os(int errnum);
  static Error last_os();  // from the current errno
  static Error other(std::string text);
  static Error write_zero();
  static Error timed_out(std::string text = "timed out");
  static Error json(std::string message, std::size_t line, std::size_t column);

  ErrorKind kind() const { return kind_; }
  int os_code() const { return code_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // The bare message: for a JSON error without its position.
  const std::string& message() const { return message_; }
  // The display text; a JSON error ends with " at line L column C".
  std::string text() const;

  // A new general error whose text is `label` followed by this error's text,
  // for example Error::other("x").context("sign: ") prints "sign: x".
  Error context(std::string_view label) const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string message, int code = 0, std::size_t line = 0,
        std::size_t column = 0)
      : kind_(kind), message_(std::move(message)), code_(code), line_(line), column_(column) {}

  ErrorKind kind_;
  std::string message_;
  int code_ = 0;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace pt
