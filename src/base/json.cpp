#include "base/json.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace vexa::json {
namespace {

// Floating-point values with no fraction are written as integers ("3", not "3.0"), as other
// JSON writers do; only values that need it are touched.
bool HasIntegralFloat(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_float: {
      double d = v.get<double>();
      return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21;
    }
    case Value::value_t::object:
    case Value::value_t::array:
      for (const Value& e : v)
        if (HasIntegralFloat(e)) return true;
      return false;
    default: return false;
  }
}

void FixIntegralFloats(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 1e21) return;
      if (d >= -9.2e18 && d <= 9.2e18) {
        v = static_cast<std::int64_t>(d);
      } else if (d > 0 && d < 1.8e19) {
        v = static_cast<std::uint64_t>(d);
      } else {
        // Beyond 64 bits: still print every digit without exponent or fraction.
        v = Value::parse(fmt::format("{:.0f}", d));
      }
      return;
    }
    case Value::value_t::object:
    case Value::value_t::array:
      for (Value& e : v) FixIntegralFloats(e);
      return;
    default: return;
  }
}

// "<", ">", "&", U+2028 and U+2029 never appear outside strings in the writer's output, so a
// pass over the whole text escapes exactly the ones inside strings.
std::string EscapeHtml(std::string s) {
  size_t extra = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '>' || c == '&')
      extra += 5;
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
             (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))
      extra += 3;
  }
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      case '\xE2':
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Dump(const Value& v, int indent) {
  // Invalid UTF-8 in strings is written as U+FFFD instead of failing the whole document.
  if (HasIntegralFloat(v)) {
    Value copy = v;
    FixIntegralFloats(copy);
    return EscapeHtml(copy.dump(indent, ' ', false, Value::error_handler_t::replace));
  }
  return EscapeHtml(v.dump(indent, ' ', false, Value::error_handler_t::replace));
}

struct Position {
  int line;
  int column;
};

Position PositionOf(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::string_view before = text.substr(0, offset);
  int line = 1;
  long last_nl = -1;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      last_nl = static_cast<long>(i);
    }
  }
  return Position{line, static_cast<int>(static_cast<long>(offset) - last_nl - 2)};
}

// One step of the way from the document root to a value.
struct Step {
  bool in_object;
  std::string key;  // in_object
  size_t index;     // !in_object
};

// The way from `root` to the value at `target`, walked with an explicit stack so that no
// document, however it nests, can run the thread out of stack.
bool FindPath(const Value& root, const Value* target, std::vector<Step>& path) {
  path.clear();
  if (&root == target) return true;
  struct Frame {
    const Value* node;
    size_t next;  // index of the next child to visit
  };
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& node = *f.node;
    size_t count = node.is_object() || node.is_array() ? node.size() : 0;
    if (f.next >= count) {
      stack.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    size_t i = f.next++;
    const Value* child = nullptr;
    if (node.is_object()) {
      const auto& members = node.get_ref<const Value::object_t&>();
      const auto& kv = *(members.begin() + static_cast<std::ptrdiff_t>(i));
      path.push_back(Step{true, kv.first, 0});
      child = &kv.second;
    } else {
      path.push_back(Step{false, {}, i});
      child = &node[i];
    }
    if (child == target) return true;
    stack.push_back(Frame{child, 0});
  }
  return false;
}

// Reads the text again and notes how many bytes had been read when the value at `target` was
// reported: for a scalar that is its end, for an object or array just past its opening bracket.
// The last occurrence wins, as it does when a key is repeated.
class Locator {
 public:
  Locator(const std::vector<Step>& target, std::string_view text, const char* const* cursor)
      : target_(target), text_(text), cursor_(cursor) {}

  std::optional<size_t> found() const { return found_; }

  bool null() { return Scalar(false); }
  bool boolean(bool) { return Scalar(false); }
  bool number_integer(Value::number_integer_t) { return Scalar(true); }
  bool number_unsigned(Value::number_unsigned_t) { return Scalar(true); }
  bool number_float(Value::number_float_t, const std::string&) { return Scalar(true); }
  bool string(std::string&) { return Scalar(false); }
  bool binary(Value::binary_t&) { return Scalar(false); }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool key(std::string& k) {
    if (!stack_.empty()) stack_.back().key = k;
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    bool object;
    std::string key;
    size_t index = 0;
  };

  size_t Consumed() const { return static_cast<size_t>(*cursor_ - text_.data()); }

  bool AtTarget() const {
    if (stack_.size() != target_.size()) return false;
    for (size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].object != target_[i].in_object) return false;
      if (stack_[i].object ? stack_[i].key != target_[i].key : stack_[i].index != target_[i].index)
        return false;
    }
    return true;
  }

  void AfterValue() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
  }

  bool Scalar(bool number) {
    if (AtTarget()) {
      size_t end = Consumed();
      // A number is only known to end when the byte after it has been read.
      if (number) {
        while (end > 0) {
          char c = text_[end - 1];
          if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}')
            --end;
          else
            break;
        }
      }
      found_ = end;
    }
    AfterValue();
    return true;
  }

  bool Open(bool object) {
    if (AtTarget()) found_ = Consumed();
    stack_.push_back(Frame{object, {}, 0});
    return true;
  }

  bool Close() {
    stack_.pop_back();
    AfterValue();
    return true;
  }

  const std::vector<Step>& target_;
  std::string_view text_;
  const char* const* cursor_;
  std::vector<Frame> stack_;
  std::optional<size_t> found_;
};

