#pragma once
// Csound and SoX as numeric peers: each is run as a program on files in a scratch folder, with
// 32-bit float samples going in and out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

#include "tests/support/temp_dir.h"

namespace vek::test {

inline bool programPresent(const char* path) {
  return access(path, X_OK) == 0;
}

inline bool csoundPresent() {
  return programPresent("/usr/bin/csound");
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

inline void writeFloatWav(const std::string& path, const std::vector<float>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = uint32_t(samples.size() * 4);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(uint32_t(rate));
  u32(uint32_t(rate) * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
}

// Renders `orchestra` as instrument 1 for `seconds` at 44100 Hz with `ksmps` samples per control
// period and `tables` in the score; one output channel per signal (outch). With `input`, the
// orchestra finds it in `ain` (read with diskin2). Empty channels when Csound failed.
inline std::vector<std::vector<float>> runCsound(const std::string& orchestra, int channels,
                                                 double seconds, int ksmps = 1,
                                                 const std::string& tables = "",
                                                 const std::vector<float>* input = nullptr) {
  TempDir dir;
  const std::string csd = dir.file("t.csd"), raw = dir.file("out.raw"), wav = dir.file("in.wav");
  std::string reader;
  if (input) {
    writeFloatWav(wav, *input, 44100);
    reader = " ain diskin2 \"" + wav + "\", 1\n";
  }
  std::ofstream(csd) << "<CsoundSynthesizer>\n<CsInstruments>\nsr = 44100\nksmps = " << ksmps
                     << "\nnchnls = " << channels << "\n0dbfs = 1\nseed 7\ninstr 1\n"
                     << reader << orchestra << "endin\n</CsInstruments>\n<CsScore>\n"
                     << tables << "i1 0 " << seconds << "\n</CsScore>\n</CsoundSynthesizer>\n";
  const int status = runQuietly({"/usr/bin/csound", "-d", "-h", "-f", "-o" + raw, csd});
  EXPECT_EQ(status, 0) << "csound failed";
  return readFrames(raw, channels);
}

// `orchestra` run over `input` (in `ain`) for as long as the input lasts.
inline std::vector<std::vector<float>> runCsoundOn(const std::vector<float>& input,
                                                   const std::string& orchestra, int channels,
                                                   const std::string& tables = "") {
  return runCsound(orchestra, channels, double(input.size()) / 44100, 1, tables, &input);
}

// `input` through the SoX effect chain `effect` at 44100 Hz, mono, without dither.
inline std::vector<float> runSox(const std::vector<float>& input,
                                 const std::vector<std::string>& effect) {
  TempDir dir;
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

// A test signal with content at every frequency: a decaying chirp plus deterministic noise.
inline std::vector<float> testSignal(std::size_t n) {
  std::vector<float> s(n);
  uint32_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = double(seed >> 8) / double(1 << 24) - 0.5;
    const double t = double(i) / 44100;
    s[i] = float(0.4 * std::sin(2 * M_PI * (100 * t + 3000 * t * t)) + 0.3 * noise);
  }
  return s;
}

}  // namespace vek::test
