// The response head: status line, then the header block split into records.
// What follows the head in the receive buffer is the start of the body.
#include <strings.h>

#include <algorithm>

#include "common/log.h"
#include "common/text_utils.h"
#include "upstream/ucurl.h"
#include "upstream/ucurl_support.h"

namespace {

constexpr size_t HEAD_READ = 4096;

bool is_redirect(const std::string& code) {
  return code == "301" || code == "302" || code == "303" || code == "307" || code == "308";
}

}  // namespace

const header* UCurl::find_header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return &h;
  return nullptr;
}

int UCurl::get_read_response_state(std::string* buffer) {
  // The status line may come in several segments; it gets one overall wait.
  const int64_t deadline = now_ms() + ucurl_timeouts.status_line_ms;
  while (buffer->find("\r\n") == std::string::npos && buffer->size() < HEAD_READ) {
    std::string got = receive(HEAD_READ - buffer->size(), deadline - now_ms());
    if (got.empty()) break;
    buffer->append(got);
  }
  if (buffer->empty()) {
    LOG_OUT("socket is closed! no response!");
    return -1;
  }
  size_t eol = buffer->find("\r\n");
  if (eol == std::string::npos) {
    LOG_ERR("Where is http state?");
    LOG_OUT(*buffer << " len:" << buffer->size());
    return -1;
  }
  std::string line = buffer->substr(0, eol);
  buffer->erase(0, eol + 2);
  if (line.empty()) {
    LOG_ERR("Empty http state?");
    return -1;
  }
  std::vector<std::string> parts = split(line, ' ');
  if (parts[0] == "HTTP/1.1") {
    http11 = 1;
  } else if (parts[0] == "HTTP/1.0") {
    http11 = 0;
  } else {
    LOG_ERR("Not HTTP/1.x?");
    return -1;
  }
  if (parts.size() < 2) {
    LOG_ERR("No http status code?");
    return -1;
  }
  status = static_cast<int>(std::max(0L, leading_number(parts[1])));
  status_line = line;
  if (!parts[1].empty() && parts[1][0] == '2') return 0;
  if (is_redirect(parts[1])) return -3;
  LOG_ERR("HTTP response first_line: " << line);
  return -2;
}

int UCurl::get_read_response_headers(std::string* buffer, std::vector<header>* hdrs) {
  size_t end;
  size_t skip = 4;
  // Where the search for the blank line goes on: bytes before it were
  // searched already, so a head that trickles in is not rescanned.
  size_t searched = 0;
  for (;;) {
    // A head without any header line ends right after the status line.
    if (buffer->compare(0, 2, "\r\n") == 0) {
      end = 0;
      skip = 2;
      break;
    }
    end = buffer->find("\r\n\r\n", searched);
    if (end != std::string::npos && end + 4 <= UCURL_MAX_HEAD) break;
    if (end != std::string::npos || buffer->size() >= UCURL_MAX_HEAD) {
      LOG_ERR("Response head larger than " << UCURL_MAX_HEAD << " bytes");
      do_disconnect();
      return -1;
    }
    searched = buffer->size() < 3 ? 0 : buffer->size() - 3;
    std::string got = receive(std::min(HEAD_READ, UCURL_MAX_HEAD - buffer->size()),
                              ucurl_timeouts.header_ms);
    if (got.empty()) {
      LOG_ERR("Connection closed before end of http headers");
      return -1;
    }
    buffer->append(got);
  }
  std::string head = buffer->substr(0, end);
  buffer->erase(0, end + skip);
  hdrs->clear();
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? head.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    hdrs->push_back(header{line.substr(0, colon), trim(value)});
  }
  return 1;
}
