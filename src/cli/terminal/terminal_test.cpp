/*
 * Tests Terminal through a real pseudo-terminal. SetUp opens a pty pair, Open hands the slave side
 * to Terminal::New, Type writes keystrokes into the master side, and ReadUntil collects what the
 * Terminal wrote. Keys are typed before the reading call, so they wait in the pty and go through
 * the editor's buffering. Shown writes a marker through the Terminal and reads until it arrives,
 * so each check sees all output of the call before it; Screen replays that output into rows as an
 * operator would see them. Tests of signals and exit run the Terminal in a forked child and check
 * the mode from the parent.
 */
#include "cli/terminal/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::cli::terminal {
namespace {

// Compares the flags, the control characters and both speeds field by field; the mode counts as
// restored only if all of them match.
bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Plays what the terminal wrote onto a screen of rows, as a terminal would show it: printable
// characters (one column each), CR, LF, cursor right/left and erase to the end of the row.
std::vector<std::string> Screen(std::string_view out) {
  // Each row is a vector of cells holding one character's bytes, so a column move steps over whole
  // characters.
  std::vector<std::vector<std::string>> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < out.size();) {
    unsigned char c = out[i];
    // Reads CSI with an optional decimal count, which defaults to 1. Only C, D and K act; any
    // other final byte is skipped together with its digits.
    if (c == 0x1b && i + 1 < out.size() && out[i + 1] == '[') {
      std::size_t j = i + 2, n = 0;
      bool any = false;
      while (j < out.size() && out[j] >= '0' && out[j] <= '9') n = n * 10 + (out[j++] - '0'), any = true;
      if (!any) n = 1;
      char final = j < out.size() ? out[j] : 0;
      if (final == 'C') col += n;
      // Left stops at column 0, as a terminal does.
      if (final == 'D') col -= std::min(n, col);
      // Erase to end of row truncates the row at the cursor.
      if (final == 'K' && rows[row].size() > col) rows[row].resize(col);
      i = j + 1;
      continue;
    }
    if (c == '\r') {
      col = 0, ++i;
      continue;
    }
    if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
      ++i;
      continue;
    }
    // The lead byte gives the character's length: below 0x80 one byte, below 0xe0 two, below 0xf0
    // three, otherwise four.
    std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // The CJK ideographs and the emoji the tests type take two columns.
    bool wide = (len == 3 && c >= 0xe4 && c <= 0xe9) || len == 4;
    // A wide character fills two cells, the second one empty. Joining the cells gives its bytes
    // once, while column moves still count two.
    if (rows[row].size() <= col + wide) rows[row].resize(col + 1 + wide, " ");
    rows[row][col++] = std::string(out.substr(i, len));
    if (wide) rows[row][col++] = "";
    i += len;
  }
  // Cells are joined back into strings, and unwritten cells before a character are spaces.
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    std::string s;
    for (const auto& g : r) s += g;
    lines.push_back(s);
  }
  return lines;
}

