/*
 * Turns raw terminal bytes into an editable line of UTF-8 characters and keeps the screen in step
 * with it. ReadLine resets the per-line state and then takes bytes one at a time from pending_,
 * refilling it with read. Each byte goes to feed, which runs the escape-sequence and UTF-8 state
 * machines and turns keys into calls to key, insert, eraseRange or setLine. Those change line_ and
 * pos_, then write only the new character or call redraw or moveTo. redraw and moveTo track shown_
 * and col_ in screen columns through columns and width, so every cursor move is relative to the
 * column just after the prompt. Bytes left in pending_ after Enter wait for the next ReadLine.
 */
#include "cli/terminal/editor.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vexa::cli::terminal {

namespace {

// Word boundary test for Ctrl+W: only a one-byte space or tab counts, so a multibyte character is
// never a boundary.
bool isSpace(const std::string& glyph) {
  return glyph == " " || glyph == "\t";
}

// Screen columns of one character: 2 for the wide East Asian scripts and emoji, 0 for
// combining marks, 1 otherwise (stray bytes included).
std::size_t width(const std::string& glyph) {
  // Rebuilds the code point from the payload bits of the lead byte and six bits of each
  // continuation byte, with the mask chosen by the byte count. Example: bytes 0xC3 0xA9 give (0x03
  // << 6) | 0x29 = 0xE9, which is in no range below and so takes 1 column.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(glyph[i]); };
  char32_t cp = 0;
  switch (glyph.size()) {
    case 2: cp = (b(0) & 0x1fu) << 6 | (b(1) & 0x3fu); break;
    case 3: cp = (b(0) & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu); break;
    case 4: cp = (b(0) & 0x07u) << 18 | (b(1) & 0x3fu) << 12 | (b(2) & 0x3fu) << 6 | (b(3) & 0x3fu); break;
    // The size alone picks the formula; the lead byte is not checked against it.
    default: return 1;
  }
  // Tested before the wide ranges; a code point here adds nothing to shown_ or col_, so moveTo
  // steps over it without moving the screen cursor.
  if ((cp >= 0x0300 && cp <= 0x036f) || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0xfe00 && cp <= 0xfe0f))
    return 0;
  if ((cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0x303e) || (cp >= 0x3041 && cp <= 0x33ff) ||
      (cp >= 0x3400 && cp <= 0x4dbf) || (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0xa000 && cp <= 0xa4cf) ||
      (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) ||
      (cp >= 0xff00 && cp <= 0xff60) || (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f) ||
      (cp >= 0x1f900 && cp <= 0x1f9ff) || (cp >= 0x20000 && cp <= 0x3fffd))
    return 2;
  return 1;
}

}  // namespace

// Every per-line field is reset here, but pending_ and pendingPos_ are not: bytes typed after the
// previous Enter are fed first. historyPos_ equal to history_.size() means a new line is being
// edited.
Result<std::string> LineEditor::ReadLine(std::string_view prompt, bool hidden) {
  line_.clear();
  pos_ = shown_ = col_ = 0;
  hidden_ = hidden;
  done_ = eof_ = false;
  glyph_.clear();
  glyphNeed_ = 0;
  esc_ = Esc::kNone;
  historyPos_ = history_.size();
  newLine_.clear();
  writeRaw(prompt);

  // Buffered bytes are used up before any new read. When feed sets done_ or eof_ partway through
  // the buffer, the remaining bytes stay for the next call.
  while (!done_ && !eof_) {
    if (pendingPos_ < pending_.size()) {
      feed(static_cast<unsigned char>(pending_[pendingPos_++]));
      continue;
    }
    char buf[256];
    // In blocking mode read waits here. On EAGAIN the poll branch waits for input, so the loop
    // does not spin on a non-blocking descriptor.
    ssize_t n = ::read(inFd_, buf, sizeof buf);
    if (n > 0) {
      // Replacing the buffer loses nothing, because it has been used up whenever control reaches
      // this point.
      pending_.assign(buf, static_cast<std::size_t>(n));
      pendingPos_ = 0;
    } else if (n == 0) {
      eof_ = true;  // the terminal went away
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{inFd_, POLLIN, 0};
      ::poll(&p, 1, -1);
    } else if (errno == EIO) {
      eof_ = true;  // hung up
    } else {
      // Any other read error returns without writing the CR LF.
      return Error::Errno("terminal read", errno);
    }
  }
  if (glyphNeed_ > 0) {  // an incomplete character at the end of the line is kept as it came
    line_.push_back(std::move(glyph_));
    glyph_.clear();
    glyphNeed_ = 0;
  }
  writeRaw("\r\n");
  // The CR LF is written before this check, so the next output starts on a new row even after
  // Ctrl+C. The typed text is then dropped.
  if (eof_) return Error("EOF", ErrorKind::kEof);
  std::string text;
  for (const auto& g : line_) text += g;
  // History keeps glyph vectors, so a recalled line needs no decoding. Hidden lines, empty lines
  // and a repeat of the last entry are not stored.
  if (!hidden_ && !line_.empty() && (history_.empty() || history_.back() != line_)) history_.push_back(line_);
  return text;
}

