// Request issuing: the request text, attempts and their pauses, redirects,
// and the two public fetches built on them.
#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <memory>

#include "common/log.h"
#include "observe/metrics.h"
#include "upstream/cookie_jar.h"
#include "upstream/proxy.h"
#include "upstream/request_headers.h"
#include "upstream/request_target.h"
#include "upstream/ucurl.h"
#include "upstream/ucurl_support.h"
#include "upstream/url_resolve.h"

std::string UCurl::redirect_target(const std::vector<std::string>& chain) {
  const header* loc = find_header("Location");
  if (!loc || loc->value.empty()) {
    LOG_ERR("redirect without Location: " << status_line);
    return std::string();
  }
  std::string next = resolve_url(effective_url, loc->value);
  if (chain.size() > static_cast<size_t>(UCURL_MAX_REDIRECTS)) {
    LOG_ERR("too many redirects: " << next);
    return std::string();
  }
  if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
    LOG_ERR("redirect loop: " << next);
    return std::string();
  }
  return next;
}

std::string UCurl::request_text(bool keep_alive, size_t from_byte) const {
  // An IPv6 address is written in brackets, as in the URL.
  const bool v6 = host.find(':') != std::string::npos;
  std::string host_field = v6 ? "[" + host + "]" : host;
  if (port != (is_https ? 443 : 80)) host_field += ":" + std::to_string(port);
  // A proxy takes plain requests in absolute form; HTTPS goes through its
  // tunnel as if there were none.
  const bool absolute = proxy && !is_https;
  std::string req = "GET " + (absolute ? "http://" + host_field + path : path) +
                    " HTTP/1.1\r\nHost: " + host_field;
  req += "\r\nConnection: ";
  req += keep_alive ? "keep-alive\r\n" : "close\r\n";
  if (!window.whole())
    req += "Range: bytes=" + std::to_string(from_byte) + "-" + std::to_string(window.end - 1) +
           "\r\n";
  else if (from_byte != 0)
    req += "Range: bytes=" + std::to_string(from_byte) + "-\r\n";
  if (absolute && !proxy->authorization.empty())
    req += "Proxy-Authorization: " + proxy->authorization + "\r\n";
  const std::string jar = cookies ? cookies->header_value(is_https != 0, host, path) : std::string();
  req += extra_header_lines(with_cookies(request_headers, jar), is_https != 0);
  req += "\r\n";
  return req;
}

bool UCurl::get_common(std::string url, std::string* buffer, bool keep_alive, size_t from_byte) {
  requested_from = from_byte;
  range_complete = false;
  url_refused = false;
  effective_url = url;
  // The URLs asked for so far, the first one and every redirect followed.
  std::vector<std::string> chain{url};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // Leftovers of a failed response must not pass for the next one.
    buffer->clear();
    if (stop_now()) {
      do_disconnect();
      return false;
    }
    if (attempt >= 3) {
      if (cache_type != 0)
        invalidate_current_cache_server();
      else if (!pause_ms(ucurl_timeouts.attempt_pause_ms))
        continue;  // the stop request ends the attempts at the top
    }
    try {
      parse_url(&effective_url);
    } catch (UCurlException* e) {
      std::unique_ptr<UCurlException> owned(e);
      do_disconnect();
      if (e->refused) {
        LOG_ERR(e->what());
        url_refused = true;
        return false;
      }
      LOG_ERR("Excep: " << e->what());
      continue;
    }
    proxy = proxy_for(upstream_proxy, is_https != 0, host);
    if (!do_connect(host, port)) {
      LOG_OUT("Trying to reconnect when connecting");
      do_disconnect();
      continue;
    }
    if (window.whole() ? from_byte != 0 : from_byte != window.first)
      LOG_ERR("DEBUG: from bytes specified! " << from_byte);
    // Over HTTPS every fetch offers to keep its connection for the next one.
    if (!send_data(request_text(keep_alive || is_https, from_byte))) {
      LOG_OUT("Trying to reconnect when send data");
      do_disconnect();
      continue;
    }
    int state = get_read_response_state(buffer);
    if (state == -2 && status == 416 && from_byte != 0) {
      // Nothing is left when the resume asked for the byte after the last.
      const bool head = get_read_response_headers(buffer, &headers) == 1;
      if (head) keep_cookies();
      const bool whole = head && resume_was_complete();
      do_disconnect();
      if (whole) return true;
      LOG_OUT("Trying to reconnect when http != 200");
      failed_status = status;
      return false;
    }
    if (state == -2) {
      LOG_OUT("Trying to reconnect when http != 200");
      do_disconnect();
      failed_status = status;
      return false;
    }
    if (state == -3) {
      if (get_read_response_headers(buffer, &headers) != 1) {
        LOG_OUT("Trying to reconnect when read response failed");
        do_disconnect();
        continue;
      }
      keep_cookies();
      // The redirect's own body is of no use; the next hop starts afresh.
      do_disconnect();
      std::string next = redirect_target(chain);
      if (next.empty()) {
        LOG_OUT("Trying to reconnect when http != 200");
        failed_status = status;
        return false;
      }
      LOG_OUT("redirect to: " << encode_target_bytes(next));
      observe::count_redirect();
      chain.push_back(next);
      effective_url = next;
      attempt = 0;  // every hop has attempts of its own
      continue;
    }
    if (state != 0 || get_read_response_headers(buffer, &headers) != 1) {
      LOG_OUT("Trying to reconnect when read response failed");
      do_disconnect();
      continue;
    }
    keep_cookies();
    failed_status = 0;
    return true;
  }
  return false;
}