// A real pseudo-terminal: the Terminal gets the slave side, the test types into and reads the
// master side as the operator's terminal emulator would.
class TerminalTest : public ::testing::Test {
 protected:
  // original_ is read before any Terminal touches the slave side, so restore checks compare
  // against it.
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(tcgetattr(slave_, &original_), 0);
  }
  // term_ goes first so its restore runs while slave_ is still open. A test that closed master_
  // has set it to -1.
  void TearDown() override {
    term_.reset();
    if (master_ >= 0) close(master_);
    close(slave_);
  }

  void Open() {
    auto t = Terminal::New(slave_, slave_);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    term_ = std::move(*t);
  }

  // Loops over partial writes to the master side.
  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = write(master_, keys.data(), keys.size());
      ASSERT_GT(n, 0) << std::strerror(errno);
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads the master side until `text` has been shown (polling; the limit only stops a broken
  // build from hanging). Returns everything shown so far.
  std::string ReadUntil(std::string_view text) {
    // Twenty seconds only ends a wait that would otherwise never end; a passing test stops as soon
    // as the text arrives.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      // Polls in 100 ms steps so the deadline is checked even when nothing arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(master_, buf, sizeof buf);
      // A failed or empty read ends the wait, and the EXPECT below then reports what was missing.
      if (n <= 0) break;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(shown_.find(text), std::string::npos) << "never shown: " << text << "\nshown: " << shown_;
    return shown_;
  }

  // Everything the terminal has written so far: a marker written last proves the rest arrived.
  std::string Shown() {
    // The marker goes out through Write after everything earlier on the same descriptor, so once
    // it is read no output of the previous call is still in flight. shown_ is cleared so the next
    // call starts empty.
    term_->Write("\x01END\x01");
    std::string all = ReadUntil("\x01END\x01");
    shown_.clear();
    return all.substr(0, all.find("\x01END\x01"));
  }

  termios Mode() {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }

  int master_ = -1;
  int slave_ = -1;
  termios original_{};
  std::string shown_;
  std::unique_ptr<Terminal> term_;
};

// isatty fails on a pipe with ENOTTY, and New wraps that cause with "terminal: ".
TEST_F(TerminalTest, NewFailsWhenInputIsNotATerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto t = Terminal::New(p[0], p[1]);
  close(p[0]);
  close(p[1]);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), std::string("terminal: ") + std::strerror(ENOTTY));
}

// O_NONBLOCK is set first to prove that New clears it and Restore puts it back.
TEST_F(TerminalTest, RawModeUntilRestoreThenTheSavedModeAndFlagsComeBack) {
  ASSERT_EQ(fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK), 0);
  Open();
  termios raw = Mode();
  // cfmakeraw clears canonical input, echo, signal keys and output processing.
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(fcntl(slave_, F_GETFL) & O_NONBLOCK, 0) << "reads must block";

  term_->Restore();
  EXPECT_TRUE(SameMode(Mode(), original_));
  EXPECT_NE(fcntl(slave_, F_GETFL) & O_NONBLOCK, 0);

  // Restore is done once: a later Restore or the destructor leaves a mode set since alone.
  termios changed = original_;
  // Echo is turned off by hand after Restore. Because restored_ is already set, neither the second
  // Restore nor the destructor may change the mode back.
  changed.c_lflag &= ~ECHO;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &changed), 0);
  term_->Restore();
  term_.reset();
  EXPECT_TRUE(SameMode(Mode(), changed));
}

TEST_F(TerminalTest, DestructorRestores) {
  Open();
  EXPECT_FALSE(SameMode(Mode(), original_));
  term_.reset();
  EXPECT_TRUE(SameMode(Mode(), original_));
}

// The second New only reads the mode before gOpen refuses it. After Restore clears gOpen, a third
// New succeeds.
TEST_F(TerminalTest, OneOpenTerminalAtATime) {
  Open();
  auto second = Terminal::New(slave_, slave_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text().rfind("terminal: ", 0), 0u) << second.error().Text();
  EXPECT_FALSE(SameMode(Mode(), original_)) << "the failed open must not touch the open one's mode";
  term_->Restore();
  auto third = Terminal::New(slave_, slave_);
  ASSERT_TRUE(third.ok()) << third.error().Text();
}

// SIGHUP is ignored before Open, so installHandlers leaves it alone. Restore puts back the earlier
// handlers, which the test expects to be SIG_DFL for SIGINT and SIGTERM.
TEST_F(TerminalTest, SignalHandlersLiveAsLongAsRawModeAndIgnoredSignalsStayIgnored) {
  struct sigaction ign {
  }, before{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ign, &before), 0);
  Open();
  struct sigaction now {};
  for (int sig : {SIGINT, SIGTERM}) {
    sigaction(sig, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL) << sig;
  }
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  term_->Restore();
  for (int sig : {SIGINT, SIGTERM}) {
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
  // Puts back the SIGHUP disposition for the tests that follow.
  sigaction(SIGHUP, &before, nullptr);
}

