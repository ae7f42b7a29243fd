#pragma once
// Net-private: the TLS server context behind the opaque `TlsConfig`.
#include "net/tls.h"

#include <boost/asio/ssl/context.hpp>

namespace corvanel::net {

struct TlsConfig {
  explicit TlsConfig(boost::asio::ssl::context ctx) : context(std::move(ctx)) {}
  boost::asio::ssl::context context;
};

}  // namespace corvanel::net
