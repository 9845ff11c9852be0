#pragma once

// Points standard output at /dev/null while it lives, so that code which logs a
// line per call pays for the write without flooding the terminal.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};