struct TextCase {
  const char* question;
  const char* def;
  const char* keys;
  const char* want;
  const char* shown;  // what the operator sees, up to and including the line end
};

// A tab is a control byte the editor drops, so "\t  \r" leaves two spaces that trim to nothing and
// give the default. A LF on its own ends the line just as CR does.
TEST_F(TerminalTest, ReadTextShowsTheDefaultAndTrimsTheAnswer) {
  const TextCase cases[] = {
      {"Service name", "vexa", "\r", "vexa", "Service name [vexa]: \r\n"},
      {"Service name", "vexa", "  tv1 \r", "tv1", "Service name [vexa]:   tv1 \r\n"},
      {"Service name", "vexa", "\t  \r", "vexa", "Service name [vexa]:   \r\n"},  // a tab is no input
      {"Login", "", "bob\r", "bob", "Login: bob\r\n"},
      {"Login", "", "\r", "", "Login: \r\n"},
      {"Login", "", "eve\n", "eve", "Login: eve\r\n"},
  };
  Open();
  for (const auto& c : cases) {
    Type(c.keys);
    auto got = term_->ReadText(c.question, c.def);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.keys;
    EXPECT_EQ(Shown(), c.shown) << c.keys;
  }
}

// "\r\n" is a single Enter. All three lines arrive before the first call, so the later answers
// come from bytes kept in the editor's buffer.
TEST_F(TerminalTest, KeysTypedAheadAreKeptForTheNextQuestion) {
  Open();
  Type("one\r\ntwo\rthree\r");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = term_->ReadText("Q", "");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    got.push_back(*r);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(TerminalTest, EditingKeysChangeTheAnswerAndTheScreenAlike) {
  const struct {
    const char* keys;
    const char* want;
  } cases[] = {
      {"abc\x7f\x7fX\r", "aX"},                      // Backspace
      {"abc\b\r", "ab"},                             // Ctrl+H
      {"\x7f\x7fok\r", "ok"},                        // Backspace on an empty line
      {"abc\x1b[D\x1b[DX\r", "aXbc"},                // Left
      {"abc\x02X\r", "abXc"},                        // Ctrl+B
      {"ac\x01\x1b[Cb\r", "abc"},                    // Home, Right
      {"ab\x01\x06X\r", "aXb"},                      // Ctrl+A, Ctrl+F
      {"bc\x01\x61\r", "abc"},                       // Ctrl+A
      {"ab\x01\x05X\r", "abX"},                      // Ctrl+E
      {"bc\x1b[Ha\x1b[Fd\r", "abcd"},                // Home, End
      {"bc\x1bOHa\x1bOFd\r", "abcd"},                // Home, End (application keypad)
      {"bc\x1b[1~a\x1b[4~d\r", "abcd"},              // Home, End (VT)
      {"bc\x1b[7~a\x1b[8~d\r", "abcd"},              // Home, End (rxvt)
      {"a\x1b[D\x1b[D\x1b[C\x1b[C\x1b[Cb\r", "ab"},  // moves stop at both ends
      {"abc\x01\x1b[3~\r", "bc"},                    // Delete
      {"abc\x01\x04\r", "bc"},                       // Ctrl+D on a line deletes
      {"abc\x04\r", "abc"},                          // ... nothing at the end
      {"hello world\x15"
       "bye\r",
       "bye"},  // Ctrl+U
      {"hello world\x1b[D\x1b[D\x15"
       "X\r",
       "Xld"},                                  // Ctrl+U keeps what follows the cursor
      {"hello world\x01\x06\x06\x0b\r", "he"},  // Ctrl+K
      {"one two  \x17three\r", "one three"},    // Ctrl+W
      {"one two\x1b[D\x1b[D\x17X\r", "one Xwo"},
      {"a\x1b[Zb\x1b[200~c\r", "abc"},          // unknown sequences are dropped
      {"a\tb\x07\r", "ab"},                     // other control keys are dropped
      {"h\xc3\xa9llo\x7f\x7f\x7f\x7f\r", "h"},  // UTF-8 characters are erased whole
      {"\xe6\x97\xa5\xe6\x9c\xac\x7f\xe8\xaa\x9e\r", "\xe6\x97\xa5\xe8\xaa\x9e"},
      {"a\xc3\xb1"
       "b\x1b[D\x1b[DX\r",
       "aX\xc3\xb1"
       "b"},
      {"x\xf0\x9f\x98\x80y\x1b[D\x7f\r", "xy"},
      // 日本 Left X: wide characters move the cursor by two columns
      {"\xe6\x97\xa5\xe6\x9c\xac\x1b[DX\r", "\xe6\x97\xa5X\xe6\x9c\xac"},
      {"a\xe6\x97\xa5\xe6\x9c\xac\x01\x1b[C\x1b[C\x7f\r", "a\xe6\x9c\xac"},
      {"\xe6\x97\xa5\xe6\x9c\xac\x01\x0b\xe8\xaa\x9e\r", "\xe8\xaa\x9e"},
  };
  // One Terminal serves every case, so each case also checks that no state leaks from the one
  // before.
  Open();
  for (const auto& c : cases) {
    Type(c.keys);
    auto got = term_->ReadText("Q", "");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.keys;
    auto screen = Screen(Shown());
    ASSERT_GE(screen.size(), 1u);
    // Row 0 after replay must read as the prompt followed by the answer. This means the redraws
    // and cursor moves left the screen matching the returned text.
    EXPECT_EQ(screen[0], std::string("Q: ") + c.want) << c.keys;
  }
}

// History is [first] after the first answer, and "secret" is never added. The second call answers
// "second". The third goes Up, Up to "first" and takes it, adding it again. The fourth goes Up,
// then Down to the empty new line, then Down again (no effect), and types "new".
TEST_F(TerminalTest, HistoryRecallsShownAnswersButNeverHiddenOnes) {
  Open();
  Type("first\r");
  ASSERT_TRUE(term_->ReadText("Q", "").ok());
  Type("secret\r");
  ASSERT_TRUE(term_->ReadPassword("P", "").ok());
  Type("second\r\x1b[A\x1b[A\r\x1b[A\x1b[B\x1b[Bnew\r");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = term_->ReadText("Q", "");
    ASSERT_TRUE(r.ok());
    got.push_back(*r);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"second", "first", "new"}));
  EXPECT_EQ(Shown().find("secret"), std::string::npos);
}

