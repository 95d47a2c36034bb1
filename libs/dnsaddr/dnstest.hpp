#pragma once
// Helpers for the resolver tests: DNS answers built by hand, a scripted DNS server over
// TCP on loopback, and a way to run one coroutine to its end.
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace dnstest {

inline void U16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}

struct Rr {
  unsigned type;
  std::string rdata;
  std::string owner = "\xC0\x0C";  // a pointer to the question's name
};

inline std::string TxtRdata(const std::vector<std::string>& strings) {
  std::string r;
  for (auto& s : strings) {
    r.push_back(static_cast<char>(s.size()));
    r += s;
  }
  return r;
}

inline std::string WireName(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    auto dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// A response to `query` (its id and question echoed) with RA set.
inline std::string Respond(const std::string& query, int rcode, const std::vector<Rr>& answers) {
  std::string r = query.substr(0, 2);
  U16(r, 0x8180 | rcode);
  U16(r, 1);
  U16(r, answers.size());
  U16(r, 0);
  U16(r, 0);
  r += query.substr(12);  // the question
  for (auto& a : answers) {
    r += a.owner;
    U16(r, a.type);
    U16(r, 1);
    U16(r, 0);
    U16(r, 60);
    U16(r, a.rdata.size());
    r += a.rdata;
  }
  return r;
}

// The question's name of a query, dotted, without the trailing dot.
inline std::string QName(const std::string& query) {
  std::string out;
  size_t p = 12;
  while (p < query.size() && query[p] != 0) {
    size_t len = static_cast<unsigned char>(query[p]);
    if (!out.empty()) out.push_back('.');
    out += query.substr(p + 1, len);
    p += len + 1;
  }
  return out;
}
inline unsigned QType(const std::string& query) {
  size_t p = 12;
  while (p < query.size() && query[p] != 0) p += static_cast<unsigned char>(query[p]) + 1;
  return static_cast<unsigned char>(query[p + 1]) << 8 | static_cast<unsigned char>(query[p + 2]);
}

// A DNS server over TCP on 127.0.0.1 with its own thread. `handler` gets each query
// and gives the response ("" = close without answering).
class FakeServer {
 public:
  using Handler = std::function<std::string(const std::string& query)>;
  explicit FakeServer(Handler h) : handler_(std::move(h)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int Queries() const { return queries_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
      auto len = std::make_shared<std::array<unsigned char, 2>>();
      boost::asio::async_read(*sock, boost::asio::buffer(*len), [this, sock, len](boost::system::error_code ec, size_t) {
        if (ec) return;
        auto q = std::make_shared<std::string>((*len)[0] << 8 | (*len)[1], '\0');
        boost::asio::async_read(*sock, boost::asio::buffer(*q), [this, sock, q](boost::system::error_code ec, size_t) {
          if (ec) return;
          ++queries_;
          auto resp = std::make_shared<std::string>(handler_(*q));
          if (resp->empty()) {
            held_.push_back(sock);  // silent: keep the connection open, answer nothing
            return;
          }
          std::string framed;
          U16(framed, resp->size());
          *resp = framed + *resp;
          boost::asio::async_write(*sock, boost::asio::buffer(*resp), [sock, resp](auto, auto) {});
        });
      });
      Accept();
    });
  }
  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> queries_{0};
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held_;  // touched on io_'s thread only
};

// Runs one coroutine to its end on the tests' io_context. That context is never
// destroyed: a pool thread that resumed a coroutine may still hold its executor for a
// moment after the coroutine finished.
template <class T>
T Run(boost::asio::awaitable<T> aw) {
  static boost::asio::io_context* io = new boost::asio::io_context;
  io->restart();
  auto fut = boost::asio::co_spawn(*io, std::move(aw), boost::asio::use_future);
  auto guard = boost::asio::make_work_guard(*io);  // work may sit in other pools meanwhile
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io->run_one_for(std::chrono::milliseconds(50));
  return fut.get();
}

}  // namespace dnstest
