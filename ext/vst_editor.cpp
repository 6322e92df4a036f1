/*
 * Runs an effect's editor in an X window, from a thread that has the display connection to itself.
 * The constructor opens the display and hands it to run, which creates the window, opens the
 * editor in it and then loops over X events, posted flags and idle calls until the user or the
 * destructor ends it. Other threads only touch the atomics, which the loop looks at between polls.
 */
#include "ext/vst_editor.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "engine/failure.h"
#include "platform/thread.h"

namespace vek {

namespace {

std::atomic<int> openEditors{0};

// Editors redraw meters and animations on their idle calls; 30 per second is what hosts give.
constexpr auto kIdlePeriod = std::chrono::milliseconds(33);
// The posted flags do not wake poll, so this bounds how long a raise, refresh or close waits for
// it.
constexpr int kPollMs = 10;

intptr_t dispatch(vst2::Effect* e, int32_t opcode, int32_t index = 0, intptr_t value = 0,
                  void* ptr = nullptr, float opt = 0.0f) {
  return e->dispatcher(e, opcode, index, value, ptr, opt);
}

}  // namespace

int VstEditor::openCount() {
  return openEditors.load(std::memory_order_relaxed);
}

// The display is opened on the caller's thread so that a failure can be thrown to the caller.
// After that run closes it, or the catch below when no thread was started.
VstEditor::VstEditor(vst2::Effect* effect, std::string title)
    : effect_(effect), title_(std::move(title)) {
  // Plug-in toolkits may open display connections of their own on other threads.
  static std::once_flag threadsInitialised;
  std::call_once(threadsInitialised, [] { XInitThreads(); });
  Display* display = XOpenDisplay(nullptr);
  if (!display) fail("Error: no X display for the editor window (DISPLAY)");
  try {
    thread_ = std::thread([this, display] {
      nameCurrentThread("vek-vst-editor");
      run(display);
    });
  } catch (...) {
    XCloseDisplay(display);
    fail("Error: creation of new thread failed");
  }
}

VstEditor::~VstEditor() {
  close_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

void VstEditor::run(void* displayHandle) {
  Display* display = static_cast<Display*>(displayHandle);
  openEditors.fetch_add(1, std::memory_order_relaxed);
  vst2::Rect* rect = nullptr;
  dispatch(effect_, vst2::kEditGetRect, 0, 0, &rect);
  const vst2::Rect r = rect ? *rect : vst2::Rect{0, 0, 300, 400};
  const int screen = DefaultScreen(display);
  const unsigned width = unsigned(std::max(1, r.right + 8));
  const unsigned height = unsigned(std::max(1, r.bottom + 27));
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0xC0C0C0;  // grey
  attributes.event_mask = StructureNotifyMask;
  Window window = XCreateWindow(display, RootWindow(display, screen), r.left + 10, r.top + 10,
                                width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWEventMask, &attributes);
  XStoreName(display, window, title_.c_str());
  XClassHint hint{const_cast<char*>("internalname"), const_cast<char*>("internalname")};
  XSetClassHint(display, window, &hint);
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &deleteWindow, 1);
  // The effect may reach the window over another connection, so the server must know the window
  // before its id is handed over.
  XSync(display, False);

  dispatch(effect_, vst2::kEditOpen, 0, 0, reinterpret_cast<void*>(window));
  dispatch(effect_, vst2::kEditIdle);
  XMapRaised(display, window);
  XFlush(display);
  window_.store(window, std::memory_order_release);

  bool gone = false;
  auto nextIdle = std::chrono::steady_clock::now();
  while (!gone && !close_.load(std::memory_order_acquire)) {
    // Events that Xlib has already read into its queue no longer show on the socket, so the queue
    // is emptied before poll waits.
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == deleteWindow) gone = true;
      if (event.type == DestroyNotify && event.xdestroywindow.window == window) gone = true;
    }
    if (gone) break;
    if (raise_.exchange(false, std::memory_order_acq_rel)) {
      XMapRaised(display, window);
      XFlush(display);
    }
    const auto now = std::chrono::steady_clock::now();
    // The exchange comes first so that an idle call that is due anyway also uses up a pending
    // refresh. An idle at 100 ms puts the next one at 133 ms.
    if (refresh_.exchange(false, std::memory_order_acq_rel) || now >= nextIdle) {
      dispatch(effect_, vst2::kEditIdle);
      nextIdle = now + kIdlePeriod;
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, kPollMs);
  }
  // The effect lets go of its own views inside our window before the window goes.
  dispatch(effect_, vst2::kEditClose);
  window_.store(0, std::memory_order_release);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  openEditors.fetch_sub(1, std::memory_order_relaxed);
  // Comes last: openEditor takes false as leave to join this thread, which by then has nothing
  // slow left to do.
  running_.store(false, std::memory_order_release);
}

}  // namespace vek
