// Runs generated command sequences through the engine binary in pipe mode, with its own
// threads, real ALSA PCMs of a test HOME and a JACK dummy server that comes and goes. Each
// sequence must get a reply to every record within a timeout, end the engine with exit code 0
// at end of input, and leave no sanitizer report. A failing sequence is written as a replay
// file (one command per line, "#sleep MS" and "#jack start|term|kill" lines between).
//
//   sequence_fuzzer [--seconds N] [--seed S] [--engine PATH] [--jack|--no-jack]
//                   [--out DIR] [--reply-timeout-ms MS] [--keep-going]
//   sequence_fuzzer --replay FILE [--engine PATH] [--no-jack]
//   sequence_fuzzer --minimize FILE [--engine PATH] [--no-jack]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/fuzz/fuzz_processes.h"
#include "tools/fuzz/sequence_generator.h"

namespace vek::fuzz {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kRecord = 2048;

// SIGINT and SIGTERM end the run after the current sequence, so that the JACK server is
// stopped properly and the counts are printed.
volatile sig_atomic_t stopRequested = 0;

struct Options {
  int seconds = 60;
  uint64_t seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
  std::string engine = VEK_ENGINE_BINARY;
  bool jack = true;
  bool keepGoing = false;
  int replyTimeoutMs = 20000;
  std::string outDir = "fuzz-failures";
  std::string replay;
  std::string minimize;
};

void usage() {
  std::fputs(
      "usage: sequence_fuzzer [--seconds N] [--seed S] [--engine PATH] [--jack|--no-jack]\n"
      "                       [--out DIR] [--reply-timeout-ms MS]\n"
      "                       [--keep-going] [--replay FILE] [--minimize FILE]\n",
      stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) usage();
      return argv[++k];
    };
    if (a == "--seconds")
      o.seconds = std::atoi(value().c_str());
    else if (a == "--seed")
      o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--engine")
      o.engine = fs::absolute(value()).string();  // the engine runs in a directory of its own
    else if (a == "--jack")
      o.jack = true;
    else if (a == "--no-jack")
      o.jack = false;
    else if (a == "--keep-going")
      o.keepGoing = true;
    else if (a == "--reply-timeout-ms")
      o.replyTimeoutMs = std::atoi(value().c_str());
    else if (a == "--out")
      o.outDir = value();
    else if (a == "--replay")
      o.replay = value();
    else if (a == "--minimize")
      o.minimize = value();
    else
      usage();
  }
  return o;
}

// A scratch directory with the engine's HOME (an .asoundrc of null and file PCMs that need no
// sound card) and a working directory for what objects write.
class Workspace {
 public:
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "vek-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "work");
    std::ofstream(root_ / ".asoundrc")
        << "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" format \"raw\" }\n"
           "pcm.vekfile { type file slave.pcm \"null\" file \"/dev/null\" format \"raw\"\n"
           "  hint { show on description \"Vek fuzz file\" } }\n"
           "pcm.veknull { type null hint { show on description \"Vek fuzz null\" } }\n"
           "pcm.vekin { type file slave.pcm \"null\" file \"/dev/null\" infile \"/dev/zero\"\n"
           "  format \"raw\" hint { show on description \"Vek fuzz capture\" } }\n"
           "pcm.vekbroken { type plug slave.pcm \"veknosuchpcm\"\n"
           "  hint { show on description \"Vek fuzz broken\" } }\n";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string home() const { return root_.string(); }
  std::string work() const { return (root_ / "work").string(); }
  std::string file(const std::string& name) const { return (root_ / name).string(); }
  // Files objects wrote during a sequence go before the next.
  void clearWork() const {
    std::error_code ec;
    fs::remove_all(root_ / "work", ec);
    fs::create_directories(root_ / "work", ec);
  }

 private:
  fs::path root_;
};

struct Outcome {
  bool failed = false;
  bool setupFailed = false;  // the machine, not the engine: no JACK server could be started
  std::string reason;
  std::vector<Step> steps;  // as far as they ran
  std::string errText;
  long commands = 0;
};

// Runs one sequence: the engine starts before the first command and must end at its end.
class SequenceRunner {
 public:
  SequenceRunner(const Options& options, const Workspace& space, JackDummyServer* jack)
      : options_(options), space_(space), jack_(jack) {}

