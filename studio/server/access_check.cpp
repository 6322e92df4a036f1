/*
 * Makes the start-up token and decides whether a request may pass. allows() tests the token, then
 * Host, then Origin, and stops at the first that fails; Host and Origin share one loopback test.
 * The token and port are only read after construction, so several connection threads may ask at
 * once.
 */
#include "studio/server/access_check.h"

#include <sys/random.h>

#include <stdexcept>

namespace vek::studio {
namespace {

// Compares in time independent of where the texts differ, so that the token cannot be guessed
// a character at a time from response times.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Gathers the differing bits of each pair, so no mismatch ends the loop early.
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

AccessCheck::AccessCheck(std::string token, unsigned short port)
    : token_(std::move(token)), port_(port) {}

std::string AccessCheck::randomToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may give fewer bytes than asked for, so the loop goes on after those already
    // there.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) throw std::runtime_error("no random bytes for the token");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::string AccessCheck::queryValue(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // The first pair of that name wins, and its value is taken without percent-decoding:
    // "/ws?x=1&token=ab" gives "ab".
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

bool AccessCheck::hostIsLoopback(std::string_view host) const {
  const std::string port = std::string(1, ':').append(std::to_string(port_));
  for (std::string name : {"127.0.0.1", "localhost"})
    if (host == name + port || (port_ == 80 && host == name)) return true;
  return false;
}

bool AccessCheck::allows(std::string_view target, std::string_view host, std::string_view origin,
                         bool originRequired) const {
  if (!sameText(queryValue(target, "token"), token_)) return false;
  if (!hostIsLoopback(host)) return false;
  if (origin.empty()) return !originRequired;
  constexpr std::string_view kScheme = "http://";
  return origin.starts_with(kScheme) && hostIsLoopback(origin.substr(kScheme.size()));
}

}  // namespace vek::studio
