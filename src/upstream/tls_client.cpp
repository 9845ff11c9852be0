#include "upstream/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <map>
#include <mutex>

#include "common/log.h"

namespace {

// Servers a stream touches are few; beyond this one of the kept keys goes.
constexpr size_t kMaxSessions = 256;

std::mutex sessions_mutex;
std::map<std::string, SSL_SESSION*>* sessions = new std::map<std::string, SSL_SESSION*>();

// Called by OpenSSL when a server hands out a session (with TLS 1.3 after the
// handshake, when its ticket arrives). Taking the reference returns 1.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (!key || !SSL_SESSION_is_resumable(session)) return 0;
  std::lock_guard<std::mutex> lock(sessions_mutex);
  auto it = sessions->find(*key);
  if (it != sessions->end()) {
    SSL_SESSION_free(it->second);
    it->second = session;
    return 1;
  }
  if (sessions->size() >= kMaxSessions) {
    SSL_SESSION_free(sessions->begin()->second);
    sessions->erase(sessions->begin());
  }
  (*sessions)[*key] = session;
  return 1;
}

SSL_CTX* make_context() {
  // The socket layer under OpenSSL writes without MSG_NOSIGNAL: a peer that
  // has gone must fail the write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    LOG_ERR("TLS unavailable: " << tls_error_text("no client context"));
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    LOG_ERR("TLS: no default trust store: " << tls_error_text("unknown reason"));
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  // A close without close_notify ends a body as it does over TCP; bodies with
  // a length or chunked framing notice a short read themselves.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  return ctx;
}

}  // namespace

SSL_CTX* tls_client_context() {
  static SSL_CTX* const ctx = make_context();
  return ctx;
}

SSL_SESSION* tls_session_take(const std::string& key) {
  std::lock_guard<std::mutex> lock(sessions_mutex);
  auto it = sessions->find(key);
  if (it == sessions->end()) return nullptr;
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

void tls_sessions_clear() {
  std::lock_guard<std::mutex> lock(sessions_mutex);
  for (auto& s : *sessions) SSL_SESSION_free(s.second);
  sessions->clear();
}

std::string tls_error_text(const char* fallback) {
  // The earliest entry is the cause; what follows reports its consequences.
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  const char* reason = ERR_reason_error_string(first);
  if (reason) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof(text));
  return text;
}
