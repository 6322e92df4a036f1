#pragma once
// Sequences of mostly valid commands for the engine, grown one step at a time: the ids of new
// objects come from the engine's replies, so the generator watches every reply. Object names
// come from the registry the engine itself is built with.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vek::fuzz {

// A command for the engine, a pause, or something done to the JACK server.
struct Step {
  enum class Kind { Command, Sleep, Jack };
  Kind kind = Kind::Command;
  std::string text;  // the command; for Jack "start", "term" (SIGTERM) or "kill" (SIGKILL)
  int ms = 0;        // Sleep
};

// A step as a line of a replay file ("#sleep MS" and "#jack WHAT" mark the others) and back.
std::string toLine(const Step& step);
Step fromLine(const std::string& line);

struct GeneratorOptions {
  bool jack = true;  // JACK server steps, and sequences that play through it
};

class SequenceGenerator {
 public:
  SequenceGenerator(uint64_t seed, GeneratorOptions options);

  // The next step of the sequence, or nullopt when it is complete.
  std::optional<Step> next();
  // The engine's reply to a command step (empty for other steps).
  void observe(const Step& step, const std::string& reply);

 private:
  struct Live {
    int id;
    std::string name;
  };
  enum class Family { Device, Table, Other };

  int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random_)); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  template <class T>
  const T& any(const std::vector<T>& list) {
    return list[std::size_t(pick(int(list.size())))];
  }

  Family familyOf(const std::string& name) const;
  void plan();
  void planPreamble();
  void planMacro();
  Step command(std::string text) { return {Step::Kind::Command, std::move(text), 0}; }
  Step randomStep();
  std::string newObject();
  std::string wire(const char* command);
  std::string objectText(bool table);
  std::string deviceText();
  std::string controlValue();
  std::string malformed();
  void setRate(int rate);
  int someId();
  const Live* someObject();

  std::mt19937_64 random_;
  GeneratorOptions options_;
  std::vector<std::string> names_;
  std::vector<std::string> deviceNames_, tableNames_;
  std::vector<Live> objects_;
  std::vector<Step> queued_;  // planned steps (preamble, macros) still to come
  int remaining_ = 0;         // random steps still to come
  bool loading_ = false;
  bool processing_ = false;
  int sampleRate_ = 44100;
  bool jackUp_ = true;
  bool finished_ = false;
};

}  // namespace vek::fuzz
