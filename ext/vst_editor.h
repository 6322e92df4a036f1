#pragma once
// A VST effect's editor window: an Xlib window on a thread and display connection of its own.
// The effect's editor calls (open, idle, close) are all made on that thread, since the GUI
// toolkits inside plug-ins are bound to the thread that opened them; other threads only post
// requests (refresh after a parameter change, raise, close).
#include <atomic>
#include <string>
#include <thread>

#include "ext/vst2_abi.h"

namespace vek {

class VstEditor {
 public:
  // Opens the display and starts the thread. Throws Failure when neither is possible.
  VstEditor(vst2::Effect* effect, std::string title);
  // Closes the window (editor-close first) if it is still there and joins the thread.
  ~VstEditor();
  VstEditor(const VstEditor&) = delete;
  VstEditor& operator=(const VstEditor&) = delete;

  // False once the window is gone (closed by the user or by the window manager).
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Any thread: the editor thread calls editor-idle soon.
  void requestRefresh() { refresh_.store(true, std::memory_order_release); }
  // Any thread: the window comes to the front.
  void raise() { raise_.store(true, std::memory_order_release); }
  // The X window id, 0 until the window exists (for tests that read its pixels).
  unsigned long window() const { return window_.load(std::memory_order_acquire); }

  // Editor windows open in the process.
  static int openCount();

 private:
  void run(void* display);

  vst2::Effect* effect_;
  std::string title_;
  std::atomic<bool> running_{true};
  std::atomic<bool> refresh_{false};
  std::atomic<bool> raise_{false};
  std::atomic<bool> close_{false};
  std::atomic<unsigned long> window_{0};
  std::thread thread_;
};

}  // namespace vek
