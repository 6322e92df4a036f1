#pragma once
// serialPort: opens and closes a serial line (input 1), sends bytes or whole 32-bit floats
// (input 2), and delivers what arrives on its polled output. A reader thread collects incoming
// bytes into a small ring.
#include <atomic>
#include <mutex>
#include <string>

#include "kit/object_kit.h"
#include "platform/serial_line.h"
#include "platform/thread.h"

namespace vek {

class SerialPort : public KitObject {
 public:
  static constexpr int kRingSize = 32;

  SerialPort();
  ~SerialPort() override;
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  bool isPolledSource() override { return true; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  void open();
  void close();
  void reopenIfOpen();
  void readLine();
  void send(float value);

  std::string name_ = "COM1";
  LineSettings settings_;
  std::atomic<bool> linkMode_ = false;  // set by a command, read by the writer and the output

  SerialLine line_;
  Thread reader_;
  int wake_[2] = {-1, -1};  // written to end the reader's wait

  // The ring, shared by the reader thread and the output.
  std::mutex ringMutex_;
  unsigned char ring_[kRingSize] = {};
  int readIndex_ = 0;
  int unread_ = 0;
  // Whole values taken from the ring in link mode, sent one a poll, oldest first.
  float linked_[kRingSize / 4] = {};
  int linkedCount_ = 0;
};

}  // namespace vek