void LineEditor::feed(unsigned char c) {
  // Cleared on every byte, so a LF merges only with the CR just before it. "\r\n" ends one line,
  // while "\r\r" ends two.
  bool afterCr = std::exchange(skipLf_, false);
  switch (esc_) {
    case Esc::kNone: break;
    case Esc::kStart:
      if (c == '[') {
        esc_ = Esc::kCsi;
        escParams_.clear();
        return;
      }
      if (c == 'O') {
        esc_ = Esc::kSs3;
        return;
      }
      esc_ = Esc::kNone;
      // A second ESC starts a new sequence instead of being dropped.
      if (c == 0x1b) esc_ = Esc::kStart;
      if (c >= 0x20) return;  // Alt with a key: nothing we use
      break;                  // a control key after a lone Escape counts on its own
    case Esc::kCsi:
      // Collects parameter bytes. For "\x1b[3~", escParams_ becomes "3" and '~' then selects
      // Delete.
      if (c >= 0x20 && c <= 0x3f) {
        escParams_ += static_cast<char>(c);
        return;
      }
      esc_ = Esc::kNone;
      if (c < 0x40 || c > 0x7e) break;  // broken sequence: the byte counts on its own
      switch (c) {
        case 'A': key(Key::kUp); break;
        case 'B': key(Key::kDown); break;
        case 'C': key(Key::kRight); break;
        case 'D': key(Key::kLeft); break;
        case 'H': key(Key::kHome); break;
        case 'F': key(Key::kEnd); break;
        // Only the exact numbers listed mean anything. "\x1b[200~" matches none of them and is
        // dropped whole.
        case '~':
          if (escParams_ == "1" || escParams_ == "7") key(Key::kHome);
          if (escParams_ == "4" || escParams_ == "8") key(Key::kEnd);
          if (escParams_ == "3") key(Key::kDelete);
          break;
        default: break;
      }
      return;
    case Esc::kSs3:
      esc_ = Esc::kNone;
      switch (c) {
        case 'A': key(Key::kUp); break;
        case 'B': key(Key::kDown); break;
        case 'C': key(Key::kRight); break;
        case 'D': key(Key::kLeft); break;
        case 'H': key(Key::kHome); break;
        case 'F': key(Key::kEnd); break;
        default: break;
      }
      return;
  }

  if (glyphNeed_ > 0) {
    if ((c & 0xc0) == 0x80) {
      glyph_ += static_cast<char>(c);
      if (--glyphNeed_ == 0) insert(std::exchange(glyph_, {}));
      return;
    }
    glyphNeed_ = 0;  // cut short: keep what came, then take this byte on its own
    insert(std::exchange(glyph_, {}));
  }
  if (c >= 0x80) {
    std::size_t need = 0;
    // The lead byte sets how many continuation bytes follow. Bytes 0x80–0xc1 and 0xf5–0xff leave
    // need at 0 and become a one-byte glyph.
    if (c >= 0xc2 && c <= 0xdf)
      need = 1;
    else if (c >= 0xe0 && c <= 0xef)
      need = 2;
    else if (c >= 0xf0 && c <= 0xf4)
      need = 3;
    glyph_.assign(1, static_cast<char>(c));
    if (need == 0) {
      insert(std::exchange(glyph_, {}));  // a stray byte stays one character
    } else {
      glyphNeed_ = need;
    }
    return;
  }
  if (c >= 0x20 && c < 0x7f) {
    insert(std::string(1, static_cast<char>(c)));
    return;
  }
  switch (c) {
    // skipLf_ makes a LF sent right after this CR part of the same Enter.
    case '\r':
      skipLf_ = true;
      done_ = true;
      break;
    case '\n':
      if (!afterCr) done_ = true;
      break;
    case 0x03: eof_ = true; break;  // Ctrl+C
    case 0x04:                      // Ctrl+D
      // Ctrl+D ends the input only on an empty line. Otherwise it acts as Delete, which does
      // nothing at the end of the line.
      if (line_.empty()) {
        eof_ = true;
      } else {
        key(Key::kDelete);
      }
      break;
    case 0x7f:
    case 0x08:
      // Removes one whole glyph, so a multibyte character goes with a single Backspace.
      if (pos_ > 0) eraseRange(pos_ - 1, pos_);
      break;
    case 0x01: key(Key::kHome); break;
    case 0x05: key(Key::kEnd); break;
    case 0x02: key(Key::kLeft); break;
    case 0x06: key(Key::kRight); break;
    case 0x10: key(Key::kUp); break;
    case 0x0e: key(Key::kDown); break;
    case 0x0b: eraseRange(pos_, line_.size()); break;  // Ctrl+K
    case 0x15: eraseRange(0, pos_); break;             // Ctrl+U
    case 0x17: {                                       // Ctrl+W: the word before the cursor
      // Skips spaces left of the cursor, then the word before them. For "one two  " with the
      // cursor at 9, from goes to 7 and then to 4, so [4, 9) is erased and "one " is left.
      std::size_t from = pos_;
      while (from > 0 && isSpace(line_[from - 1])) --from;
      while (from > 0 && !isSpace(line_[from - 1])) --from;
      eraseRange(from, pos_);
      break;
    }
    case 0x1b: esc_ = Esc::kStart; break;
    default: break;
  }
}

