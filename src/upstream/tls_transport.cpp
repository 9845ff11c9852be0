#include "upstream/tls_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/log.h"
#include "upstream/proxy_tunnel.h"
#include "upstream/tls_client.h"
#include "upstream/ucurl_support.h"

namespace {

bool is_ip_literal(const std::string& h) {
  unsigned char a[16];
  return inet_pton(AF_INET, h.c_str(), a) == 1 || inet_pton(AF_INET6, h.c_str(), a) == 1;
}

int io_len(size_t n) { return static_cast<int>(n > INT_MAX ? INT_MAX : n); }

// Where a TLS object keeps its TlsTransport for the info callback.
int transport_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

bool TlsTransport::connect(const std::string& h, int p, long timeout_ms) {
  close();
  if (via_.set() ? !open_tunnel(&tcp_, via_, h, p, timeout_ms, tunnel_reply_ms_)
                 : !tcp_.connect(h, p, timeout_ms))
    return false;
  SSL_CTX* ctx = tls_client_context();
  ssl_ = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl_) {
    LOG_ERR("TLS handshake with " << h << " failed: " << tls_error_text("no TLS object"));
    return false;
  }
  host_ = h;
  session_key_ = h + ":" + std::to_string(p);
  SSL_set_app_data(ssl_, &session_key_);
  close_notify_ = false;
  SSL_set_ex_data(ssl_, transport_index(), this);
  SSL_set_info_callback(ssl_, &TlsTransport::on_info);
  SSL_set_fd(ssl_, tcp_.fd());
  if (is_ip_literal(h)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), h.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, h.c_str());
    SSL_set1_host(ssl_, h.c_str());
  }
  if (SSL_SESSION* s = tls_session_take(session_key_)) {
    SSL_set_session(ssl_, s);
    SSL_SESSION_free(s);
  }
  // Non-blocking from here on: every TLS call may need to read or write, and
  // only a wait on what it asks for can be bounded.
  setnonblock(tcp_.fd());
  // The handshake's last flight and the request go out as separate writes;
  // with Nagle the request would wait for the peer's delayed ACK (40 ms).
  int one = 1;
  setsockopt(tcp_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl_);
    if (r == 1) break;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (wait_for(e, deadline)) continue;
      LOG_ERR("TLS handshake with " << h << " failed: timed out");
      return false;
    }
    const long verify = SSL_get_verify_result(ssl_);
    std::string reason;
    if (verify != X509_V_OK)
      reason = X509_verify_cert_error_string(verify);
    else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      reason = errno != 0 ? strerror(errno) : "connection closed by peer";
    else
      reason = tls_error_text("unknown reason");
    ERR_clear_error();
    LOG_ERR("TLS handshake with " << h << " failed: " << reason);
    return false;
  }
  established_ = true;
  LOG_OUT("TLS " << SSL_get_version(ssl_) << " with " << h
                 << (SSL_session_reused(ssl_) ? ", session resumed" : ", new session"));
  return true;
}

void TlsTransport::on_info(const SSL* ssl, int where, int value) {
  if (!(where & SSL_CB_READ_ALERT) || (value & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
  if (auto* t = static_cast<TlsTransport*>(SSL_get_ex_data(ssl, transport_index()))) t->close_notify_ = true;
}

bool TlsTransport::clean() const { return ssl_ && SSL_has_pending(ssl_) == 0 && Transport::clean(); }

bool TlsTransport::resumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

bool TlsTransport::wait_for(int ssl_error, int64_t deadline) const {
  const short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  return wait_fd(tcp_.fd(), events, deadline - now_ms()) == 1;
}

void TlsTransport::log_failure(const char* what, int ssl_error) const {
  if (ssl_error == SSL_ERROR_SSL)
    LOG_ERR("TLS " << what << " " << host_ << " failed: " << tls_error_text("unknown reason"));
  ERR_clear_error();
}

IoResult TlsTransport::send(const char* p, size_t n, long timeout_ms) {
  if (!established_) return {IoStatus::ERROR, 0};
  size_t off = 0;
  while (off < n) {
    ERR_clear_error();
    const int w = SSL_write(ssl_, p + off, io_len(n - off));
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    const int e = SSL_get_error(ssl_, w);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (wait_for(e, now_ms() + timeout_ms)) continue;
      return {IoStatus::TIMEOUT, 0};
    }
    log_failure("write to", e);
    return {IoStatus::ERROR, 0};
  }
  return {IoStatus::DATA, n};
}

IoResult TlsTransport::receive(char* dst, size_t len, long timeout_ms) {
  if (!established_) return {IoStatus::ERROR, 0};
  // Data may wait inside the TLS layer with nothing on the socket, so the
  // read comes first and the wait only when it asks for one.
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_read(ssl_, dst, io_len(len));
    if (r > 0) return {IoStatus::DATA, static_cast<size_t>(r)};
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (wait_for(e, deadline)) continue;
      return {IoStatus::TIMEOUT, 0};
    }
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && r == 0))
      return {IoStatus::CLOSED, 0};
    log_failure("read from", e);
    return {IoStatus::ERROR, 0};
  }
}

void TlsTransport::close() {
  if (ssl_) {
    // Leaving without close_notify must not cost the session: a connection
    // dropped in the middle of a body is resumed with it.
    if (established_) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  established_ = false;
  tcp_.close();
}
