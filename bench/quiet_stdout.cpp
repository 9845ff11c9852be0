/*
 * Redirects descriptor 1 to /dev/null for the object's life and restores a saved duplicate
 * afterwards, flushing stdio first.
 */
#include "quiet_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

QuietStdout::QuietStdout() {
  fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
}

QuietStdout::~QuietStdout() {
  if (saved_ >= 0) {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
}
