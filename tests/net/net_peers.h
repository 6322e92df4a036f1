/*
 * Runs helper programs with their standard streams on pipes, so that a test can feed them, wait
 * for a certain text and stop them. What a program prints gathers in one buffer, which is searched
 * again after each read, so text that arrived early is still found. A process belongs to the
 * object that started it and is stopped and collected when that object goes. The web server builds
 * on this: it makes a certificate, picks two ports, writes a configuration for them, starts the
 * program and waits until both ports accept. A test must check up() before it uses the addresses.
 */
#pragma once
// Real peers for the network tests: programs (socat, oscsend, oscdump, python's http.server,
// nginx) started as child processes on 127.0.0.1 and stopped by the test that started them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "tests/support/temp_dir.h"

namespace vek::test::net {

// Owns one child process and this side's ends of its three pipes. The value -1 in a member means
// that the process has been collected or the pipe closed, and the methods test for it before they
// act.
class PeerProcess {
 public:
  // Starts argv[0] (searched in PATH) with piped standard input and output; standard error
  // goes to a pipe too and is read with errorText().
  explicit PeerProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~PeerProcess();
  // A copy would close the same descriptors and signal the same process a second time.
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void write(const std::string& bytes);
  void closeInput();
  // Reads until `until` appears in the output read so far or the time passes; all output so far.
  std::string readUntil(const std::string& until, int timeoutMs);
  const std::string& output() const { return output_; }
  std::string errorText();
  // Waits for the process to end by itself; its exit status, or -1 after the time.
  int wait(int timeoutMs);
  void terminate();
  pid_t pid() const { return pid_; }

 private:
  void readSome(int timeoutMs);
  // Set back to -1 as soon as the process is collected, because the system may give the number to
  // another process, which must not receive our signals.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string output_;
  // Keeps the exit status after collection, so a later wait() can still return it.
  int status_ = -1;
};

// A port that was free a moment ago (the system's choice for a socket bound to port 0).
int freePort(bool udp);

// Waits until a TCP server accepts on 127.0.0.1:port.
bool waitForTcpPort(int port, int timeoutMs);

using vek::test::TempDir;

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// nginx on two free ports: plain HTTP/1.1 and HTTPS with a certificate made here.
class Nginx {
 public:
  // The folder must outlive this object, since the running server reads its files from there.
  explicit Nginx(const TempDir& dir) {
    const std::string d = dir.path();
    // The temporary object lives to the end of the statement, so openssl has ended or been stopped
    // before the configuration names its files.
    PeerProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                 d + "/key.pem", "-out", d + "/cert.pem", "-days", "1", "-subj", "/CN=localhost",
                 "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"})
        .wait(30000);
    // Another program can take a port between freePort() and the moment nginx binds it, so a
    // failed start is tried again with new ports, up to five times.
    for (int attempt = 0; attempt < 5 && !up_; ++attempt) {
      http_ = freePort(false);
      https_ = freePort(false);
      // Comes after the ports are chosen, because config() writes their numbers into the file.
      writeFile(d + "/nginx.conf", config(d));
      server_ = std::make_unique<PeerProcess>(std::vector<std::string>{
          "nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
      up_ = waitForTcpPort(http_, 3000) && waitForTcpPort(https_, 3000);
      // Stops the failed server before the next attempt writes over its configuration.
      if (!up_) server_.reset();
    }
  }
  bool up() const { return up_; }
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_) + path;
  }
  std::string https(const std::string& path) const {
    return "https://localhost:" + std::to_string(https_) + path;
  }

 private:
  // Without a daemon and a master process, nginx stays the very process that was started, so a
  // signal to its pid ends the whole server. The temporary paths point into the test's folder, so
  // the system's own directories are not needed.
  std::string config(const std::string& d) const {
    const std::string temp = " " + d + "/tmp;\n";
    return "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\npid " + d +
           "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 32; }\n" +
           "http {\n access_log off;\n client_body_temp_path" + temp + " proxy_temp_path" + temp +
           " fastcgi_temp_path" + temp + " uwsgi_temp_path" + temp + " scgi_temp_path" + temp +
           " keepalive_timeout 30;\n"
           " server {\n  listen 127.0.0.1:" +
           std::to_string(http_) + ";\n  root " + d +
           "/www;\n"
           "  location = /moved { return 302 /sound.bin; }\n"
           "  location = /twice { return 301 /moved; }\n"
           "  location = /loop { return 302 /loop; }\n"
           "  location /chunked/ { alias " +
           d +
           "/www/; sub_filter 'MARK' 'mark'; sub_filter_once off; sub_filter_types *; }\n"
           " }\n"
           " server {\n  listen 127.0.0.1:" +
           std::to_string(https_) + " ssl;\n  ssl_certificate " + d +
           "/cert.pem;\n  ssl_certificate_key " + d + "/key.pem;\n  root " + d + "/www;\n }\n}\n";
  }
  int http_ = 0, https_ = 0;
  bool up_ = false;
  std::unique_ptr<PeerProcess> server_;
};

