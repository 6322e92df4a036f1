// The engine process: checks the start token, builds the one engine, and serves the editor's
// commands until the channel closes or "(exit)" arrives. A few options for a user at a
// terminal come first: help, version, the device list and offline rendering.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/device_catalog.h"
#include "audio/device_list.h"
#include "engine/engine.h"
#include "engine/failure.h"
#include "ext/plugin_loader.h"
#include "host/command_channel.h"
#include "host/command_interpreter.h"
#include "host/object_library.h"
#include "host/offline_render.h"

namespace {

// The number "_xdversion" answers.
constexpr const char* kVersion = "145";

// GNU-style help: help2man makes the man page's synopsis and options from it.
constexpr const char* kHelp =
    "Usage: vek-engine TOKEN TOKEN [--verbose]\n"
    "  or:  vek-engine TOKEN [--verbose]\n"
    "  or:  vek-engine --render OUT.wav --seconds S [--rate R] [--block N] [--bits 16|24|32] "
    "PATCH\n"
    "  or:  vek-engine --list-devices [--verbose]\n"
    "  or:  vek-engine --list-objects\n"
    "  or:  vek-engine --help | --version\n"
    "Serve an editor's commands, render a patch offline, or list the audio ports.\n"
    "\n"
    "  TOKEN TOKEN         serve the editor: 2048-byte records on stdin/stdout\n"
    "  TOKEN               console: one command per line, one reply per line\n"
    "  --render OUT.wav    render PATCH's commands to OUT.wav (\"-\": stdout) for\n"
    "                      --seconds S, at --rate R Hz in blocks of --block N frames,\n"
    "                      as 16-, 24- or 32-bit (float, the default) samples\n"
    "  --list-devices      audioOut's and audioIn's ports\n"
    "  --verbose           with any of the above: let the sound libraries (ALSA, JACK)\n"
    "                      print what they say while looking for devices\n"
    "  --list-objects      the names of the built-in objects, one a line\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "TOKEN is the start token: the environment variable VEK_START_TOKEN, by default "
    "_engine742.\n";

bool is(const char* arg, const char* option) {
  return std::strcmp(arg, option) == 0;
}

// Takes every `option` out of the arguments; whether there was one.
bool takeOption(int& argc, char** argv, const char* option) {
  int kept = 1;
  for (int k = 1; k < argc; ++k)
    if (!is(argv[k], option)) argv[kept++] = argv[k];
  const bool found = kept != argc;
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // Past a file size limit a write fails with EFBIG, which every writer handles as a full disk;
  // the default action of SIGXFSZ would instead end the engine and every recording with it.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc == 2 && is(argv[1], "--help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && is(argv[1], "--version")) {
    std::printf(
        "vek-engine %s\nThe real-time audio engine of a visual dataflow environment for sound "
        "and music.\n",
        kVersion);
    return 0;
  }
  // Without a sound card ALSA prints dozens of lines at every look for devices ("_open", a
  // device object's port list): its messages and JACK's are dropped unless asked for.
  const bool verbose = takeOption(argc, argv, "--verbose");
  if (!verbose) vek::silenceDeviceLibraryMessages();
  if (argc == 2 && is(argv[1], "--list-objects")) {
    for (const vek::ObjectFamily& family : vek::builtInObjects().families())
      for (const vek::ObjectRow& row : family)
        std::printf("%.*s\n", static_cast<int>(row.name.size()), row.name.data());
    return 0;
  }
  if (argc >= 2 && is(argv[1], "--render")) return vek::renderFromCommandLine(argc - 2, argv + 2);
  if (argc == 2 && is(argv[1], "--list-devices")) return vek::printDeviceList(stdout, verbose);
  vek::installAudioDeviceLayer();
  const std::string token = vek::startToken();
  if (argc < 2 || token != argv[1]) {
    std::fputs("This program cannot run in DOS mode.\n", stderr);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const bool pipeMode = argc == 3 && token == argv[2];
  int inFd = 0, outFd = 1;
  if (pipeMode && !vek::claimStandardHandles(inFd, outFd)) return 1;
  try {
    vek::installPlugins(vek::builtInObjects());
    vek::Engine engine{vek::builtInObjects()};
    vek::CommandInterpreter commands(engine);
    const int code =
        pipeMode ? vek::servePipe(commands, inFd, outFd) : vek::serveConsole(commands, inFd, outFd);
    vek::endingProcess();
    // The engine threads end before the interpreter goes: they may still use what it owns
    // (the download cache resolves sound-file names for objects).
    engine.stop();
    engine.detachThreads();
    return code;
  } catch (const vek::Failure& f) {
    std::fprintf(stderr, "%s\n", f.text().c_str());
    return 1;
  }
}
