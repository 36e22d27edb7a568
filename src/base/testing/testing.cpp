#include "base/testing/testing.h"

#include <thread>

#include "base/log.h"

namespace vexa::base::testing {

LogCapture::LogCapture(bool with_stdout) : withStdout_(with_stdout) {
  log::SetStderrSink([this](std::string_view line) { add(line); });
  if (withStdout_) log::SetStdoutSink([this](std::string_view line) { add(line); });
}

LogCapture::~LogCapture() {
  log::SetStderrSink({});
  if (withStdout_) log::SetStdoutSink({});
}

void LogCapture::add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::string LogCapture::All() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Has(std::string_view text) const {
  return All().find(text) != std::string::npos;
}

size_t LogCapture::Count(std::string_view text) const {
  const std::string all = All();
  size_t n = 0;
  if (text.empty()) return 0;
  for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit,
             std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

}  // namespace vexa::base::testing
