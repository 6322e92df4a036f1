#pragma once
// Real components for the audio and file-writer tests: child processes with their own
// environment, a JACK server with the dummy backend per test, a HOME with an .asoundrc, and a
// small WAV reader.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vek::test {

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process; its standard output and error go to files. Killed (SIGKILL) and reaped
// when the object goes.
class Child {
 public:
  // `env` entries "NAME=value" replace the inherited variables of that name. An empty
  // `inPath` gives the child a pipe for its standard input (send, closeInput).
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& outPath,
        const std::string& errPath, const std::string& inPath = "/dev/null") {
    ::signal(SIGPIPE, SIG_IGN);
    int pipeFds[2] = {-1, -1};
    if (inPath.empty() && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& v : env)
        replaced = replaced || v.substr(0, v.find('=')) == name;
      if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : environment)
      cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inPath.empty())
      posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    input_ = pipeFds[1];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code; -1 when still running after `timeoutMs`; 128 + signal when killed.
  int wait(int timeoutMs) {
    if (pid_ <= 0) return code_;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      pid_t r = wait4(pid_, &status, WNOHANG, &usage_);
      if (r == pid_) {
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool running() { return wait(0) == -1; }
  // The largest resident size the child had, in KiB; known once wait() has seen it end.
  long maxResidentKb() const { return usage_.ru_maxrss; }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }

  // Console-mode commands: one line each.
  void send(const std::string& lines) {
    std::string text = lines + "\n";
    for (std::size_t at = 0; at < text.size();) {
      ssize_t n = ::write(input_, text.data() + at, text.size() - at);
      if (n <= 0) throw std::runtime_error("child's input is closed");
      at += std::size_t(n);
    }
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

 private:
  int input_ = -1;
  pid_t pid_ = -1;
  int code_ = -1;
  rusage usage_{};
};

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

inline RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const TempDir& dir, int timeoutMs = 120000) {
  static std::atomic<int> counter{0};
  int n = counter++;
  std::string out = dir.file("run" + std::to_string(n) + ".out");
  std::string err = dir.file("run" + std::to_string(n) + ".err");
  Child child(argv, env, out, err);
  int code = child.wait(timeoutMs);
  return {code, readFile(out), readFile(err)};
}