// "yes" is neither y nor n, so the question is asked again. The empty answer that follows gives
// the default, hence asked 2.
TEST_F(TerminalTest, PromptTakesYesNoAndTheDefaultAndAsksAgainOtherwise) {
  const struct {
    bool def;
    const char* keys;
    bool want;
    int asked;
  } cases[] = {
      {true, "\r", true, 1},        {false, "\r", false, 1},       {false, "Y\r", true, 1},
      {false, " y \r", true, 1},    {true, "n\r", false, 1},       {true, "N\r", false, 1},
      {false, "yes\r\r", false, 2}, {true, "no\rx\ry\r", true, 3},
  };
  Open();
  for (const auto& c : cases) {
    Type(c.keys);
    auto got = term_->Prompt("Start service?", c.def);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.keys;
    std::string shown = Shown();
    std::string question = c.def ? "Start service? [Y/n]: " : "Start service? [y/N]: ";
    int asked = 0;
    // Counts every occurrence of the question to find how many times it was asked.
    for (auto at = shown.find(question); at != std::string::npos; at = shown.find(question, at + 1)) ++asked;
    EXPECT_EQ(asked, c.asked) << c.keys << "\n" << shown;
    // The output must start with the question, with nothing written before it.
    EXPECT_EQ(shown.rfind(question, 0), 0u) << shown;
  }
}

