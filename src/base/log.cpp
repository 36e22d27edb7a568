/*
 * Builds each log line as one string and hands it to Emit. The prefix is the local time and, for
 * levelled lines, also the file's base name, the line number and a level tag. Emit holds g_mu
 * while it either calls the sink installed for that stream or writes the bytes itself. Lines from
 * different threads therefore never interleave, and replacing a sink never races with output.
 */
#include "base/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

namespace vexa::log {
namespace {

std::mutex g_mu;
Sink g_stderr;  // guarded by g_mu
Sink g_stdout;  // guarded by g_mu

// Loops because write may accept only part of the buffer; a zero or negative return ends the loop
// and drops whatever is left.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The sink runs with g_mu held, so a sink must not log through these functions from the same
// thread.
void Emit(bool to_stdout, std::string_view line) {
  std::lock_guard lock(g_mu);
  const Sink& sink = to_stdout ? g_stdout : g_stderr;
  if (sink) {
    sink(line);
  } else {
    WriteAll(to_stdout ? STDOUT_FILENO : STDERR_FILENO, line);
  }
}

// "2006/01/02 15:04:05" (+ ".000000" with micros) in local time.
void AppendTime(std::string& out, bool micros) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros) fmt::format_to(std::back_inserter(out), ".{:06d}", static_cast<int>(tv.tv_usec));
}

const char* LevelTag(Level level) {
  switch (level) {
    case Level::kTrace: return "[Trace] ";
    case Level::kDebug: return "[Debug] ";
    case Level::kInfo: return "[Info] ";
    case Level::kWarn: return "[Warn] ";
    case Level::kError: return "[Error] ";
    case Level::kFatal: return "[Fatal] ";
    case Level::kPanic: return "[Panic] ";
  }
  // Reached only for a Level value outside the listed enumerators.
  return "";
}

// Adds a newline only when one is missing, so both "x" and "x\n" end with exactly one.
void EndLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
}

}  // namespace

void Print(std::string_view message) {
  std::string line;
  // 21 is the 19-byte timestamp plus the space and the newline.
  line.reserve(message.size() + 21);
  AppendTime(line, false);
  line.push_back(' ');
  line.append(message);
  EndLine(line);
  Emit(false, line);
}

void Write(Level level, std::string_view message, const SourceLocation& where) {
  std::string line;
  line.reserve(message.size() + 64);
  AppendTime(line, true);
  std::string_view file = where.file;
  // Keeps only the part after the last slash, so "src/base/log.cpp" becomes "log.cpp".
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  fmt::format_to(std::back_inserter(line), " {}:{}: {}", file, where.line, LevelTag(level));
  line.append(message);
  EndLine(line);
  Emit(false, line);
}

void Stdout(std::string_view message) {
  std::string line(message);
  // Unlike EndLine this always appends, so a message already ending in a newline gets a blank line
  // after it.
  line.push_back('\n');
  Emit(true, line);
}

// An empty Sink makes Emit fall back to writing to the file descriptor.
void SetStderrSink(Sink sink) {
  std::lock_guard lock(g_mu);
  g_stderr = std::move(sink);
}

void SetStdoutSink(Sink sink) {
  std::lock_guard lock(g_mu);
  g_stdout = std::move(sink);
}

}  // namespace vexa::log