// A character iterator that publishes how far it has advanced.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (cursor_) *cursor_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// Thrown from the parser callback when a container opens one level too deep.
struct TooDeep {};

// The offset just past the bracket that opens nesting level kMaxDepth + 1, counting only
// brackets outside strings; the text is known to be well formed up to that bracket.
size_t TooDeepOffset(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return text.size();
}

std::string SyntaxCause(const nlohmann::json::parse_error& e) {
  // what() = "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error
  // while parsing value - unexpected ']'; ..."; the position is ours to give, keep the cause.
  std::string_view what = e.what();
  if (auto pos = what.find(": "); pos != std::string_view::npos && what.substr(0, 1) == "[") {
    what.remove_prefix(pos + 2);
  }
  constexpr std::string_view kPrefix = "syntax error while parsing ";
  if (what.substr(0, kPrefix.size()) == kPrefix) {
    if (auto dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
  }
  return std::string(what);
}

}  // namespace

std::string EncodeIndent(const Value& v) {
  std::string s = Dump(v, 4);
  s.push_back('\n');
  return s;
}

std::string EncodeCompact(const Value& v) {
  return Dump(v, -1);
}

namespace detail {
std::string EncodeIndentValue(const Value& v) {
  return json::EncodeIndent(v);
}
std::string EncodeCompactValue(const Value& v) {
  return json::EncodeCompact(v);
}

void ThrowType(const Value& node, std::string_view field, std::string_view type_name) {
  if (field.empty())
    throw ValueError(&node,
                     fmt::format("cannot unmarshal {} into value of type {}", KindName(node), type_name));
  throw ValueError(
      &node, fmt::format("cannot unmarshal {} into field {} of type {}", KindName(node), field, type_name));
}

void ThrowRange(const Value& node, std::string_view field, std::string_view type_name) {
  std::string number = node.dump();
  if (field.empty())
    throw ValueError(&node,
                     fmt::format("cannot unmarshal number {} into value of type {}", number, type_name));
  throw ValueError(
      &node, fmt::format("cannot unmarshal number {} into field {} of type {}", number, field, type_name));
}
}  // namespace detail

Result<Value> Parse(std::string_view text) {
  // The parser itself keeps its own stack, but copying, comparing, encoding and decoding a
  // value into records all recurse: a document must never be deeper than they can bear, so it
  // is refused while it is read, before the deep part exists.
  auto limit_depth = [](int depth, Value::parse_event_t event, Value&) {
    if ((event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start) &&
        depth >= static_cast<int>(kMaxDepth)) {
      throw TooDeep{};
    }
    return true;
  };
  // The parser takes a NUL byte for the end of the input and would accept whatever follows it;
  // JSON has no place for a raw NUL, so the whole text is refused instead.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    Position p = PositionOf(text, nul + 1);
    return Error(fmt::format("syntax error at line {}, column {}: invalid character NUL", p.line, p.column),
                 ErrorKind::kInvalid);
  }
  try {
    return Value::parse(text.begin(), text.end(), limit_depth);
  } catch (const TooDeep&) {
    Position p = PositionOf(text, TooDeepOffset(text));
    return Error(fmt::format("syntax error at line {}, column {}: nesting deeper than {} levels", p.line,
                             p.column, kMaxDepth),
                 ErrorKind::kInvalid);
  } catch (const nlohmann::json::parse_error& e) {
    Position p = PositionOf(text, e.byte);
    return Error(fmt::format("syntax error at line {}, column {}: {}", p.line, p.column, SyntaxCause(e)),
                 ErrorKind::kInvalid);
  } catch (const nlohmann::json::exception& e) {
    // A well-formed number that does not fit a double ("8E666") is refused, not thrown past us.
    std::string_view what = e.what();
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    return Error(fmt::format("invalid value: {}", what), ErrorKind::kInvalid);
  }
}

void RequireObject(const Value& j) {
  if (!j.is_object()) detail::ThrowType(j, {}, "object");
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    default: return "value";
  }
}

Error PositionValueError(std::string_view text, const Value& root, const ValueError& e) {
  size_t offset = text.size();
  std::vector<Step> path;
  if (e.node != nullptr && FindPath(root, e.node, path)) {
    const char* cursor = text.data();
    Locator locator(path, text, &cursor);
    Value::sax_parse(CountingIterator(text.data(), &cursor),
                     CountingIterator(text.data() + text.size(), nullptr), &locator);
    if (auto found = locator.found()) offset = *found;
  }
  Position p = PositionOf(text, offset);
  return Error(fmt::format("value error at line {}, column {}: {}", p.line, p.column, e.message),
               ErrorKind::kInvalid);
}

}  // namespace vexa::json