// "ab" followed by two Backspaces empties the line, so Ctrl+D ends the input. In the AskPassword
// cases, "mine" differs from the suggestion, "mine2" fails to confirm it, and the next Ctrl+D on
// the empty new question ends the input.
TEST_F(TerminalTest, EndOfInputOnCtrlCAnywhereAndCtrlDOnAnEmptyLine) {
  Open();
  const struct {
    const char* keys;
    int call;  // 0 ReadText, 1 ReadPassword, 2 Prompt, 3 AskPassword
  } cases[] = {
      {"\x03", 0},
      {"abc\x03", 0},
      {"\x04", 0},
      {"ab\x7f\x7f\x04", 0},
      {"\x03", 1},
      {"pw\x03", 1},
      {"\x04", 1},
      {"\x03", 2},
      {"maybe\r\x03", 2},
      {"\x04", 2},
      {"\x03", 3},
      {"mine\r\x03", 3},
      {"mine\rmine2\r\x04", 3},
  };
  for (const auto& c : cases) {
    Type(c.keys);
    Error err("none");
    switch (c.call) {
      case 0: err = term_->ReadText("Q", "d").error(); break;
      case 1: err = term_->ReadPassword("Q", "d").error(); break;
      case 2: err = term_->Prompt("Q", true).error(); break;
      case 3: err = term_->AskPassword("Q").error(); break;
    }
    EXPECT_TRUE(err.Is(ErrorKind::kEof)) << c.keys << ": " << err.Text();
    // Drains the output so the next case starts with an empty screen.
    Shown();
  }
  // The terminal is still usable after the operator quit a question.
  Type("after\r");
  auto got = term_->ReadText("Q", "");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "after");
}

// With no master side open, reads on the slave side fail or return 0, and the editor takes either
// as end of input.
TEST_F(TerminalTest, EndOfInputWhenTheTerminalGoesAway) {
  Open();
  close(master_);
  master_ = -1;
  auto got = term_->ReadText("Q", "");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kEof)) << got.error().Text();
}

// The two Backspaces remove "t" and the whole two-byte character before it. Trimming then drops
// the surrounding spaces.
TEST_F(TerminalTest, ReadPasswordShowsNothingOfTheAnswer) {
  Open();
  Type("  s3cr\xc3\xa9t\x7f\x7fxt \r");
  auto got = term_->ReadPassword("Password", "");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "s3crxt");
  // Hidden input writes only the prompt and the closing CR LF.
  EXPECT_EQ(Shown(), "Password: \r\n");

  Type("\r");
  got = term_->ReadPassword("Password", "dflt");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "dflt");
  EXPECT_EQ(Shown(), "Password [dflt]: \r\n");
}

// Returns the text between "Admin password [" and "]: ", searching from `from`; returns empty when
// there is no such prompt.
std::string Suggestion(const std::string& shown, std::size_t from = 0) {
  auto open = shown.find("Admin password [", from);
  if (open == std::string::npos) return {};
  open += std::strlen("Admin password [");
  return shown.substr(open, shown.find("]: ", open) - open);
}

// Enter alone takes the 16-character alphanumeric suggestion with no confirmation, and two calls
// suggest different passwords.
TEST_F(TerminalTest, AskPasswordEnterTakesTheRandomSuggestionWithoutConfirmation) {
  Open();
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    Type("\r");
    auto got = term_->AskPassword("Admin password");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(std::regex_match(*got, std::regex("[0-9A-Za-z]{16}"))) << *got;
    EXPECT_EQ(Shown(), "Admin password [" + *got + "]: \r\n");
    seen.push_back(*got);
  }
  EXPECT_NE(seen[0], seen[1]);
}