// Left, Right, Home and End only move the cursor. Delete goes through eraseRange, and Up and Down
// replace the whole line.
void LineEditor::key(Key k) {
  switch (k) {
    case Key::kNone: break;
    case Key::kLeft:
      if (pos_ > 0) moveTo(pos_ - 1);
      break;
    case Key::kRight:
      if (pos_ < line_.size()) moveTo(pos_ + 1);
      break;
    case Key::kHome: moveTo(0); break;
    case Key::kEnd: moveTo(line_.size()); break;
    case Key::kDelete:
      if (pos_ < line_.size()) eraseRange(pos_, pos_ + 1);
      break;
    case Key::kUp:
      // Hidden input never browses history; historyPos_ 0 means the oldest entry is already shown.
      if (hidden_ || historyPos_ == 0) break;
      // The new line is saved only when leaving it, so Down past the newest entry brings back what
      // was being typed.
      if (historyPos_ == history_.size()) newLine_ = line_;
      setLine(history_[--historyPos_]);
      break;
    case Key::kDown:
      if (hidden_ || historyPos_ >= history_.size()) break;
      ++historyPos_;
      setLine(historyPos_ == history_.size() ? newLine_ : history_[historyPos_]);
      break;
  }
}

void LineEditor::insert(std::string glyph) {
  line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(pos_), std::move(glyph));
  ++pos_;
  if (hidden_) return;
  // At the end of the line, with the screen cursor at the end of what is shown, only the new
  // character is written. Anywhere else the text after the cursor has to shift, so the whole line
  // is redrawn.
  if (pos_ == line_.size() && col_ == shown_) {  // typing at the end: just show it
    writeRaw(line_.back());
    shown_ += width(line_.back());
    col_ = shown_;
    return;
  }
  redraw();
}

void LineEditor::eraseRange(std::size_t from, std::size_t to) {
  if (from >= to) return;
  line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(from),
              line_.begin() + static_cast<std::ptrdiff_t>(to));
  // A cursor after the range moves left by the range's length, one inside it goes to from, and one
  // before it stays. Example: pos_ 4 with [1, 3) erased becomes 2.
  if (pos_ >= to) {
    pos_ -= to - from;
  } else if (pos_ > from) {
    pos_ = from;
  }
  redraw();
}

// Moves the screen cursor by the column difference, so wide glyphs count twice. With two wide
// glyphs and col_ 4, moveTo(1) finds col 2 and writes "\x1b[2D".
void LineEditor::moveTo(std::size_t pos) {
  pos_ = pos;
  if (hidden_) return;
  std::size_t col = columns(0, pos);
  if (col > col_) writeRaw(fmt::format("\x1b[{}C", col - col_));
  if (col < col_) writeRaw(fmt::format("\x1b[{}D", col_ - col));
  col_ = col;
}

void LineEditor::setLine(const std::vector<std::string>& glyphs) {
  line_ = glyphs;
  pos_ = line_.size();
  redraw();
}

// Goes back to the column after the prompt, rewrites the line, clears leftovers with CSI K, then
// steps back over the columns after the cursor. Example: "abcd" with pos_ 1 and col_ 3 writes CSI
// 3D, abcd, CSI K and CSI 3D, which leaves col_ at 1.
void LineEditor::redraw() {
  if (hidden_) return;
  std::string out;
  if (col_ > 0) out += fmt::format("\x1b[{}D", col_);
  for (const auto& g : line_) out += g;
  out += "\x1b[K";
  std::size_t after = columns(pos_, line_.size());
  if (after > 0) out += fmt::format("\x1b[{}D", after);
  shown_ = columns(0, line_.size());
  col_ = shown_ - after;
  writeRaw(out);
}

std::size_t LineEditor::columns(std::size_t from, std::size_t to) const {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += width(line_[i]);
  return n;
}

void LineEditor::Write(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Looks back only within this call, so a CR that ended the previous call does not count.
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
    out += bytes[i];
  }
  writeRaw(out);
}

// Loops over short writes. EINTR retries and EAGAIN waits for POLLOUT; any other failure, or a
// write of zero bytes, stops without reporting.
void LineEditor::writeRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(outFd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{outFd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;  // the terminal is gone; there is no one left to tell
    }
  }
}

}  // namespace vexa::cli::terminal
