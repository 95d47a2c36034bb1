#include "core/blocking.hpp"

namespace core {

boost::asio::thread_pool& BlockingPool() {
  static boost::asio::thread_pool pool(32);
  return pool;
}

}  // namespace core