namespace detail {

// The steady clock never jumps when the time of day is set, so deadlines built on it hold.
inline long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace detail

inline PeerProcess::PeerProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int in[2], out[2], err[2];
  // The close-on-exec flag keeps these ends out of other child processes. A stray copy of a
  // writing end would keep the reader from ever seeing the end of the data. The copies made by
  // dup2 below do not have the flag, so the child keeps its streams 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    environment.push_back(*e);
  for (auto& e : env)
    environment.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, because a growing vector moves its strings.
  for (auto& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed on this side by now. If the writing end of the output stayed open
  // here, a read would never report that the program had finished.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

inline PeerProcess::~PeerProcess() {
  // Comes before the pipes are closed, so the program is not cut off from its streams while it
  // shuts down.
  terminate();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

inline void PeerProcess::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the data, so the loop goes on from the first byte not yet
    // written.
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    // Gives up without a report, so a test notices a failed write only by the missing answer.
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

inline void PeerProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing the same number again, which might belong to another file by
  // then.
  in_ = -1;
}

inline void PeerProcess::readSome(int timeoutMs) {
  pollfd entry{out_, POLLIN, 0};
  if (out_ < 0 || ::poll(&entry, 1, timeoutMs) <= 0) return;
  char chunk[4096];
  const ssize_t n = ::read(out_, chunk, sizeof chunk);
  if (n > 0) output_.append(chunk, std::size_t(n));
  // A read of 0 bytes means that the last writer has closed the pipe. Marking it as closed ends
  // the loop in readUntil(), which would otherwise spin until its deadline.
  if (n == 0) {
    ::close(out_);
    out_ = -1;
  }
}

inline std::string PeerProcess::readUntil(const std::string& until, int timeoutMs) {
  const long long end = detail::nowMs() + timeoutMs;
  while (output_.find(until) == std::string::npos && out_ >= 0) {
    // The limit holds for the whole call and not for each read: with 5000 ms, a piece that arrives
    // after 1200 leaves at most 3800 for the next.
    const long long left = end - detail::nowMs();
    if (left <= 0) break;
    readSome(int(left));
  }
  // Returned even when the text never came, so the caller has to search it or check it.
  return output_;
}

inline std::string PeerProcess::errorText() {
  std::string text;
  char chunk[4096];
  pollfd entry{err_, POLLIN, 0};
  // A time limit of 0 takes what is already there and never waits. The text is not kept, so a
  // second call returns only what came after the first.
  while (err_ >= 0 && ::poll(&entry, 1, 0) > 0) {
    const ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, std::size_t(n));
  }
  return text;
}

inline int PeerProcess::wait(int timeoutMs) {
  if (pid_ < 0) return status_;
  const long long end = detail::nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A process ended by a signal gives 128 plus its number, as a shell does: SIGTERM, 15, gives
      // 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Checked after waitpid, so even a limit of 0 looks at the process once.
    if (detail::nowMs() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline void PeerProcess::terminate() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  // -1 alone could be an old status, so the pid is tested as well: it is still set only if the
  // process was not collected.
  if (wait(3000) == -1 && pid_ >= 0) {
    kill(pid_, SIGKILL);
    wait(3000);
  }
}

inline int freePort(bool udp) {
  const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The port in the address was 0 for bind, so the number the system chose has to be asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool waitForTcpPort(int port, int timeoutMs) {
  const long long end = detail::nowMs() + timeoutMs;
  while (detail::nowMs() < end) {
    // Each attempt takes a new socket, because one whose connect failed cannot be relied on for
    // another try.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A missing file gives an empty string, the same as an empty one, so fileExists() is needed to
  // tell them apart.
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // server started next can read it.
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool fileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

}  // namespace vek::test::net
