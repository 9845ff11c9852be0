/*
 * Runs a real nginx as a child process for tests. start() picks a free loopback port, and
 * start_on() writes a configuration that keeps the pid, logs and temporary files inside dir_,
 * forks and execs nginx in the foreground, then polls until every configured port accepts a
 * connection. When use_tls was called, a second server block over TLS is added with the same root
 * and extra directives. stop() signals and reaps the child, and both the destructor and a failed
 * start use it. Each request is also logged to requests.log in the fixed format that request_log()
 * reads back.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A loopback port that was free a moment ago.
int free_port() {
  // Binding port 0 lets the kernel pick a port. The socket is then closed again, so the port is
  // only likely, not certain, to be free when nginx binds it.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Polls with WNOHANG every 20 ms until the child is collected or `until` passes; false means it
// has not been reaped.
bool reap(pid_t pid, Clock::time_point until) {
  int status = 0;
  while (Clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

bool NginxServer::available() { return ::access(kBinary, X_OK) == 0; }

NginxServer::NginxServer(std::string dir) : dir_(std::move(dir)) {}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void NginxServer::use_tls(const std::string& cert, const std::string& key) {
  cert_ = cert;
  key_ = key;
}

std::string NginxServer::https_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::vector<std::string> NginxServer::request_log() const {
  std::ifstream f(dir_ + "/requests.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

bool NginxServer::start() {
  ::mkdir(www().c_str(), 0755);
  ::mkdir((dir_ + "/tmp").c_str(), 0755);
  // The port may be taken between the probe and nginx's bind: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = free_port();
    // A TLS port is reserved only when a certificate was set; 0 means no TLS server block and no
    // waiting for it.
    https_port_ = cert_.empty() ? 0 : free_port();
    if (port != 0 && start_on(port)) return true;
  }
  return false;
}

bool NginxServer::start_on(int port) {
  const std::string conf = dir_ + "/nginx.conf";
  const std::string t = dir_ + "/tmp";
  // daemon off and master_process off keep nginx as the forked child itself, so pid_ is the
  // process to signal and reap. Every temp path points into dir_, so nginx writes nothing outside
  // it.
  std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                      << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
                      << "events { worker_connections 64; }\n"
                      << "http {\n  access_log " << dir_ << "/access.log;\n"
                      << "  log_format heads '$connection $connection_requests $scheme "
                         "r=$ssl_session_reused \"$request\" ua=\"$http_user_agent\" "
                         "ref=\"$http_referer\" tok=\"$http_x_token\"';\n"
                      << "  access_log " << dir_ << "/requests.log heads;\n"
                      << "  client_body_temp_path " << t << "/body;\n"
                      << "  proxy_temp_path " << t << "/proxy;\n"
                      << "  fastcgi_temp_path " << t << "/fastcgi;\n"
                      << "  uwsgi_temp_path " << t << "/uwsgi;\n"
                      << "  scgi_temp_path " << t << "/scgi;\n"
                      << "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
                      << "  default_type application/octet-stream;\n"
                      << "  server { listen 127.0.0.1:" << port << "; root " << www() << ";\n"
                      << server_config_ << "  }\n"
                      << (cert_.empty() ? std::string()
                                        : "  server { listen 127.0.0.1:" + std::to_string(https_port_) +
                                              " ssl; ssl_certificate " + cert_ + "; ssl_certificate_key " +
                                              key_ + "; root " + www() + ";\n" + server_config_ + "  }\n")
                      << "}\n";
  const std::string log = dir_ + "/error.log";
  const std::string out_path = dir_ + "/nginx.out";  // no allocation after fork
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // In the child, stdout and stderr go to nginx.out, using only strings built before fork and
    // system calls until exec.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(kBinary, kBinary, "-p", dir_.c_str(), "-e", log.c_str(), "-c", conf.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // port_ is set before the wait, so url() is right as soon as start returns true.
  port_ = port;
  const auto until = Clock::now() + std::chrono::seconds(10);
  // Waits until both ports accept connections; a child that exits in the meantime ends the wait
  // early and reports its error log.
  while (!accepts(port) || (https_port_ != 0 && !accepts(https_port_))) {
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (ended || Clock::now() >= until) {
      // A child already reaped by waitpid must not be signalled again, so pid_ is cleared before
      // stop().
      if (ended) pid_ = -1;
      stop();
      std::ifstream f(log);
      error_ = "nginx did not start: " +
               std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void NginxServer::stop() {
  // Does nothing before a start or after a stop, so a second call is a no-op.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM comes first, with 5 seconds to exit; SIGKILL is sent only if the child has not exited
  // by then, followed by another bounded reap.
  if (!reap(pid_, Clock::now() + std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    reap(pid_, Clock::now() + std::chrono::seconds(5));
  }
  pid_ = -1;
}
