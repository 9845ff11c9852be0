/*
 * Entry point of the server. It reads the command line, writes any text the parse produced, and
 * exits at once unless told to run. It then sets the process-wide state before the listener
 * exists: trace output, upstream headers, upstream proxy, the timestamp default and the optional
 * no-data limit. Next it builds the Webserver and runs its accept loop, which ends only by a
 * thrown message.
 */
#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "main/options.h"
#include "main/webserver.h"
#include "resources/resource_stream.h"
#include "upstream/proxy.h"
#include "upstream/request_headers.h"

int main(int argc, char** argv) {
  // A reply written to a client that has gone away must fail, not end the server.
  signal(SIGPIPE, SIG_IGN);
  const CommandLine command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!command_line.out.empty()) splog::write_line(splog::OUT, command_line.out, false);
  if (!command_line.err.empty()) splog::write_line(splog::ERR, command_line.err, false);
  if (!command_line.run) return command_line.exit_status;
  const Options& options = command_line.options;
  splog::set_trace(!options.quiet);
  upstream_headers = options.headers;
  std::vector<std::string> complaints;
  // The lookup is handed in as a function, so the parser only reads variables through it. Whatever
  // it refuses is gathered in `complaints` and logged next, without stopping the start.
  upstream_proxy = proxy_from_environment([](const char* name) { return getenv(name); }, &complaints);
  for (const std::string& c : complaints) LOG_ERR(c);
  // A --proxy value overrides both the http and https proxies taken from the environment.
  if (options.proxy.set()) upstream_proxy.http = upstream_proxy.https = options.proxy;
  if (upstream_proxy.http.set()) LOG_OUT("upstream proxy for http: " << upstream_proxy.http.shown());
  if (upstream_proxy.https.set()) LOG_OUT("upstream proxy for https: " << upstream_proxy.https.shown());
  ResourceStream::continuous_by_default = options.continuous_timestamps;
  if (const char* v = getenv("STREAMPROXY_NO_DATA_LIMIT_S")) {
    char* end = nullptr;
    const long s = strtol(v, &end, 10);
    // Only a whole decimal number from 1 to 86400 is accepted. For "30s", `end` stops at 's'. For
    // an empty value, `end` stays at `v`. Both fall to the error branch.
    if (end != v && *end == '\0' && s > 0 && s <= 86400) {
      set_default_no_data_limit_s(s);
      LOG_OUT("no-data limit of streams: " << s << " s (STREAMPROXY_NO_DATA_LIMIT_S)");
    } else {
      LOG_ERR("STREAMPROXY_NO_DATA_LIMIT_S ignored: not a number of seconds from 1 to 86400");
    }
  }
  // Address 0 with an empty listen_address makes do_bind try one dual-stack IPv6 socket first.
  auto server = std::make_unique<Webserver>(0, 7744, kListenBacklog, options.max_buffer_size);
  server->listen_address = options.listen;
  server->share = options.share;
  try {
    server->serve_forever();
  } catch (const char* message) {
    LOG_ERR(message);
  }
  // The loop only ever ends by a fatal listener error: a failure, so that a
  // service manager restarts the server.
  return kListenerFailedExitStatus;
}
