// The driver settings parser. It walks the text once, keeping the open blocks
// on an explicit stack rather than the call stack, so a file nested a hundred
// thousand blocks deep parses like any other.
#include "sim/settings/driver_settings.h"

#include <array>
#include <cctype>
#include <deque>
#include <filesystem>
#include <utility>

#include "sim/util/text.h"

namespace sim {

namespace {

// Empties a tree without recursing into it: every child is moved onto a work
// list before its parent goes, so each destructor that runs is shallow.
void dismantle(std::vector<DriverParameter>& tree)
{
  std::vector<DriverParameter> pending = std::move(tree);
  tree.clear();
  while (!pending.empty()) {
    DriverParameter last = std::move(pending.back());
    pending.pop_back();
    for (DriverParameter& child : last.parameters)
      pending.push_back(std::move(child));
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool ends_word(char c) { return is_blank(c) || c == '\n' || c == ';' || c == '#' || c == '{' || c == '}'; }

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// UTF-8's byte-order mark, which some editors put before the first line.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

constexpr std::array<std::string_view, 6> TRUE_WORDS = {"1", "true", "yes", "on", "enable", "enabled"};
constexpr std::array<std::string_view, 6> FALSE_WORDS = {"0", "false", "no", "off", "disable", "disabled"};

}  // namespace

class DriverSettingsParser {
 public:
  explicit DriverSettingsParser(std::string_view text) : text_(text) {}

  ~DriverSettingsParser()
  {
    for (DriverParameter& sink : dropped_)
      dismantle(sink.parameters);
  }

  DriverSettings run()
  {
    open_.push_back({&result_.parameters_, 0});
    if (text_.starts_with(BYTE_ORDER_MARK))
      report(1, "byte-order mark at the start of the text read as part of the first key");
    while (!at_end()) {
      const char c = peek();
      if (is_blank(c) || c == '\n' || c == ';') {
        advance();
      } else if (c == '#') {
        skip_comment();
      } else if (c == '{') {
        open_block();
      } else if (c == '}') {
        close_block();
      } else {
        read_parameter();
      }
    }
    for (size_t i = open_.size(); i-- > 1;)
      report(open_[i].line, "block not closed before the end of the text");
    return std::move(result_);
  }

 private:
  struct OpenBlock {
    std::vector<DriverParameter>* parameters;
    unsigned line;  // where its '{' stands
  };

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  void advance(size_t count = 1)
  {
    for (; count > 0 && !at_end(); --count) {
      if (text_[pos_] == '\n')
        ++line_;
      ++pos_;
    }
  }

  void report(unsigned line, std::string message)
  {
    result_.diagnostics_.push_back({line, std::move(message)});
  }

  // A backslash right before LF or CRLF joins the lines; returns the length
  // of that sequence at the current position, 0 when there is none.
  size_t continuation_length() const
  {
    if (peek() != '\\' || at_end())
      return 0;
    if (peek(1) == '\n')
      return 2;
    if (peek(1) == '\r' && peek(2) == '\n')
      return 3;
    return 0;
  }

  void skip_comment()
  {
    while (!at_end() && peek() != '\n')
      advance();
  }

  // The block belongs to the parameter before it in the enclosing block, so
  // "device" and "{" may stand on separate lines. With no such parameter the
  // contents are parsed (to find the matching '}') into a sink and dropped.
  void open_block()
  {
    const unsigned line = line_;
    advance();
    std::vector<DriverParameter>& enclosing = *open_.back().parameters;
    if (!enclosing.empty()) {
      open_.push_back({&enclosing.back().parameters, line});
      return;
    }
    report(line, "block without a parameter before it dropped");
    dropped_.emplace_back();
    open_.push_back({&dropped_.back().parameters, line});
  }

  void close_block()
  {
    if (open_.size() > 1) {
      open_.pop_back();
    } else {
      report(line_, "'}' without an open block ignored");
    }
    advance();
  }

  void read_parameter()
  {
    DriverParameter parameter;
    parameter.line = line_;
    bool have_name = false;
    for (;;) {
      while (!at_end()) {
        if (is_blank(peek())) {
          advance();
        } else if (const size_t length = continuation_length()) {
          advance(length);
        } else {
          break;
        }
      }
      if (at_end() || ends_word(peek()))
        break;
      std::string word = read_word();
      if (!have_name) {
        parameter.name = std::move(word);
        have_name = true;
      } else {
        parameter.values.push_back(std::move(word));
      }
    }
    // A lone continuation reads no word and so makes no parameter.
    if (have_name)
      open_.back().parameters->push_back(std::move(parameter));
  }

  // Called on a character that starts a word; reads up to the next blank or
  // delimiter outside quotes.
  std::string read_word()
  {
    std::string word;
    while (!at_end()) {
      const char c = peek();
      if (c == '\\') {
        read_escape(word);
      } else if (c == '"' || c == '\'') {
        read_quoted(word);
      } else if (ends_word(c)) {
        break;
      } else {
        word += c;
        advance();
      }
    }
    return word;
  }

  void read_escape(std::string& word)
  {
    if (const size_t length = continuation_length()) {
      advance(length);
      return;
    }
    if (pos_ + 1 >= text_.size()) {
      report(line_, "backslash at the end of the text dropped");
      advance();
      return;
    }
    word += peek(1);
    advance(2);
  }

  void read_quoted(std::string& word)
  {
    const char quote = peek();
    const unsigned line = line_;
    advance();
    while (!at_end()) {
      const char c = peek();
      if (c == quote) {
        advance();
        return;
      }
      if (c == '\\') {
        read_escape(word);
      } else if (c == '\r' && peek(1) == '\n') {
        word += '\n';
        advance(2);
      } else {
        word += c;
        advance();
      }
    }
    report(line, std::string("quote ") + quote + " not closed before the end of the text");
  }

  std::string_view text_;
  size_t pos_ = 0;
  unsigned line_ = 1;
  DriverSettings result_;
  std::vector<OpenBlock> open_;
  // Holders for blocks with no parameter before them; a deque keeps their
  // addresses stable while later ones are added.
  std::deque<DriverParameter> dropped_;
};

DriverSettings::~DriverSettings() { dismantle(parameters_); }

DriverSettings& DriverSettings::operator=(DriverSettings&& other) noexcept
{
  if (this != &other) {
    dismantle(parameters_);
    parameters_ = std::move(other.parameters_);
    diagnostics_ = std::move(other.diagnostics_);
  }
  return *this;
}

DriverSettings DriverSettings::parse(std::string_view text) { return DriverSettingsParser(text).run(); }

Result<DriverSettings> DriverSettings::parse_file(const std::string& path)
{
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
    return fail_at(path, 0, "not a settings file (missing or not a regular file)");
  std::string text = TRY(read_file(path));
  return parse(text);
}

const DriverParameter* DriverSettings::find(std::string_view key) const
{
  for (const DriverParameter& parameter : parameters_) {
    if (parameter.name == key)
      return &parameter;
  }
  return nullptr;
}

const char* DriverSettings::parameter(std::string_view key, const char* unknown_value,
                                      const char* no_arg_value) const
{
  const DriverParameter* found = find(key);
  if (found == nullptr)
    return unknown_value;
  if (found->values.empty())
    return no_arg_value;
  return found->values.front().c_str();
}

bool DriverSettings::boolean_parameter(std::string_view key, bool unknown_value, bool no_arg_value) const
{
  const DriverParameter* found = find(key);
  if (found == nullptr)
    return unknown_value;
  if (found->values.empty())
    return no_arg_value;
  const std::string& word = found->values.front();
  for (std::string_view yes : TRUE_WORDS)
    if (equals_ignoring_case(word, yes))
      return true;
  for (std::string_view no : FALSE_WORDS)
    if (equals_ignoring_case(word, no))
      return false;
  return unknown_value;
}

}  // namespace sim
