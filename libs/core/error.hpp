#pragma once
// Errors are values. An Error carries the full text the user or caller sees and,
// optionally, the error it wraps, so that callers can ask whether a chain holds a
// known sentinel (Is) without parsing text.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace core {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error whose text is `text` and whose chain continues with `cause`; the text is
  // taken as given (use Wrap for the usual "outer: inner" form).
  Error(std::string text, const Error& cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(cause)) {}

  // "outer: inner", the cause kept for Is().
  static Error Wrap(std::string_view outer, const Error& inner) {
    return Error(std::string(outer) + ": " + inner.Text(), inner);
  }

  // A sentinel: errors made from it, or wrapping it, answer Is(sentinel) == true.
  static Error Sentinel(std::string text) {
    Error e(std::move(text));
    e.id_ = std::make_shared<int>(0);
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or one it wraps was made from `sentinel`.
  bool Is(const Error& sentinel) const {
    if (!sentinel.id_) return false;
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->id_ == sentinel.id_) return true;
    return false;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> id_;  // identity of a sentinel; shared by its copies
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The two ways a Context ends.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace core
