#pragma once
// The operator's terminal for the interactive commands (the init wizard, reset-password):
// questions with defaults, yes/no answers and hidden password input, read through our own small
// line editor in raw mode.
//
// New saves the terminal's mode and switches it to raw mode; the saved mode comes back on every
// way out: Restore (idempotent), the destructor, and SIGINT/SIGTERM/SIGHUP, whose handlers set
// the saved mode back and then let the signal end the process as it would have. One Terminal is
// open at a time in a process (the handlers hold its saved mode).
//
// Threads: one thread uses a Terminal at a time; the signal handlers may run at any moment.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::cli::terminal {

class LineEditor;

class Terminal {
 public:
  // Puts in_fd back into blocking mode, switches it to raw mode (saving the previous mode) and
  // sets up the line editor, which reads in_fd and writes out_fd. Error "terminal: <cause>" when
  // in_fd is not a terminal, or when another Terminal is open.
  static Result<std::unique_ptr<Terminal>> New(int in_fd = 0, int out_fd = 1);
  ~Terminal();  // restores
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Sets the saved mode (and blocking flag) back and removes the signal handlers. Idempotent;
  // the reading calls must not be used afterwards.
  void Restore();

  // The reading calls below return on their own only one error: the end of input (Ctrl+C, or
  // Ctrl+D on an empty line, or the terminal going away), an Error of kind ErrorKind::kEof,
  // which callers treat as "quit". Answers are trimmed of surrounding white space.

  // "question [Y/n]: " (or "[y/N]"); an empty answer gives def, "y"/"n" in any case give
  // yes/no, anything else asks again.
  Result<bool> Prompt(std::string_view question, bool def);
  // "question [def]: " ("question: " when def is empty); an empty answer gives def.
  Result<std::string> ReadText(std::string_view question, std::string_view def);
  // As ReadText, with nothing of the answer shown.
  Result<std::string> ReadPassword(std::string_view question, std::string_view def);
  // Suggests a random 16-character password as the default; an answer other than the
  // suggestion is asked again as "Confirm password" and must match, else "Passwords do not
  // match" and it starts over with a new suggestion.
  Result<std::string> AskPassword(std::string_view question);

  // Writes text and ends the line (CR LF, as raw mode needs).
  void Println(std::string_view text);
  // Writes bytes as they are, with each bare "\n" written as "\r\n".
  void Write(std::string_view bytes);

 private:
  Terminal(int in_fd, int out_fd);
  Result<std::string> readLine(std::string_view shown, bool hidden);

  int inFd_;
  int outFd_;
  bool restored_ = false;
  int savedFlags_ = 0;
  std::unique_ptr<LineEditor> editor_;
};

}  // namespace vexa::cli::terminal