void UCurl::keep_cookies() {
  if (!cookies) return;
  for (const header& h : headers)
    if (strcasecmp(h.name.c_str(), "Set-Cookie") == 0) cookies->take(h.value, is_https != 0, host, path);
}

bool UCurl::resume_was_complete() {
  // "bytes */<total>": the resource is exactly as long as what we have.
  const header* cr = find_header("Content-Range");
  if (!cr) return false;
  const size_t slash = cr->value.find("*/");
  if (slash == std::string::npos || cr->value.find("bytes") == std::string::npos) return false;
  if (header_u64(cr->value, slash + 2) != requested_from) return false;
  LOG_ERR("resume at " << requested_from << " answered 416: the body was whole");
  range_complete = true;
  return true;
}

bool UCurl::refused_for_good() const {
  return failed_status != 0 &&
         std::find(final_statuses.begin(), final_statuses.end(), failed_status) !=
             final_statuses.end();
}

bool UCurl::get(std::string url, std::string* out, size_t max_body) {
  std::string scratch;
  if (!out) out = &scratch;
  string_body_limit = max_body;
  failed_status = 0;
  std::string buffer;
  window = ByteWindow();
  try {
    for (int attempt = 1;; ++attempt) {
      for (int failures = 0; !get_common(url, &buffer, false, 0);) {
        if (url_refused) return false;
        if (refused_for_good()) {
          do_disconnect();
          return false;
        }
        LOG_ERR("get common failed - retry " << ++failures);
        if (failures >= 6 || stop_now()) {
          do_disconnect();
          return false;
        }
      }
      size_t n = 0;
      accept_unconfirmed_close = attempt >= UCURL_UNCONFIRMED_CLOSE_ATTEMPTS;
      if (get_read_body(&buffer, out, nullptr, &n, std::string(), nullptr, false)) {
        release_connection();
        return true;
      }
      do_disconnect();
      // A body cut by a close that proves nothing is asked for again.
      if (unconfirmed_close && !stop_now()) continue;
      invalidate_current_cache_server();
      return false;
    }
  } catch (UCurlExceptionRecvError* e) {
    std::unique_ptr<UCurlExceptionRecvError> owned(e);
    LOG_ERR("Excep: " << e->what());
    do_disconnect();
    return false;
  }
}

int64_t UCurl::get_stream(std::string url, CBuffer* buffer, bool disconnect_after, double& speed,
                          std::string key, const std::atomic<bool>* should_finish,
                          size_t from_byte, const std::string& iv_in,
                          const ByteWindow& range) {
  if (!key_usable(key) || !iv_usable(iv_in)) return -1;
  if (range.end <= range.first || from_byte < range.first || from_byte >= range.end) {
    LOG_ERR("bad byte range " << range.first << "-" << range.end << " from " << from_byte);
    return -1;
  }
  window = range;
  body_position = from_byte;
  failed_status = 0;
  std::string rbuf;
  // Raw body bytes of the attempts before this one (bodies cut by a close
  // that proves nothing, resumed).
  size_t earlier = 0;
  struct timeval t0 {};
  try {
    for (int attempt = 1;; ++attempt) {
      for (int failures = 0; !get_common(url, &rbuf, true, from_byte);) {
        if (url_refused || refused_for_good()) return -1;
        LOG_ERR("get_stream / get common failed - retry " << ++failures);
        rbuf.clear();
        if (failures >= 6 || stop_now()) return -1;
      }
      if (attempt == 1) gettimeofday(&t0, nullptr);
      if (range_complete) {
        // The interrupted body had every byte; only the cipher's last block is due.
        if (!prepare_cipher(key, iv_in, true, false)) return -1;
        finish_decrypt(buffer);
        release_cipher();
        speed = 0;
        return static_cast<int64_t>(earlier);
      }
      size_t n = 0;
      accept_unconfirmed_close = attempt >= UCURL_UNCONFIRMED_CLOSE_ATTEMPTS;
      if (get_read_body(&rbuf, nullptr, buffer, &n, key, should_finish, from_byte != range.first,
                        iv_in))
        return stream_done(earlier + n, disconnect_after, t0, speed);
      do_disconnect();
      if (!unconfirmed_close || stop_now()) return -1;
      // The rest is asked for as after a reset.
      earlier += n;
      from_byte = static_cast<size_t>(body_position);
      rbuf.clear();
    }
  } catch (UCurlExceptionRecvError* e) {
    std::unique_ptr<UCurlExceptionRecvError> owned(e);
    LOG_ERR("Excep: " << e->what());
    return -1;
  }
}

int64_t UCurl::stream_done(size_t n, bool disconnect_after, const timeval& t0, double& speed) {
  if (disconnect_after) release_connection();
  struct timeval t1;
  gettimeofday(&t1, nullptr);
  double elapsed = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1000.0 +
                   static_cast<double>(t1.tv_usec - t0.tv_usec) / 1000.0;
  speed = static_cast<double>(n) * 8.0 * 1000.0 / elapsed / 1024.0;
  return static_cast<int64_t>(n);
}

int64_t UCurl::get_stream(std::string url, CBuffer* buffer, bool disconnect_after, double& speed,
                          size_t from_byte) {
  return get_stream(std::move(url), buffer, disconnect_after, speed, std::string(), nullptr,
                    from_byte);
}
