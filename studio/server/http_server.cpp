/*
 * Serves the studio's page, its rendered audio and its WebSocket over blocking sockets. run()
 * accepts connections and gives each a detached thread, which stays in serve() until the
 * connection ends. There each request passes the access check before its path is looked at; then
 * it either gets one HTTP reply or turns the connection into a WebSocket whose messages go to the
 * studio one by one. run() does not wait for these threads, so the server and the objects it
 * refers to must outlive them.
 */
#include "studio/server/http_server.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vek::studio {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Ties an exact request path to a file name under webDir_ and its content type. Request paths are
// only compared with these rows, never joined to the directory.
struct PageFile {
  const char* path;
  const char* file;
  const char* type;
};
// The only files served: the page and its bundle.
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/app.css", "app.css", "text/css; charset=utf-8"},
};

// `found` tells whether the file opened, so an empty file is found and gives empty text.
std::string readFile(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The result points into the request's own storage and must not outlive it.
std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

std::string pathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

http::response<http::string_body> reply(const http::request<http::string_body>& request,
                                        http::status status, std::string type,
                                        std::string body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::server, "vek-studio");
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  // The token is in the page's address: no Referer may carry it elsewhere, and no other page
  // may frame this one.
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Frame-Options", "DENY");
  response.set("Content-Security-Policy",
               "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
               "frame-ancestors 'none'");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is in place.
  response.prepare_payload();
  return response;
}

// An idle connection (a browser keeps them open) is closed after this long without a request.
constexpr int kIdleMs = 30000;

// Also true on a hang-up or error, which the read that follows then reports. An interrupted wait
// starts over with the full time.
bool readableWithin(tcp::socket& socket, int ms) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {}
  return ready > 0;
}

// Each connection holds a thread; past this many at once new ones are closed at once, so that
// a flood of connections cannot use up the process.
constexpr int kMostConnections = 64;
std::atomic<int> connections{0};

}  // namespace

HttpServer::HttpServer(tcp::acceptor& acceptor, const AccessCheck& access, Studio& studio,
                       std::string webDir)
    : acceptor_(acceptor), access_(access), studio_(studio), webDir_(std::move(webDir)) {}

void HttpServer::run() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket{acceptor_.get_executor()};
    acceptor_.accept(socket, ec);
    // Closing the acceptor is what ends the loop; after other errors it tries again.
    if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) continue;
    // fetch_add returns the count before this connection: the 64th sees 63 and is served, the 65th
    // sees 64 and gives its place back.
    if (connections.fetch_add(1) >= kMostConnections) {
      connections.fetch_sub(1);
      continue;  // the socket closes as it goes out of scope
    }
    std::thread([this, s = std::move(socket)]() mutable {
      serve(std::move(s));
      connections.fetch_sub(1);
    }).detach();
  }
}

void HttpServer::serve(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    // The last read may have taken in the start of the next request. The socket might then never
    // become readable, so the wait is skipped when bytes are left over.
    if (buffer.size() == 0 && !readableWithin(socket, kIdleMs)) return;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    const bool upgrade = websocket::is_upgrade(request);
    // Repeated for each request on a kept connection. A missing Host or Origin reads as empty
    // text, and an upgrade must have an Origin.
    if (!access_.allows(view(request.target()), view(request[http::field::host]),
                        view(request[http::field::origin]), upgrade)) {
      auto refusal = reply(request, http::status::forbidden, "text/plain", "forbidden\n");
      refusal.keep_alive(false);  // "Connection: close": this connection ends here
      http::write(socket, refusal, ec);
      return;
    }
    const std::string path = pathOf(view(request.target()));
    if (upgrade && path == "/ws") {
      // The socket now belongs to `ws`, so this branch must leave by return and never reach the
      // HTTP code below.
      websocket::stream<tcp::socket> ws{std::move(socket)};
      ws.read_message_max(64 << 20);
      // The handshake request has already been read from the socket, so it is handed over here.
      ws.accept(request, ec);
      if (ec) return;
      for (;;) {
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec) return;
        nlohmann::json answer;
        try {
          // Bad JSON or an exception from the studio becomes an error answer, and the connection
          // stays open.
          answer = studio_.handle(nlohmann::json::parse(beast::buffers_to_string(message.data())));
        } catch (const std::exception& e) {
          answer = {{"error", std::string("bad request: ") + e.what()}};
        }
        ws.text(true);
        // By default dump() throws on invalid UTF-8. This call is outside the try, and an
        // exception leaving the thread would end the process, so bad bytes are replaced instead.
        ws.write(boost::asio::buffer(answer.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace)),
                 ec);
        if (ec) return;
      }
    }
    http::response<http::string_body> response;
    if (request.method() != http::verb::get) {
      response = reply(request, http::status::method_not_allowed, "text/plain", "GET only\n");
    } else if (path == "/render.wav") {
      bool found = false;
      const std::string wav = readFile(studio_.renderedFile(), found);
      response = found ? reply(request, http::status::ok, "audio/wav", wav)
                       : reply(request, http::status::not_found, "text/plain", "no render yet\n");
      if (found) response.set(http::field::content_disposition, "attachment; filename=\"render.wav\"");
    } else {
      // Stands unless a row matches and its file opens, so a missing bundle file also gives 404.
      response = reply(request, http::status::not_found, "text/plain", "not found\n");
      for (const PageFile& page : kPageFiles) {
        if (path != page.path) continue;
        bool found = false;
        // The search below starts from the beginning after each replacement, so the token must not
        // contain the placeholder; randomToken()'s hex digits cannot.
        std::string body = readFile(webDir_ + "/" + page.file, found);
        // The page passes the token on in the addresses of its bundle and its WebSocket.
        for (std::size_t at; (at = body.find("%TOKEN%")) != std::string::npos;)
          body.replace(at, 7, access_.token());
        if (found) response = reply(request, http::status::ok, page.type, std::move(body));
      }
    }
    http::write(socket, response, ec);
    // The reply copies the request's keep-alive choice, so a client that asked to close ends the
    // loop here.
    if (ec || !response.keep_alive()) return;
  }
}

}  // namespace vek::studio
