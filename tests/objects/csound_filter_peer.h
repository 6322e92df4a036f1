#pragma once
// Csound as a numeric peer for the delay and filter tests: a signal is written to a 32-bit
// float WAV file, an orchestra reads it with diskin2 (as `ain`) and writes its channels as raw
// floats, which come back as vectors. One sample per control period, 0dbfs = 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace vek::test {

inline bool csoundPresent() {
  return access("/usr/bin/csound", X_OK) == 0;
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

// Runs `orchestra` (instrument 1; `ain` holds the input signal) with `tables` in the score for
// as long as the input lasts, and returns `channels` output channels.
inline std::vector<std::vector<float>> runCsoundOn(const std::vector<float>& input,
                                                   const std::string& orchestra, int channels,
                                                   const std::string& tables = "") {
  char dirTemplate[] = "/tmp/vek-csound-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) return {};
  const std::string wav = std::string(dir) + "/in.wav", csd = std::string(dir) + "/t.csd",
                    raw = std::string(dir) + "/out.raw";
  writeFloatWav(wav, input, 44100);
  const double seconds = double(input.size()) / 44100;
  std::ofstream(csd) << "<CsoundSynthesizer>\n<CsInstruments>\nsr = 44100\nksmps = 1\nnchnls = "
                     << channels << "\n0dbfs = 1\ninstr 1\n ain diskin2 \"" << wav << "\", 1\n"
                     << orchestra << "endin\n</CsInstruments>\n<CsScore>\n"
                     << tables << "i1 0 " << seconds << "\n</CsScore>\n</CsoundSynthesizer>\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string out = "-o" + raw;
  char* argv[] = {const_cast<char*>("csound"),
                  const_cast<char*>("-d"),
                  const_cast<char*>("-h"),
                  const_cast<char*>("-f"),
                  out.data(),
                  const_cast<char*>(csd.c_str()),
                  nullptr};
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, "/usr/bin/csound", &actions, nullptr, argv, environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::vector<std::vector<float>> result(static_cast<std::size_t>(channels));
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> frame(static_cast<std::size_t>(channels));
  while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(sizeof(float) * channels)))
    for (int c = 0; c < channels; ++c)
      result[std::size_t(c)].push_back(frame[std::size_t(c)]);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << "csound failed";
  return result;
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