  Outcome run(const std::function<std::optional<Step>()>& next,
              const std::function<void(const Step&, const std::string&)>& observe) {
    Outcome out;
    std::unique_ptr<ChildProcess> engine;
    auto fail = [&](std::string reason) {
      out.failed = true;
      out.reason = std::move(reason);
    };
    bool exited = false;
    while (!out.failed) {
      std::optional<Step> step = next();
      if (!step) break;
      out.steps.push_back(*step);
      std::string reply;
      if (step->kind == Step::Kind::Sleep) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step->ms));
      } else if (step->kind == Step::Kind::Jack) {
        if (jack_ && step->text == "start" && !jack_->start()) {
          fail("the JACK server did not start: " + readWholeFile(space_.file("jackd.err")));
          out.setupFailed = true;
          break;
        }
        if (jack_ && (step->text == "term" || step->text == "kill"))
          jack_->stop(step->text == "term" ? SIGTERM : SIGKILL);
      } else {
        if (!engine) engine = spawn();
        std::string text = step->text.substr(0, kRecord - 1);
        std::string record(kRecord, '\0');
        text.copy(record.data(), text.size());
        ++out.commands;
        if (!engine->write(record)) {
          fail("the engine stopped reading before: " + brief(text));
          break;
        }
        std::optional<std::string> got = engine->readRecord(options_.replyTimeoutMs);
        if (text == "(exit)") {
          if (!got)
            fail("\"(exit)\" did not end the engine within the timeout");
          else if (!got->empty())
            fail("\"(exit)\" was answered");
          exited = true;
          break;
        }
        if (!got) {
          fail("no reply within " + std::to_string(options_.replyTimeoutMs) +
               " ms to: " + brief(text));
          break;
        }
        if (got->empty()) {
          fail("the engine ended without replying to: " + brief(text));
          break;
        }
        reply = got->substr(0, std::min(got->find('\0'), got->size()));
      }
      observe(*step, reply);
    }
    if (!engine && !out.failed) engine = spawn();
    if (engine) {
      engine->closeInput();
      int code = engine->wait(out.failed ? 2000 : 30000);
      if (code == -1) {
        if (!out.failed)
          fail(exited ? "the engine did not end after \"(exit)\""
                      : "the engine did not end at end of input");
        engine->signal(SIGKILL);
        code = engine->wait(10000);
      } else if (code != 0 && !out.failed) {
        fail("exit code " + std::to_string(code));
      }
      engine.reset();
      out.errText = readWholeFile(space_.file("engine.err"));
      const std::string report = sanitizerReport(out.errText);
      if (!report.empty())
        out.reason = (out.failed ? out.reason + "; " : std::string()) + "report: " + report;
      out.failed = out.failed || !report.empty();
    }
    space_.clearWork();
    return out;
  }

 private:
  static std::string brief(const std::string& text) {
    return text.size() > 80 ? text.substr(0, 80) + "..." : text;
  }

  std::unique_ptr<ChildProcess> spawn() {
    std::vector<std::string> env{
        "HOME=" + space_.home(), "ASAN_OPTIONS=exitcode=86:detect_leaks=1:abort_on_error=0",
        "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87",
        "TSAN_OPTIONS=exitcode=66:halt_on_error=1:second_deadlock_stack=1:suppressions=" +
            std::string(VEK_SOURCE_DIR) + "/tools/fuzz/tsan.supp",
        "VST_PATH="};
    if (jack_) {
      auto j = jack_->env();
      env.insert(env.end(), j.begin(), j.end());
    } else {
      // No JACK server is ever asked for: the callback role has no devices.
      env.push_back("JACK_NO_START_SERVER=1");
      env.push_back("JACK_DEFAULT_SERVER=vek-fuzz-none-" + std::to_string(getpid()));
    }
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{{options_.engine, "_engine742", "_engine742"},
                              env,
                              space_.work(),
                              "",
                              space_.file("engine.err"),
                              true});
  }

  const Options& options_;
  const Workspace& space_;
  JackDummyServer* jack_;
};

std::vector<Step> readReplay(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Step> steps;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("# ", 0) != 0) steps.push_back(fromLine(line));
  return steps;
}

void writeReplay(const std::string& path, const std::vector<std::string>& header,
                 const std::vector<Step>& steps) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& h : header)
    out << "# " << h << "\n";
  for (const auto& s : steps)
    out << toLine(s) << "\n";
}

Outcome replaySteps(SequenceRunner& runner, const std::vector<Step>& steps) {
  std::size_t at = 0;
  return runner.run(
      [&]() -> std::optional<Step> {
        if (at == steps.size()) return std::nullopt;
        return steps[at++];
      },
      [](const Step&, const std::string&) {});
}

// The kind of a failure, for keeping a smaller sequence that fails the same way.
std::string failureKind(const Outcome& o) {
  const std::size_t report = o.reason.find("report: ");
  if (report != std::string::npos) return o.reason.substr(report, 40);
  return o.reason.substr(0, std::min<std::size_t>(o.reason.find(' ', 10), 40));
}

