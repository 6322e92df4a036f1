// A shared library with neither getPlug nor a VST entry point.
extern "C" __attribute__((visibility("default"))) int notAPlugin() {
  return 1;
}
