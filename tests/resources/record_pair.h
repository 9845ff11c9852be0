#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

// A connected pair of record sockets: every write(2) on the server end arrives
// as one record, so a test sees how many writes a reply took and their bytes.
class RecordPair {
 public:
  RecordPair() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~RecordPair() {
    close_server();
    close_client();
  }
  RecordPair(const RecordPair&) = delete;
  RecordPair& operator=(const RecordPair&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int server() const { return fds_[0]; }
  void close_server() { close_fd(fds_[0]); }
  void close_client() { close_fd(fds_[1]); }

  // Closes the server end and reads every record it wrote.
  std::vector<std::string> records() {
    close_server();
    std::vector<std::string> out;
    char buf[65536];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = recv(fds_[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};
