/*
 * Starts the server binary as a child with captured output and a filtered environment, and guards
 * its fixed port across test processes. start takes a PortLock (an flock, then a bind probe),
 * spawns the child and polls the kernel's socket table until the port listens. stop terminates and
 * reaps the child, then releases the lock. Output goes to temporary files that the line helpers
 * reread on every call, so polling sees whatever the child has written so far. run is a one-shot
 * variant without the lock that waits, kills on timeout and deletes its files.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockPath = "/tmp/streamproxy-port7744.lock";
constexpr auto kLockWait = std::chrono::seconds(240);
constexpr auto kPortFreeWait = std::chrono::seconds(30);
constexpr auto kListenWait = std::chrono::seconds(15);
constexpr auto kTermWait = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(20);

// Binds the port as the server does (SO_REUSEADDR, every address): if that
// works, the server will be able to bind it too.
bool port_free() {
  // SOCK_CLOEXEC keeps the probe socket out of any child forked by another thread meanwhile.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kServerPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR lets the bind succeed while old connections linger in TIME_WAIT, as it does for
  // the server. The socket is closed at once, so the probe holds nothing.
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Probing with connect() would hand the server a request of its own and spoil
// its log, so the kernel's socket table is read instead.
// IPv6 listeners (dual-stack ones included) show in tcp6 only.
bool port_listening() {
  char want[16];
  // The tables show the local address as hex "ADDR:PORT"; 7744 gives ":1E40".
  snprintf(want, sizeof want, ":%04X", kServerPort);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, state;
      if (!(in >> sl >> local >> remote >> state)) continue;
      // State "0A" is a listening socket. The last five characters of the local address are the
      // port part.
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
  }
  return false;
}

std::string make_temp(const char* suffix) {
  std::string templ = std::string("/tmp/sp-server-XXXXXX") + suffix;
  // mkstemps rewrites the XXXXXX in place, so it needs a writable, terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // The suffix length keeps ".out" or ".err" after the random part.
  int fd = ::mkstemps(buf.data(), static_cast<int>(strlen(suffix)));
  if (fd < 0) return std::string();
  ::close(fd);
  return std::string(buf.data());
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Everything the child needs is built before fork(): the test process may have
// other threads, so the child only makes system calls.
pid_t spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& extra_env,
            const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> env_store;
  std::vector<std::pair<std::string, std::string>> env = extra_env;
  // The test's own variables are collected before environ is scanned, so an inherited variable of
  // the same name is dropped.
  env.emplace_back("STREAMPROXY_NO_REBOOT", "1");
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    std::string name = kv.substr(0, kv.find('='));
    bool replaced = std::any_of(env.begin(), env.end(), [&](auto& p) { return p.first == name; });
    // A proxy of the machine the tests run on would stand between the
    // server and the tests' loopback origins; a test wants one only by set_env.
    static const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                                  "HTTPS_PROXY", "no_proxy",  "NO_PROXY"};
    const bool proxy = std::any_of(std::begin(kProxyVariables), std::end(kProxyVariables),
                                   [&](const char* v) { return name == v; });
    // The proxy filter applies only to inherited variables; proxy variables given by set_env are
    // in env and are appended below.
    if (!replaced && !proxy) env_store.push_back(kv);
  }
  for (auto& p : env) env_store.push_back(p.first + "=" + p.second);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  // A cross build's own programs run under the same emulator as the tests;
  // the tools they use (ffmpeg, /bin/sh) are this machine's.
  std::vector<std::string> argv_store;
  // The build directory is SP_BINARY up to and including its last slash: "/b/out/streamproxy"
  // gives "/b/out/". Binaries under it are started through the words of SP_TEST_EMULATOR, and an
  // empty value adds none.
  const std::string build_dir = std::string(SP_BINARY).substr(0, std::string(SP_BINARY).rfind('/') + 1);
  if (binary.compare(0, build_dir.size(), build_dir) == 0) {
    std::istringstream emulator(SP_TEST_EMULATOR);
    for (std::string word; emulator >> word;) argv_store.push_back(word);
  }
  argv_store.push_back(binary);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  // There is no O_CREAT, so both files must already exist. The originals are close-on-exec; the
  // dup2 copies on 1 and 2 do not carry that flag, so they survive execve.
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return -1;
  }
  pid_t pid = ::fork();
  // The child restores SIGPIPE to default because the test main ignores it and an ignored signal
  // stays ignored across execve. A failed execve exits with 127.
  if (pid == 0) {
    // A crashed test must not leave a server holding the port.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  // If fork failed this is -1 with errno set, which start reports.
  return pid;
}

void fill_status(ProcessResult& r, int wstatus) {
  if (WIFEXITED(wstatus)) {
    r.exited = true;
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signal = WTERMSIG(wstatus);
  }
}

// Waits for the child until the deadline; true (status filled) when it ended.
bool wait_child(pid_t pid, Clock::time_point deadline, int* wstatus) {
  for (;;) {
    pid_t r = ::waitpid(pid, wstatus, WNOHANG);
    // An error other than EINTR, such as a child already reaped, counts as ended so the loop
    // cannot spin; wstatus is then left unchanged.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// done is checked before the deadline, so a timeout of 0 still gets one check.
template <typename Pred>
bool poll_until(Pred done, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace

// "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"}, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

PortLock::PortLock() {
  fd_ = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = std::string("cannot open ") + kLockPath + ": " + strerror(errno);
    return;
  }
  auto deadline = Clock::now() + kLockWait;
  // The flock is tried without blocking and polled, so the wait can end at the deadline.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() >= deadline) {
      error_ = std::string("port lock still held by another test after the wait: ") + kLockPath;
      return;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The lock only orders tests; the bind probe also waits out a port still bound from a previous
  // run or held by another process.
  deadline = Clock::now() + kPortFreeWait;
  while (!port_free()) {
    if (Clock::now() >= deadline) {
      error_ = "port 7744 stays in use by a process outside the tests";
      return;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

PortLock::~PortLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

ServerProcess::ServerProcess(std::string binary, std::vector<std::string> args)
    : binary_(std::move(binary)), args_(std::move(args)) {}

// stop runs first, so the child is reaped and the lock released before the captured files are
// deleted.
ServerProcess::~ServerProcess() {
  stop();
  if (!out_path_.empty()) ::unlink(out_path_.c_str());
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

void ServerProcess::set_env(const std::string& name, const std::string& value) {
  env_.emplace_back(name, value);
}

bool ServerProcess::start() {
  if (pid_ > 0) {
    error_ = "already started";
    return false;
  }
  // The lock is taken before spawning and held in lock_ until stop.
  lock_ = std::make_unique<PortLock>();
  if (!lock_->ok()) {
    error_ = lock_->error();
    lock_.reset();
    return false;
  }
  // Paths are made once and kept across restarts; spawn truncates the files, so a second start
  // loses the first run's output.
  if (out_path_.empty()) out_path_ = make_temp(".out");
  if (err_path_.empty()) err_path_ = make_temp(".err");
  pid_ = spawn(binary_, args_, env_, out_path_, err_path_);
  // stop here releases the lock taken above.
  if (pid_ < 0) {
    error_ = "cannot start " + binary_ + ": " + strerror(errno);
    stop();
    return false;
  }
  auto deadline = Clock::now() + kListenWait;
  // running() reaps a child that exits early, so the loop reports its stderr instead of waiting
  // out the deadline.
  while (!port_listening()) {
    if (!running()) {
      error_ = binary_ + " ended before listening; stderr: " + err_text();
      stop();
      return false;
    }
    if (Clock::now() >= deadline) {
      error_ = binary_ + " does not listen on 7744";
      stop();
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// Each line of /proc/<pid>/maps is matched as a substring, so a partial library name matches any
// path containing it.
bool maps_library(pid_t pid, const std::string& name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

size_t ServerProcess::rss_kib() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stoul(line.substr(6));
  return 0;
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int wstatus = 0;
  // Any result other than 0 (reaped now, or an error) clears pid_, so a later stop sends no signal
  // to that PID.
  pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

void ServerProcess::stop() {
  // SIGTERM gets kTermWait to work, then SIGKILL gets the same wait to be reaped. pid_ is cleared
  // even if that second wait ran out.
  if (pid_ > 0) {
    int wstatus = 0;
    ::kill(pid_, SIGTERM);
    if (!wait_child(pid_, Clock::now() + kTermWait, &wstatus)) {
      ::kill(pid_, SIGKILL);
      wait_child(pid_, Clock::now() + kTermWait, &wstatus);
    }
    pid_ = -1;
  }
  // Released only after the child has been signalled and waited for.
  lock_.reset();
}

// Each call rereads the whole file from the start.
std::string ServerProcess::out_text() const { return out_path_.empty() ? "" : read_file(out_path_); }
std::string ServerProcess::err_text() const { return err_path_.empty() ? "" : read_file(err_path_); }
std::vector<std::string> ServerProcess::out_lines() const { return split_lines(out_text()); }
std::vector<std::string> ServerProcess::err_lines() const { return split_lines(err_text()); }
bool ServerProcess::has_out_line(const std::string& line) const { return has_line(out_lines(), line); }
bool ServerProcess::has_err_line(const std::string& line) const { return has_line(err_lines(), line); }

// Every 20 ms poll rereads and splits the whole output file.
bool ServerProcess::wait_out_line(const std::string& line, int timeout_ms) const {
  return poll_until([&] { return has_out_line(line); }, timeout_ms);
}

bool ServerProcess::wait_err_line(const std::string& line, int timeout_ms) const {
  return poll_until([&] { return has_err_line(line); }, timeout_ms);
}

ProcessResult ServerProcess::run(const std::string& binary, const std::vector<std::string>& args,
                                 int timeout_ms) {
  ProcessResult r;
  std::string out_path = make_temp(".out");
  std::string err_path = make_temp(".err");
  // No extra environment and no PortLock here. If a temporary file could not be made, spawn fails
  // and the result keeps its defaults, with empty output.
  pid_t pid = spawn(binary, args, {}, out_path, err_path);
  if (pid > 0) {
    int wstatus = 0;
    // On timeout the child is killed and reaped within kTermWait before the status is filled.
    if (!wait_child(pid, Clock::now() + std::chrono::milliseconds(timeout_ms), &wstatus)) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      wait_child(pid, Clock::now() + kTermWait, &wstatus);
    }
    fill_status(r, wstatus);
  }
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return r;
}
