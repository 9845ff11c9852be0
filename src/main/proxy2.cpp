#include <signal.h>

#include <cstdint>
#include <memory>

#include "common/log.h"
#include "http/text_utils.h"
#include "main/webserver.h"

int main(int argc, char** argv) {
  // A reply written to a client that has gone away must fail, not end the server.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    LOG_ERR("Specify maximal buffer size");
    return 2;
  }
  const uint64_t max_buffer_size = static_cast<uint64_t>(parse_long(argv[1]));
  auto server = std::make_unique<Webserver>(0, 7744, 5, max_buffer_size);
  try {
    server->serve_forever();
  } catch (const char* message) {
    LOG_ERR(message);
  }
  return 0;
}
