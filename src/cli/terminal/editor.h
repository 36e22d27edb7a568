#pragma once
// A small line editor for a terminal in raw mode: printable input kept as whole UTF-8
// characters, Backspace/Delete, Left/Right (arrows, Ctrl+B/F), Home/End (keys, Ctrl+A/E),
// Ctrl+U/K/W, history on Up/Down for shown lines, and hidden input. Enter ends the line; Ctrl+C,
// and Ctrl+D on an empty line, end the input.
//
// Bytes read beyond the end of a line (typed ahead) are kept for the next line. The display
// counts two columns for wide (East Asian, emoji) characters and none for combining marks; it
// does not follow lines that wrap past the terminal's width.
//
// Threads: one thread at a time. It does not own the descriptors.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexa::cli::terminal {

class LineEditor {
 public:
  LineEditor(int in_fd, int out_fd) : inFd_(in_fd), outFd_(out_fd) {}

  // Writes the prompt, then reads one line with editing and ends it on screen with CR LF.
  // hidden: nothing of the line is shown and it does not enter the history. The line is
  // returned as typed (not trimmed). Error of kind kEof at the end of input.
  Result<std::string> ReadLine(std::string_view prompt, bool hidden);

  // Writes bytes as they are, each bare "\n" as "\r\n".
  void Write(std::string_view bytes);

 private:
  enum class Key { kNone, kLeft, kRight, kHome, kEnd, kUp, kDown, kDelete };
  enum class Esc { kNone, kStart, kCsi, kSs3 };

  // One byte of input; sets done_ or ends_ when the line is over.
  void feed(unsigned char c);
  void key(Key k);
  void insert(std::string glyph);
  void eraseRange(std::size_t from, std::size_t to);  // glyphs [from, to)
  void moveTo(std::size_t pos);
  void setLine(const std::vector<std::string>& glyphs);
  void redraw();
  std::size_t columns(std::size_t from, std::size_t to) const;  // screen width of glyphs [from, to)
  void writeRaw(std::string_view bytes);

  int inFd_;
  int outFd_;
  std::string pending_;  // read but not yet used
  std::size_t pendingPos_ = 0;

  // The line being edited.
  std::vector<std::string> line_;  // one UTF-8 character (or stray byte) per element
  std::size_t pos_ = 0;            // cursor, in characters
  std::size_t shown_ = 0;          // columns of the line on screen after the prompt
  std::size_t col_ = 0;            // cursor column on screen, counted from after the prompt
  bool hidden_ = false;
  bool done_ = false;
  bool eof_ = false;
  bool skipLf_ = false;  // the last byte was CR: a LF right after it belongs to the same Enter

  // Input decoding state.
  std::string glyph_;          // a UTF-8 character being collected
  std::size_t glyphNeed_ = 0;  // continuation bytes still expected
  Esc esc_ = Esc::kNone;
  std::string escParams_;

  std::vector<std::vector<std::string>> history_;
  std::size_t historyPos_ = 0;        // == history_.size() while editing a new line
  std::vector<std::string> newLine_;  // the new line, kept while browsing history
};

}  // namespace vexa::cli::terminal
