#pragma once
// Csound and SoX as numeric peers for the envelope and filter tests: each is run as a program on
// files in a scratch folder, with raw 32-bit float samples going in and out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace vek::test {

inline bool programPresent(const char* path) {
  return access(path, X_OK) == 0;
}

// Runs `argv` with its output discarded; the exit status, or -1.
inline int runQuietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

class ScratchFolder {
 public:
  ScratchFolder() {
    char name[] = "/tmp/vek-peer-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~ScratchFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<std::vector<float>> readFrames(const std::string& path, int channels) {
  std::vector<std::vector<float>> result(static_cast<std::size_t>(channels));
  std::ifstream in(path, std::ios::binary);
  std::vector<float> frame(static_cast<std::size_t>(channels));
  while (
      in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(sizeof(float) * frame.size())))
    for (int c = 0; c < channels; ++c)
      result[std::size_t(c)].push_back(frame[std::size_t(c)]);
  return result;
}

// Renders `orchestra` as instrument 1 for `seconds` at 44100 Hz with `ksmps` samples per control
// period; one output channel per signal (outch). Empty channels when Csound failed.
inline std::vector<std::vector<float>> runCsound(const std::string& orchestra, int channels,
                                                 double seconds, int ksmps) {
  ScratchFolder dir;
  const std::string csd = dir.file("t.csd"), raw = dir.file("out.raw");
  std::ofstream(csd) << "<CsoundSynthesizer>\n<CsInstruments>\nsr = 44100\nksmps = " << ksmps
                     << "\nnchnls = " << channels << "\n0dbfs = 1\nseed 7\ninstr 1\n"
                     << orchestra << "endin\n</CsInstruments>\n<CsScore>\ni1 0 " << seconds
                     << "\n</CsScore>\n</CsoundSynthesizer>\n";
  const int status = runQuietly({"/usr/bin/csound", "-d", "-h", "-f", "-o" + raw, csd});
  EXPECT_EQ(status, 0) << "csound failed";
  return readFrames(raw, channels);
}

// `input` through the SoX effect chain `effect` at 44100 Hz, mono, without dither.
inline std::vector<float> runSox(const std::vector<float>& input,
                                 const std::vector<std::string>& effect) {
  ScratchFolder dir;
  const std::string in = dir.file("in.raw"), out = dir.file("out.raw");
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()),
             std::streamsize(input.size() * sizeof(float)));
  std::vector<std::string> argv = {
      "/usr/bin/sox", "-D", "-t", "raw", "-r", "44100", "-e", "floating-point", "-b",
      "32",           "-c", "1",  in,    "-t", "raw",   "-e", "floating-point", "-b",
      "32",           out};
  argv.insert(argv.end(), effect.begin(), effect.end());
  const int status = runQuietly(argv);
  EXPECT_EQ(status, 0) << "sox failed";
  return readFrames(out, 1)[0];
}

}  // namespace vek::test
