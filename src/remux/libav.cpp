#include "remux/libav.h"

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define SP_LIBAV_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SP_LIBAV_LSAN 1
#endif
#endif
#if defined(SP_LIBAV_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

LibavFunctions lav;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  lav.av_strerror(err, buf, sizeof buf);
  return buf;
}

namespace libav {
namespace {

// Containers declare sizes the library allocates before the bytes arrive (a
// box of 100 MB in 8 KB of segment); nothing a segment holds needs a single
// allocation this large.
constexpr size_t kMaxLibraryAllocation = 32u << 20;

// The library's own complaints go to the error stream, one line each; its
// warnings are left out.
void log_library(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 1;
  lav.av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) LOG_ERR("remux: library: " << text);
}

std::string loader_error() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

class Loader {
 public:
  std::string acquire() {
    std::lock_guard<std::mutex> l(m_);
    if (handles_.empty()) {
      std::string why = load_locked();
      if (!why.empty()) return why;
    }
    ++users_;
    return std::string();
  }

  void release() {
    std::lock_guard<std::mutex> l(m_);
    if (--users_ == 0) idle_since_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }

  std::vector<std::string> files() {
    std::lock_guard<std::mutex> l(m_);
    return files_;
  }
  void set_files(std::vector<std::string> files) {
    std::lock_guard<std::mutex> l(m_);
    files_ = std::move(files);
  }
  void set_grace(std::chrono::milliseconds grace) {
    std::lock_guard<std::mutex> l(m_);
    grace_ = grace;
    cv_.notify_all();
  }
  bool loaded() {
    std::lock_guard<std::mutex> l(m_);
    return !handles_.empty();
  }

 private:
  std::string load_locked() {
    // The last one unloaded the libraries and has ended.
    if (reaper_.joinable()) reaper_.join();
    std::vector<void*> opened;
    std::string why;
    for (const std::string& f : files_) {
#if defined(SP_LIBAV_LSAN)
      // What the libraries' constructors allocate they keep until the
      // process ends, unloaded or not; once unloaded, the leak checker no
      // longer sees where from. Only these allocations go unchecked.
      __lsan::ScopedDisabler constructors;
#endif
      void* h = dlopen(f.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        why = loader_error();
        break;
      }
      opened.push_back(h);
    }
    LibavFunctions found;
    // The last file needs the others: its handle finds their symbols too.
#define SP_LIBAV_BIND(name)                                                     \
  if (why.empty()) {                                                            \
    found.name = reinterpret_cast<decltype(found.name)>(dlsym(opened.back(), #name)); \
    if (!found.name) why = loader_error();                                      \
  }
    if (why.empty() && opened.empty()) why = "no library files named";
    SP_LIBAV_FUNCTIONS(SP_LIBAV_BIND)
#undef SP_LIBAV_BIND
    if (!why.empty()) {
      close(&opened);
      return why;
    }
    handles_ = std::move(opened);
    lav = found;
    // Settings of the process the libraries keep; set again with each load.
    lav.av_log_set_callback(&log_library);
    lav.av_max_alloc(kMaxLibraryAllocation);
    try {
      reaper_ = std::thread([this] { reap(); });
    } catch (const std::system_error&) {
      // Without its thread the libraries stay loaded: a cost, not a fault.
    }
    return std::string();
  }

  static void close(std::vector<void*>* handles) {
    while (!handles->empty()) {
      dlclose(handles->back());
      handles->pop_back();
    }
  }

  // Unloads the libraries once they have had no user for the grace period.
  void reap() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (users_ > 0) {
        cv_.wait(l);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto deadline = idle_since_ + grace_;
      if (now >= deadline) break;
      // The system clock's wait: a Mac has no other for condition variables.
      cv_.wait_until(l, std::chrono::system_clock::now() + (deadline - now));
    }
    lav = LibavFunctions();
    close(&handles_);
    // What their destructors freed goes back as well.
    platform::release_free_heap();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> files_ = {SP_LIBAVUTIL_FILE, SP_LIBAVCODEC_FILE, SP_LIBAVFORMAT_FILE};
  std::chrono::milliseconds grace_ = kUnloadGrace;
  std::vector<void*> handles_;
  int users_ = 0;
  std::chrono::steady_clock::time_point idle_since_;
  std::thread reaper_;
};

// Never destroyed: its thread may wait on it while the process exits.
Loader& loader() {
  static Loader* l = new Loader;
  return *l;
}

}  // namespace

Use::Use() : error_(loader().acquire()) {}

Use::~Use() {
  if (loaded()) loader().release();
}

std::vector<std::string> library_files() { return loader().files(); }
void set_library_files(std::vector<std::string> files) { loader().set_files(std::move(files)); }
void set_unload_grace(std::chrono::milliseconds grace) { loader().set_grace(grace); }
bool loaded() { return loader().loaded(); }

}  // namespace libav
