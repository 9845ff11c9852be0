#pragma once
#include <string>
#include <vector>

#include "http/request.h"

// Serves /playlist.m3u: fetches the channel list named by `url` and answers
// it with its HLS entries pointing at this server's /stream.
class ResourcePlaylist {
 public:
  // `host`: the request's Host header, empty when it had none.
  ResourcePlaylist(int fd, const std::vector<Param>& params, std::string host);
  void serve();

  // "http://" and the Host header when it is a plain host[:port], else the
  // address and port of this end of the connection.
  std::string server_base() const;

  // Largest list taken; a bigger one is refused.
  static constexpr size_t kMaxList = 16u << 20;
  // A player that stops reading the reply is given up after this.
  static constexpr int kSendTimeoutS = 10;

  int fd;
  const std::vector<Param>& params;
  std::string host;
};
