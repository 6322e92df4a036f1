#pragma once
// Who may drive the studio: a request must carry the token made at start-up in its query
// (?token=...), name this machine's loopback in its Host header, and, when it has an Origin
// (a WebSocket handshake always must), come from a page of this studio. The token keeps other
// users of the machine out; Host and Origin keep out other web pages in the same browser,
// including those that rebind a name of theirs to 127.0.0.1.
#include <string>
#include <string_view>

namespace vek::studio {

class AccessCheck {
 public:
  AccessCheck(std::string token, unsigned short port);

  bool allows(std::string_view target, std::string_view host, std::string_view origin,
              bool originRequired) const;
  const std::string& token() const { return token_; }

  // A fresh token: 128 bits from the kernel's random source, as hex.
  static std::string randomToken();
 private:
  // The value of `name` in the query of a request target, empty when it has none.
  static std::string queryValue(std::string_view target, std::string_view name);
  bool hostIsLoopback(std::string_view host) const;

  std::string token_;
  unsigned short port_;
};

}  // namespace vek::studio
