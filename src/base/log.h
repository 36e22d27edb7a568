#pragma once
// The service's logs, all on standard error unless redirected:
//  - the plain log: "2006/01/02 15:04:05 message"        (log::Printf / log::Print)
//  - the levelled log: "2006/01/02 15:04:05.000000 file.cpp:42: [Error] message"
//                                                         (log::Errorf, log::Warnf, ...)
//  - bare lines on standard output, without a prefix     (log::Stdout)
// Every function is thread-safe; a line is written with one write call.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vexa::log {

// The caller's file and line. std::source_location is not usable with clang 14 on libstdc++ 12
// (the fuzz build), so the builtins both compilers share are used directly.
struct SourceLocation {
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file;
  int line;
};

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// Plain log line.
void Print(std::string_view message);
template <class... A>
void Printf(fmt::format_string<A...> format, A&&... args) {
  Print(fmt::format(format, std::forward<A>(args)...));
}

// Levelled log line with the caller's file and line.
void Write(Level level, std::string_view message, const SourceLocation& where);

// Bare line on standard output (a newline is added).
void Stdout(std::string_view message);

// Redirects the two stderr logs (plain and levelled) and the stdout lines, for tests.
// Passing an empty function restores the default stream. The sink receives whole lines,
// newline included.
using Sink = std::function<void(std::string_view line)>;
void SetStderrSink(Sink sink);
void SetStdoutSink(Sink sink);

#define VEXA_LEVEL_LOGGER(Name, LevelValue)                                    \
  template <class... A>                                                        \
  struct Name {                                                                \
    Name(fmt::format_string<A...> format, A&&... args,                         \
         const SourceLocation& where = SourceLocation::Current()) {            \
      Write(LevelValue, fmt::format(format, std::forward<A>(args)...), where); \
    }                                                                          \
  };                                                                           \
  template <class... A>                                                        \
  Name(fmt::format_string<A...>, A&&...) -> Name<A...>;

// Usage: log::Errorf("start input: {}", err.Text());
VEXA_LEVEL_LOGGER(Debugf, Level::kDebug)
VEXA_LEVEL_LOGGER(Infof, Level::kInfo)
VEXA_LEVEL_LOGGER(Warnf, Level::kWarn)
VEXA_LEVEL_LOGGER(Errorf, Level::kError)
#undef VEXA_LEVEL_LOGGER

}  // namespace vexa::log