// The suggestion is random, so AskPassword runs on a thread while the test reads the suggestion
// off the screen and types it back.
TEST_F(TerminalTest, AskPasswordTypedSuggestionNeedsNoConfirmation) {
  Open();
  Result<std::string> got = Error("not run");
  std::thread asker([&] { got = term_->AskPassword("Admin password"); });
  std::string suggestion = Suggestion(ReadUntil("]: "));
  ASSERT_EQ(suggestion.size(), 16u);
  Type(suggestion + "\r");
  asker.join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, suggestion);
  std::string shown = Shown();
  EXPECT_EQ(shown, "Admin password [" + suggestion + "]: \r\n");
}

// A password of one's own is asked twice. After a mismatch the loop starts over with a new
// suggestion, which the final Enter accepts.
TEST_F(TerminalTest, AskPasswordConfirmsAnOwnPasswordAndStartsOverOnAMismatch) {
  Open();
  Type("my-p@ss\rmy-p@ss\r");
  auto got = term_->AskPassword("Admin password");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "my-p@ss");
  std::string shown = Shown();
  EXPECT_EQ(shown, "Admin password [" + Suggestion(shown) + "]: \r\nConfirm password: \r\n");

  Type("one-p@ss\rtwo-p@ss\r\r");
  got = term_->AskPassword("Admin password");
  ASSERT_TRUE(got.ok());
  shown = Shown();
  std::string first = Suggestion(shown);
  // The second suggestion is searched for after the mismatch message so the first one is skipped.
  std::string second = Suggestion(shown, shown.find("do not match"));
  EXPECT_EQ(*got, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(shown, "Admin password [" + first + "]: \r\nConfirm password: \r\nPasswords do not match\r\n" +
                       "Admin password [" + second + "]: \r\n");
}

// A bare "\n" gains a CR and an existing "\r\n" stays as it is. Println("") still ends the line.
TEST_F(TerminalTest, OutputEndsLinesWithCarriageReturnAndLineFeed) {
  Open();
  term_->Write("a\nb\r\nc");
  term_->Println("done");
  term_->Println("");
  EXPECT_EQ(Shown(), "a\r\nb\r\ncdone\r\n\r\n");
}

// A signal to a process in a question: the terminal's mode is back when the process is gone,
// and the process ends by the signal as it would have without us.
TEST_F(TerminalTest, SignalsRestoreTheModeThenEndTheProcess) {
  // One child per signal. The parent waits for the prompt, so raw mode is set before the signal is
  // sent.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto t = Terminal::New(slave_, slave_);
      if (!t.ok()) _exit(3);
      auto answer = (*t)->ReadText("Waiting", "");
      // Exit codes 3 and 4 separate a failed open from a read that returned instead of the child
      // being killed.
      _exit(answer.ok() ? 0 : 4);
    }
    ReadUntil("Waiting: ");
    shown_.clear();
    EXPECT_EQ(Mode().c_lflag & ICANON, 0u) << "the child set raw mode";
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by the same signal shows the handler put the default action back and raised the signal
    // again.
    ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(SameMode(Mode(), original_)) << sig;
  }
}

// std::exit runs the handlers registered with atexit, including the one that puts the saved mode
// back.
TEST_F(TerminalTest, ExitWithATerminalStillOpenRestoresTheMode) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto t = Terminal::New(slave_, slave_);
    if (!t.ok()) _exit(3);
    (*t)->Println("open");
    std::exit(0);  // the Terminal is never destroyed
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ReadUntil("open\r\n");
  EXPECT_TRUE(SameMode(Mode(), original_));
}

// An ignored SIGHUP gets no handler from New, so the signal changes nothing and the read continues
// until Enter.
TEST_F(TerminalTest, AnIgnoredHangupLeavesTheQuestionRunning) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);
    auto t = Terminal::New(slave_, slave_);
    if (!t.ok()) _exit(3);
    auto answer = (*t)->ReadText("Waiting", "");
    (*t)->Restore();
    _exit(answer.ok() && *answer == "still here" ? 0 : 4);
  }
  ReadUntil("Waiting: ");
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  Type("still here\r");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(SameMode(Mode(), original_));
}

}  // namespace
}  // namespace vexa::cli::terminal
