#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

// Tests never reboot anything, whatever environment ctest was started from.
int main(int argc, char** argv) {
  setenv("STREAMPROXY_NO_REBOOT", "1", 1);
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
