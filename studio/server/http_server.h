#pragma once
// The studio's HTTP and WebSocket server (Boost.Beast), on 127.0.0.1 only, a thread per
// connection: GET of the page's files and of the latest render, and the WebSocket "/ws" that
// carries the page's requests to the Studio. Every request passes the AccessCheck or gets 403.
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "studio/server/access_check.h"
#include "studio/server/studio.h"

namespace vek::studio {

class HttpServer {
 public:
  HttpServer(boost::asio::ip::tcp::acceptor& acceptor, const AccessCheck& access, Studio& studio,
             std::string webDir);
  // Accepts connections until the acceptor is closed.
  void run();

 private:
  void serve(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor& acceptor_;
  const AccessCheck& access_;
  Studio& studio_;
  std::string webDir_;
};

}  // namespace vek::studio
