#pragma once
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

// The process's one TLS client context, made on first use; null (with the
// reason logged) when OpenSSL cannot make it.
SSL_CTX* tls_client_context();

// Sessions for resumption, one per host:port, filled by the context as
// servers hand them out. A taken session is the caller's to free.
SSL_SESSION* tls_session_take(const std::string& key);
void tls_sessions_clear();

// OpenSSL's reason for the last failure on this thread, or `fallback`.
std::string tls_error_text(const char* fallback);
