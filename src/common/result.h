// One result type for the whole project: a value or an error text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quorbel {

// What a caller may need to tell apart beyond the text itself.
enum class ErrorKind {
  Other,
  TimedOut,     // a read timeout expired (would-block and timed-out alike)
  InvalidData,  // bytes that are too large or do not parse
  Closed,       // the peer closed the stream before the expected bytes came
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;

  // Same kind, the step named in front: "Failed to bind UDP socket: " + text.
  Error prefixed(std::string_view step) const {
    return Error{std::string(step) + text, kind};
  }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }
  const std::string& error_text() const { return error().text; }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  const std::string& error_text() const { return error_.text; }

 private:
  Error error_;
  bool failed_ = false;
};

inline Error make_error(std::string text, ErrorKind kind = ErrorKind::Other) {
  return Error{std::move(text), kind};
}

}  // namespace quorbel
