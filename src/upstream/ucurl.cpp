#include "upstream/ucurl.h"

#include <openssl/evp.h>

UCurlTimeouts ucurl_timeouts;
void ucurl_timeouts_reset() {}

UCurlException::UCurlException(std::string m) : message(std::move(m)) {}
UCurlException::~UCurlException() {}
const char* UCurlException::what() const noexcept { return message.c_str(); }
UCurlExceptionRecvError::UCurlExceptionRecvError(std::string m) : message(std::move(m)) {}
UCurlExceptionRecvError::~UCurlExceptionRecvError() {}
const char* UCurlExceptionRecvError::what() const noexcept { return message.c_str(); }

UCurl::UCurl()
    : fd(-1), server_addr(), is_https(0), http11(0), connected_port(-1), port(0), cache_type(0),
      cipher_ctx(nullptr), iv(), body_position(0), requested_from(0) {}
UCurl::~UCurl() {}
bool UCurl::get(std::string, std::string*) { return false; }
int64_t UCurl::get_stream(std::string, CBuffer*, bool, double&, std::string, const std::atomic<bool>*,
                          size_t, const std::string&) { return -1; }
int64_t UCurl::get_stream(std::string, CBuffer*, bool, double&, size_t) { return -1; }
bool UCurl::get_common(std::string, std::string*, bool, size_t) { return false; }
void UCurl::parse_url(std::string*) {}
void UCurl::invalidate_current_cache_server() {}
bool UCurl::do_connect(std::string, int) { return false; }
void UCurl::do_disconnect() {}
bool UCurl::send_data(std::string) { return false; }
std::string UCurl::receive(size_t, long) { return std::string(); }
ssize_t UCurl::receive_stream(char*, size_t) { return -1; }
int UCurl::get_read_response_state(std::string*) { return -1; }
int UCurl::get_read_response_headers(std::string*, std::vector<header>*) { return -1; }
bool UCurl::get_read_body(std::string*, std::string*, CBuffer*, size_t*, std::string,
                          const std::atomic<bool>*, bool, const std::string&) { return false; }
const header* UCurl::find_header(const std::string&) const { return nullptr; }
int setnonblock(int) { return 0; }
int setblock(int) { return 0; }