// Polls `done` every 20 ms until it holds or `timeoutMs` passes.
template <class Done>
bool eventually(Done done, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A JACK server with the dummy backend and a name of its own, for one test. Tries real-time
// scheduling first and goes without it where the container refuses it.
class JackServer {
 public:
  explicit JackServer(const TempDir& dir, int playbackChannels = 2, int rate = 48000,
                      int period = 256)
      : name_("vek-test-" + std::to_string(getpid()) + "-" + std::to_string(counter()++)),
        dir_(dir),
        argsAfterName_{"-d", "dummy",
                       "-r", std::to_string(rate),
                       "-p", std::to_string(period),
                       "-P", std::to_string(playbackChannels),
                       "-C", "2"} {
    launch();
  }
  ~JackServer() {
    server_->signal(SIGTERM);
    if (server_->wait(10000) == -1) server_.reset();
  }

  // Ends the server with `sig` (SIGKILL: no goodbye to its clients) and waits for it.
  void kill(int sig) {
    server_->signal(sig);
    server_->wait(10000);
  }
  // Sends `sig` without waiting (SIGSTOP: the server stops answering its clients).
  void signal(int sig) { server_->signal(sig); }
  // A new server under the same name. After a SIGKILL this also frees the machine's JACK
  // registry entry that the killed server left behind (entries of other names are never
  // reclaimed, and a handful of stale ones stop every new server).
  void restart() { launch(); }

  const std::string& name() const { return name_; }
  std::vector<std::string> env() const {
    return {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_START_SERVER=1"};
  }
  // The server's port names, one per line (jack_lsp).
  std::string ports() const { return run({"jack_lsp"}, env(), dir_, 20000).out; }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  bool ready() const { return ports().find("system:playback_1") != std::string::npos; }

  void launch() {
    for (bool realtime : {true, false}) {
      std::vector<std::string> argv{"jackd", "-n", name_, realtime ? "-R" : "-r"};
      argv.insert(argv.end(), argsAfterName_.begin(), argsAfterName_.end());
      server_ = std::make_unique<Child>(argv, env(), dir_.file(name_ + ".out"),
                                        dir_.file(name_ + ".err"));
      if (eventually([&] { return !server_->running() || ready(); }, 20000) && server_->running())
        return;
    }
    throw std::runtime_error("jackd did not start: " + readFile(dir_.file(name_ + ".err")));
  }

  std::string name_;
  const TempDir& dir_;
  std::vector<std::string> argsAfterName_;
  std::unique_ptr<Child> server_;
};

// The counters of an "_xdstats" line.
struct StatsLine {
  unsigned long long blocks = 0, dropouts = 0;
  long long xruns = 0;
};

inline StatsLine parseStats(const std::string& line) {
  StatsLine s;
  std::sscanf(line.c_str(), "blocks %llu dropouts %llu xruns %lld", &s.blocks, &s.dropouts,
              &s.xruns);
  return s;
}

// What a WAV file's header says and what its data holds.
struct WavFile {
  bool valid = false;
  int format = 0;  // 1 PCM, 3 float; for WAVE_FORMAT_EXTENSIBLE the sub-format's tag
  bool extensible = false;
  int channels = 0;
  int sampleRate = 0;
  int bits = 0;
  uint32_t fmtSize = 0;
  bool hasFact = false;
  uint32_t factFrames = 0;
  std::size_t headerBytes = 0;  // where the samples begin
  uint32_t riffSize = 0;
  uint32_t dataSize = 0;
  std::size_t fileSize = 0;
  std::vector<float> samples;  // the frames the header counts, interleaved
  std::vector<int32_t> raw;    // integer samples as stored (PCM)

  std::size_t frames() const { return channels ? samples.size() / std::size_t(channels) : 0; }
};

inline uint32_t le32(const std::string& s, std::size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}
inline uint16_t le16(const std::string& s, std::size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

// The chunks of a RIFF WAVE file in their order, up to the data chunk.
inline WavFile parseWav(const std::string& s) {
  WavFile w;
  w.fileSize = s.size();
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return w;
  w.riffSize = le32(s, 4);
  bool haveFmt = false;
  std::size_t at = 12;
  for (;;) {
    if (at + 8 > s.size()) return w;
    const std::string id = s.substr(at, 4);
    const uint32_t size = le32(s, at + 4);
    const std::size_t body = at + 8;
    if (id == "data") {
      w.dataSize = size;
      w.headerBytes = body;
      break;
    }
    if (body + size > s.size()) return w;
    if (id == "fmt " && size >= 16) {
      haveFmt = true;
      w.fmtSize = size;
      w.format = le16(s, body);
      w.channels = le16(s, body + 2);
      w.sampleRate = int(le32(s, body + 4));
      w.bits = le16(s, body + 14);
      if (w.format == 0xFFFE && size >= 40) {
        w.extensible = true;
        w.format = le16(s, body + 24);
      }
    } else if (id == "fact" && size >= 4) {
      w.hasFact = true;
      w.factFrames = le32(s, body);
    }
    at = body + size + (size & 1);
  }
  if (!haveFmt) return w;
  const std::size_t bytes = std::size_t(w.bits / 8);
  if (bytes == 0 || w.channels == 0) return w;
  const std::size_t available = std::min<std::size_t>(w.dataSize, s.size() - w.headerBytes);
  const std::size_t count = available / bytes;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t p = w.headerBytes + k * bytes;
    if (w.format == 3) {
      uint32_t bitsValue = le32(s, p);
      float v;
      std::memcpy(&v, &bitsValue, 4);
      w.samples.push_back(v);
    } else if (w.bits == 16) {
      int32_t v = int16_t(le16(s, p));
      w.raw.push_back(v);
      w.samples.push_back(float(v) / 32768.0f);
    } else if (w.bits == 24) {
      int32_t v = int32_t((uint32_t(uint8_t(s[p])) << 8 | uint32_t(uint8_t(s[p + 1])) << 16 |
                           uint32_t(uint8_t(s[p + 2])) << 24)) >>
                  8;
      w.raw.push_back(v);
      w.samples.push_back(float(v) / 8388608.0f);
    } else if (w.bits == 32) {
      const auto v = int32_t(le32(s, p));
      w.raw.push_back(v);
      w.samples.push_back(float(double(v) / 2147483648.0));
    }
  }
  w.valid = true;
  return w;
}

inline WavFile readWav(const std::string& path) {
  return parseWav(readFile(path));
}

// The level of `frequency` in channel 0 of a WAV: the magnitude of its Fourier coefficient,
// which is the sine's amplitude for a pure tone.
inline double toneLevel(const WavFile& wav, double frequency) {
  std::complex<double> sum = 0;
  const std::size_t frames = wav.frames();
  for (std::size_t f = 0; f < frames; ++f)
    sum += double(wav.samples[f * std::size_t(wav.channels)]) *
           std::polar(1.0, -2 * std::numbers::pi * frequency * double(f) / wav.sampleRate);
  return 2 * std::abs(sum) / double(frames);
}

// A tone recorded live, measured where it sounds: windows of `window` frames of channel
// `channel` (from 1) that hold a dropout (16 exact zeros in a row, a cycle the machine missed)
// are left out. The frequency comes from the zero crossings of the windows kept.
struct SoundingTone {
  double frequency = 0, rms = 0, peak = 0;
  double kept = 0;  // the fraction of windows kept
};
inline SoundingTone soundingTone(const WavFile& wav, int channel, std::size_t window = 2048) {
  SoundingTone tone;
  const std::size_t stride = std::size_t(wav.channels), frames = wav.frames();
  auto at = [&](std::size_t f) {
    return double(wav.samples[f * stride + std::size_t(channel - 1)]);
  };
  std::size_t windows = 0, keptFrames = 0, crossings = 0;
  double squares = 0;
  for (std::size_t start = 0; start + window <= frames; start += window, ++windows) {
    std::size_t zeros = 0, longest = 0;
    for (std::size_t f = start; f < start + window; ++f)
      longest = std::max(longest, zeros = at(f) == 0 ? zeros + 1 : 0);
    if (longest >= 16) continue;
    keptFrames += window;
    for (std::size_t f = start; f < start + window; ++f) {
      squares += at(f) * at(f);
      tone.peak = std::max(tone.peak, std::abs(at(f)));
      if (f > start && (at(f - 1) < 0) != (at(f) < 0)) ++crossings;
    }
  }
  if (windows == 0 || keptFrames == 0) return tone;
  tone.kept = double(keptFrames / window) / double(windows);
  tone.frequency = double(crossings) / 2 / (double(keptFrames) / wav.sampleRate);
  tone.rms = std::sqrt(squares / double(keptFrames));
  return tone;
}

// The fields of `sox FILE -n stat` (printed on standard error); `channel` > 0 measures that
// channel alone (sox's frequency estimate needs one channel).
inline std::map<std::string, double> soxStat(const std::string& path, const TempDir& dir,
                                             int channel = 0) {
  std::vector<std::string> argv{"sox", path, "-n"};
  if (channel > 0) argv.insert(argv.end(), {"remix", std::to_string(channel)});
  argv.push_back("stat");
  RunResult r = run(argv, {}, dir);
  std::map<std::string, double> fields;
  std::istringstream lines(r.err);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && key.back() == ' ')
      key.pop_back();
    std::string collapsed;
    for (char c : key)
      if (c != ' ' || (!collapsed.empty() && collapsed.back() != ' ')) collapsed += c;
    fields[collapsed] = std::atof(line.c_str() + colon + 1);
  }
  return fields;
}

}  // namespace vek::test
