/*
 * Builds each kind of Error through its named constructors. text() adds a JSON error's position
 * only when its line is nonzero, and context() turns any error into a general one.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace pt {

Error Error::os(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The system's text is copied into the Error's std::string here, so it stays valid after buf
  // goes out of scope.
  return Error(ErrorKind::Os, text, errnum);
}

Error Error::last_os() { return os(errno); }

Error Error::other(std::string text) { return Error(ErrorKind::Other, std::move(text)); }

Error Error::write_zero() { return Error(ErrorKind::WriteZero, "failed to write whole buffer"); }

Error Error::timed_out(std::string text) { return Error(ErrorKind::TimedOut, std::move(text)); }

Error Error::json(std::string message, std::size_t line, std::size_t column) {
  return Error(ErrorKind::Json, std::move(message), 0, line, column);
}

std::string Error::text() const {
  if (kind_ == ErrorKind::Json && line_ != 0) {
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  }
  return message_;
}

Error Error::context(std::string_view label) const {
  std::string t(label);
  t += text();
  // The result is of kind Other, so the errno and the position of the wrapped error are not kept.
  return other(std::move(t));
}

}  // namespace pt
