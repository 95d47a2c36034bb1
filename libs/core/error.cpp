/*
 * Each sentinel is built once, on first use, so all its copies share one identity.
 */
#include "core/error.hpp"

namespace core {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

}  // namespace core
