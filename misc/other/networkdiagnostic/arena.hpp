#pragma once
// Memory for one request's parsed head, kept by its connection: Beast's parser stores the
// target and each header field in a block of its own, and a browser's head (a dozen
// fields) fits the arena's buffer, so a request on a kept-alive connection allocates
// nothing for its head. Blocks are handed out in order and given back all at once
// (Reset, before the next request's parser is made); a head larger than the buffer (up
// to the parser's header limit) takes the rest from the heap, returned block by block.
#include <cstddef>
#include <cstdint>
#include <new>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace server {

class RequestArena {
 public:
  // A browser's head is under 2 KiB, and Beast's bookkeeping per field about 80 bytes.
  static constexpr std::size_t kSize = 4096;

  RequestArena() = default;
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  // `align`: a power of two, at most alignof(std::max_align_t) (what the heap gives).
  void* Allocate(std::size_t n, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at <= kSize && n <= kSize - at) {
      used_ = at + n;
      return buf_ + at;
    }
    return ::operator new(n);
  }
  // A block of the buffer stays taken until Reset; a heap block goes back at once.
  void Deallocate(void* p) noexcept {
    if (!Owns(p)) ::operator delete(p);
  }
  // Every block of the buffer is free again: nothing handed out before may be used after.
  void Reset() noexcept { used_ = 0; }

 private:
  bool Owns(const void* p) const noexcept {
    auto at = reinterpret_cast<std::uintptr_t>(p), begin = reinterpret_cast<std::uintptr_t>(buf_);
    return at >= begin && at - begin < kSize;
  }

  alignas(std::max_align_t) char buf_[kSize];
  std::size_t used_ = 0;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;

  explicit ArenaAllocator(RequestArena& arena) noexcept : arena(&arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { arena->Deallocate(p); }

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }

  RequestArena* arena;
};

// The header fields and the request that the server's parser fills, in a connection's arena.
using ArenaFields = boost::beast::http::basic_fields<ArenaAllocator<char>>;
using ArenaRequest = boost::beast::http::request<boost::beast::http::string_body, ArenaFields>;

}  // namespace server
