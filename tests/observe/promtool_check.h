#pragma once
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/server_process.h"

// What Prometheus' own checker says about an exposition text: empty when it
// accepts it (lint included), its complaints otherwise.
inline std::string promtool_problems(const std::string& text) {
  char path[] = "/tmp/sp-metrics-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "no temporary file";
  close(fd);
  std::ofstream(path) << text;
  const ProcessResult check =
      ServerProcess::run("/bin/sh", {"-c", std::string("promtool check metrics < ") + path}, 30000);
  unlink(path);
  if (check.exited && check.status == 0 && check.err.empty()) return std::string();
  return "promtool status " + std::to_string(check.status) + ": " + check.out + check.err;
}
