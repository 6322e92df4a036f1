// vek-studio: the browser studio. Serves the page on 127.0.0.1, starts the engine as its child
// and relays between them; the first line on standard output is the address to open.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "studio/server/access_check.h"
#include "studio/server/http_server.h"
#include "studio/server/studio.h"

namespace {

constexpr const char* kUsage =
    "usage: vek-studio [--port N] [--engine PATH] [--web DIR]\n"
    "  --port N       the port on 127.0.0.1 to serve on (default 8145; 0 picks a free one)\n"
    "  --engine PATH  the engine to start (default: vek-engine beside vek-studio)\n"
    "  --web DIR      the page's files (default: studio-web beside vek-studio, or\n"
    "                 ../share/vek/studio-web from it when installed)\n"
    "The first line printed is the address to open, with the token that every request needs.\n";

// The folder is found through the link the kernel keeps for the running program, so it does not
// depend on the working directory or on PATH. If the link cannot be read the result is an empty
// path, and the defaults built on it become relative to the working directory.
std::filesystem::path executableFolder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

// The whole text must be a number from 0 to 65535: "80x" stops at the x and fails, and 65536 is
// refused before the cast could wrap it to 0. On failure port keeps its value.
bool parsePort(const char* text, unsigned short& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 8145;
  std::string engine = executableFolder() / "vek-engine";
  std::string web = executableFolder() / "studio-web";
  if (!std::filesystem::exists(web)) web = executableFolder() / "../share/vek/studio-web";
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    // A port that does not parse makes this condition false, and no later branch matches "--port",
    // so it ends in the usage text with exit code 2.
    if (std::strcmp(argv[i], "--port") == 0 && hasValue && parsePort(argv[i + 1], port)) {
      ++i;
    } else if (std::strcmp(argv[i], "--engine") == 0 && hasValue) {
      engine = argv[++i];
    } else if (std::strcmp(argv[i], "--web") == 0 && hasValue) {
      web = argv[++i];
    } else {
      std::fputs(kUsage, std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  if (!std::filesystem::exists(web + "/index.html")) {
    std::fprintf(stderr, "vek-studio: the page is missing: no %s/index.html\n", web.c_str());
    return 1;
  }
  // Signals are taken by one thread, which ends the engine before the studio goes.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Threads inherit this mask, so it must be set before the Studio starts any: a thread that left
  // these signals open could take one by its default action and end the process without the
  // cleanup below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed socket or to the pipe of an ended engine then fails with an error instead
  // of killing the studio.
  signal(SIGPIPE, SIG_IGN);

  const char* tmp = std::getenv("TMPDIR");
  std::string workDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vek-studio-XXXXXX";
  // mkdtemp replaces the six X in place, so from here workDir names the folder really made.
  if (!mkdtemp(workDir.data())) {
    std::perror("vek-studio: no folder for renders");
    return 1;
  }
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, {boost::asio::ip::address_v4::loopback(), port});
    // With port 0 the system has picked one; the access check and the printed address need the
    // real number.
    port = acceptor.local_endpoint().port();
    const vek::studio::AccessCheck access(vek::studio::AccessCheck::randomToken(), port);
    vek::studio::Studio studio(engine, workDir);
    std::printf("http://127.0.0.1:%u/?token=%s\n", unsigned(port), access.token().c_str());
    // Standard output into a pipe is buffered in full, and a program waiting there for the address
    // would otherwise not see it.
    std::fflush(stdout);

    std::thread([&] {
      int received = 0;
      sigwait(&signals, &received);
      studio.finish();
      std::filesystem::remove_all(workDir);
      // Leaves without running destructors, as the main thread may still be accepting connections
      // that use the studio.
      std::_Exit(0);
    }).detach();
    vek::studio::HttpServer(acceptor, access, studio, web).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vek-studio: %s\n", e.what());
    // Unwinding has already destroyed the studio, if it was made, before its folder is removed. A
    // port already in use ends here too.
    std::filesystem::remove_all(workDir);
    return 1;
  }
  return 0;
}
