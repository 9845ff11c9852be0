#pragma once
#include <string>

#include "upstream/proxy.h"
#include "upstream/tcp_transport.h"

typedef struct ssl_st SSL;

// TLS 1.2 or newer over a TcpTransport. The peer's chain is verified against
// the default trust store (SSL_CERT_FILE and SSL_CERT_DIR apply), its name or
// IP address is checked, SNI is sent for names, and a session from an earlier
// connection to the same host and port is offered for resumption.
class TlsTransport : public Transport {
 public:
  TlsTransport() = default;
  // Through a CONNECT tunnel of `via`, whose reply is awaited at most
  // `tunnel_reply_ms`; the certificate is still checked against the origin.
  TlsTransport(const ProxyServer& via, long tunnel_reply_ms) : via_(via), tunnel_reply_ms_(tunnel_reply_ms) {}
  ~TlsTransport() override { close(); }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // TCP connect, then the handshake; each bounded by timeout_ms.
  bool connect(const std::string& host, int port, long timeout_ms) override;
  IoResult send(const char* p, size_t n, long timeout_ms) override;
  IoResult receive(char* dst, size_t len, long timeout_ms) override;
  void close() override;
  int fd() const override { return tcp_.fd(); }
  // Records that OpenSSL may hold, decrypted or not, count as unread bytes.
  bool clean() const override;
  bool close_unconfirmed() const override { return !close_notify_; }

  // Whether the handshake resumed an earlier session.
  bool resumed() const;

 private:
  // Waits for what the last TLS call asked for (`ssl_error`), at most until
  // `deadline` (monotonic ms); false when the wait ended without it.
  bool wait_for(int ssl_error, int64_t deadline) const;
  static void on_info(const SSL* ssl, int where, int value);
  // Failure of a read or write that is neither a close nor a wait.
  void log_failure(const char* what, int ssl_error) const;

  TcpTransport tcp_;
  ProxyServer via_;  // unset: straight to the origin
  long tunnel_reply_ms_ = 0;
  SSL* ssl_ = nullptr;
  bool established_ = false;
  // The peer's close_notify alert has been read. OpenSSL reports a bare TCP
  // close as a clean end too (SSL_OP_IGNORE_UNEXPECTED_EOF), so the alert
  // itself is watched for.
  bool close_notify_ = false;
  std::string host_;
  // host:port, under which sessions are kept; the session callback reads it.
  std::string session_key_;
};
