#pragma once
#include <sstream>
#include <string>

// Every log line leaves in one write(2) so lines of different threads never tear.
namespace splog {

enum Stream { OUT = 1, ERR = 2 };

// Writes text (a line feed is appended when `newline`) with a single write.
void write_line(Stream s, const std::string& text, bool newline = true);

// Tests may divert log lines; the sink receives each line without its line feed.
// Install before any thread logs, remove after they are gone.
using Sink = void (*)(Stream s, const std::string& line, void* ctx);
void set_sink(Sink sink, void* ctx);

// Sees every line before it is written (sink or not); one observer, set once
// before threads log (the stream records install theirs at start-up).
using Observer = void (*)(Stream s, const std::string& line);
void set_observer(Observer observer);

// Whether the front end's per-loop and per-request trace lines are written
// (on by default; the command line's --quiet turns them off).
void set_trace(bool on);
bool trace_on();

}  // namespace splog

#define SP_LOG_STREAM(stream, expr)         \
  do {                                      \
    std::ostringstream sp_log_os_;          \
    sp_log_os_ << expr;                     \
    ::splog::write_line(stream, sp_log_os_.str()); \
  } while (0)

// Progress lines go to standard output, failures and speed events to standard error.
#define LOG_OUT(expr) SP_LOG_STREAM(::splog::OUT, expr)
#define LOG_ERR(expr) SP_LOG_STREAM(::splog::ERR, expr)

// The front end's progress lines are not written by the macOS flavour.
#if defined(SP_MACOS)
#define LOG_PROGRESS(expr) \
  do {                     \
  } while (0)
#else
#define LOG_PROGRESS(expr) LOG_OUT(expr)
#endif

// Trace lines: lines that report no event, only that a loop went round or code
// ran; --quiet leaves them out. LOG_TRACE for the front end's progress lines,
// LOG_OUT_TRACE for lines both flavours write.
#define LOG_TRACE(expr)                          \
  do {                                           \
    if (::splog::trace_on()) LOG_PROGRESS(expr); \
  } while (0)
#define LOG_OUT_TRACE(expr)                 \
  do {                                      \
    if (::splog::trace_on()) LOG_OUT(expr); \
  } while (0)
