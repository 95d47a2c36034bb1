// The compiled parts of Asio's TLS stream, once for the whole program (see
// boost_impl.cpp); in core_tls because they call OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
