// Error values shared by the library: the "success or error" result type, the
// operating-system error value, and the one exception type for fatal failures.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qor {

// An I/O failure: the operating-system error code (0 when the failure did not
// come from the OS) and a readable text that names the path or address involved.
struct IoError {
  int os_code = 0;
  std::string text;

  const std::string& describe() const { return text; }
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

}  // namespace qor