// Removes chunks of steps as long as the sequence still fails the same way (at most 150 runs).
// The result goes to FILE.min.
int minimize(const Options& options, SequenceRunner& runner) {
  std::vector<Step> steps = readReplay(options.minimize);
  const Outcome first = replaySteps(runner, steps);
  if (!first.failed) {
    std::printf("the sequence runs clean: nothing to minimise\n");
    return 1;
  }
  const std::string kind = failureKind(first);
  std::printf("failure: %s\n", first.reason.c_str());
  int runs = 1;
  for (std::size_t chunk = std::max<std::size_t>(steps.size() / 2, 1); chunk >= 1 && runs < 150;) {
    bool removed = false;
    for (std::size_t from = 0; from < steps.size() && runs < 150;) {
      // JACK server steps stay: without them the sequence would depend on the server's state.
      std::vector<Step> fewer;
      for (std::size_t k = 0; k < steps.size(); ++k)
        if (k < from || k >= from + chunk || steps[k].kind == Step::Kind::Jack)
          fewer.push_back(steps[k]);
      if (fewer.size() == steps.size()) {
        from += chunk;
        continue;
      }
      const Outcome o = replaySteps(runner, fewer);
      ++runs;
      if (o.failed && failureKind(o) == kind) {
        steps = std::move(fewer);
        removed = true;
      } else {
        from += chunk;
      }
    }
    if (!removed) {
      if (chunk == 1) break;
      chunk /= 2;
    }
  }
  const std::string path = options.minimize + ".min";
  writeReplay(path, {"minimised: " + first.reason}, steps);
  std::printf("%zu steps left after %d runs: %s\n", steps.size(), runs, path.c_str());
  return 0;
}

int fuzz(const Options& options, SequenceRunner& runner) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  long sequences = 0, clean = 0, commands = 0, failures = 0;
  std::printf("sequence fuzzer: seed %llu, engine %s, %s\n",
              static_cast<unsigned long long>(options.seed), options.engine.c_str(),
              options.jack ? "with JACK" : "without JACK");
  std::fflush(stdout);
  while (std::chrono::steady_clock::now() < end && !stopRequested) {
    const uint64_t seed = options.seed + uint64_t(sequences);
    SequenceGenerator generator(seed, {options.jack});
    const Outcome o =
        runner.run([&] { return generator.next(); },
                   [&](const Step& s, const std::string& r) { generator.observe(s, r); });
    // An interrupt from the terminal reaches the engine as well: that sequence does not count.
    if (stopRequested) break;
    ++sequences;
    commands += o.commands;
    if (!o.failed) {
      ++clean;
      continue;
    }
    ++failures;
    if (o.setupFailed) {
      std::printf("STOPPED: %s\n", o.reason.c_str());
      break;
    }
    fs::create_directories(options.outDir);
    const std::string base = options.outDir + "/fail-" + std::to_string(seed);
    writeReplay(base + ".txt",
                {"sequence fuzzer failure, sequence seed " + std::to_string(seed), o.reason},
                o.steps);
    std::ofstream(base + ".stderr", std::ios::binary) << o.errText;
    std::printf("FAILED sequence %ld (seed %llu): %s\n  replay: %s --replay %s.txt\n", sequences,
                static_cast<unsigned long long>(seed), o.reason.c_str(), "sequence_fuzzer",
                base.c_str());
    std::fflush(stdout);
    if (!options.keepGoing) break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sequences %ld (clean %ld, failed %ld), commands %ld, %.0f s\n", sequences, clean,
              failures, commands, seconds);
  return failures ? 1 : 0;
}

}  // namespace
}  // namespace vek::fuzz

int main(int argc, char** argv) {
  using namespace vek::fuzz;
  const Options options = parse(argc, argv);
  for (int sig : {SIGINT, SIGTERM})
    std::signal(sig, [](int) { stopRequested = 1; });
  try {
    Workspace space;
    std::unique_ptr<JackDummyServer> jack;
    if (options.jack)
      jack =
          std::make_unique<JackDummyServer>("vek-fuzz-" + std::to_string(getpid()), space.home());
    SequenceRunner runner(options, space, jack.get());
    if (!options.minimize.empty()) return minimize(options, runner);
    if (!options.replay.empty()) {
      const Outcome o = replaySteps(runner, readReplay(options.replay));
      std::printf("%s: %ld commands, %s\n", options.replay.c_str(), o.commands,
                  o.failed ? ("FAILED: " + o.reason).c_str() : "clean");
      if (o.failed) std::fputs(o.errText.c_str(), stderr);
      return o.failed ? 1 : 0;
    }
    return fuzz(options, runner);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sequence_fuzzer: %s\n", e.what());
    return 2;
  }
}
