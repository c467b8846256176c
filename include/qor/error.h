// Error values shared by the library: the "success or error" result type, the
// operating-system error value, and the one exception type for fatal failures.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qor {

// Where an error code comes from: codes of different domains share numbers
// (errno 2 is not Win32 error 2 is not a Winsock code), so a code means
// something only together with its domain.
enum class ErrorDomain {
  None,     // not from the OS: os_code is 0
  Posix,    // errno
  Win32,    // GetLastError()
  Winsock,  // WSAGetLastError()
  Std,      // a std::error_code; `category` names its category
};

// An I/O failure: the error code and its domain, and a readable text that
// names the path or peer involved where there is one.
struct IoError {
  IoError() = default;
  IoError(int code, std::string what, ErrorDomain from = ErrorDomain::None, std::string std_category = {})
      : os_code(code), text(std::move(what)), domain(from), category(std::move(std_category)) {}

  int os_code = 0;
  std::string text;
  ErrorDomain domain = ErrorDomain::None;
  std::string category;  // Std only: the std::error_code category's name

  const std::string& describe() const { return text; }
  // True when this is `code` of `domain`; a code of another domain never is.
  bool is(ErrorDomain of, int code) const { return domain == of && os_code == code; }
};

// Thrown by the operations that cannot go on (home directory, owlery, clock).
// what() is "message: description".
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view message, std::string_view description)
      : std::runtime_error(std::string(message) + ": " + std::string(description)) {}
};

// Either a value or an error. Kept small on purpose: C++23's std::expected is
// not available to every compiler the project uses. Ignoring one is a compile
// error; discard it on purpose with a (void) cast.
template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or an error. Ignoring one is a compile error.
template <typename E>
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

using IoStatus = Status<IoError>;

// The failure of a spool or registry operation.
struct StoreError {
  enum class Kind {
    Sqlite,     // SQLite's result codes and message
    Directory,  // the perch directory could not be created
    Row,        // a row-level check of the statement helpers failed
    RefusedId,  // the agent id is refused by the perch rules: no store is named
    NotAFile,   // a file of the store is a folder, a FIFO, a device: never opened
    LogPending,  // a write-ahead log waits for a recovery that a read-only open must not make
    Draining,   // another drain holds the spool (spool_drain): its rows are left to it
    NoLock,     // the drain lock cannot be taken (a link, a folder, a FIFO there): the drain never runs without it
    Untrusted,  // a file or folder of the store that another user owns or may write
  };
  Kind kind = Kind::Sqlite;
  int primary_code = 0;   // Sqlite only
  int extended_code = 0;  // Sqlite only
  std::string message;
  std::string statement;  // the start of the SQL that failed, when one did

  std::string describe() const;
  bool busy() const;  // SQLITE_BUSY, any extended form
};

using StoreStatus = Status<StoreError>;

}  // namespace qor
