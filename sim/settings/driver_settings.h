// The platform's driver settings files: a parser for their syntax and the
// lookups behind get_driver_parameter and get_driver_boolean_parameter.
//
// The syntax, as drivers find it in ~/config/settings/kernel/drivers/:
//   - A parameter is a key followed by zero or more values, separated by
//     spaces or tabs. It ends at a newline or at ';'.
//   - '#' outside quotes starts a comment that runs to the end of the line,
//     also when it touches a word ("memory 16#MB" is memory with value 16).
//   - Double or single quotes let a key or value hold blanks, '#', ';', braces
//     and newlines; quoted and unquoted pieces written together form one word
//     (ab"c d" is "abc d"). "" is a value: the empty text.
//   - A backslash takes the next character literally, inside and outside
//     quotes. A backslash before a line end removes both, so the parameter
//     (or the word) goes on on the next line.
//   - '{' opens a block of sub-parameters belonging to the parameter before it
//     (on the same line or an earlier one); '}' closes it. Blocks nest to any
//     depth; lookups on DriverSettings see the top level only.
//   - '=' is an ordinary character: the syntax separates by blanks, so
//     "memory=16" is the key "memory=16" without a value.
//   - Lines end in LF or CRLF; empty lines and leading blanks mean nothing.
// Damaged text never fails the parse: an unterminated quote ends at the end
// of the text, an unclosed block there too, a stray '}' is dropped, and so is
// a block with no parameter before it. Each of these is recorded in
// diagnostics() so the kernel can say what it tolerated, and so is a UTF-8
// byte-order mark at the start, which the syntax reads as part of the first
// key (so that key is never found).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/util/error.h"

namespace sim {

struct DriverParameter {
  std::string name;
  std::vector<std::string> values;
  std::vector<DriverParameter> parameters;  // a { } block under the key
  unsigned line = 0;                        // where the key starts (from 1)

  // Two parameters say the same when their words and blocks are the same,
  // wherever in their files they stand.
  friend bool operator==(const DriverParameter& a, const DriverParameter& b)
  {
    return a.name == b.name && a.values == b.values && a.parameters == b.parameters;
  }
};

// Something the parser tolerated, with the line (from 1) where it starts.
struct DriverSettingsDiagnostic {
  unsigned line = 0;
  std::string message;

  friend bool operator==(const DriverSettingsDiagnostic&, const DriverSettingsDiagnostic&) = default;
};

// Owns one parsed file. Move-only: a handle from load_driver_settings has one
// owner, and the tree is torn down without recursion, however deep it is.
class DriverSettings {
 public:
  DriverSettings() = default;  // an empty file
  ~DriverSettings();
  DriverSettings(DriverSettings&& other) noexcept = default;
  DriverSettings& operator=(DriverSettings&& other) noexcept;
  DriverSettings(const DriverSettings&) = delete;
  DriverSettings& operator=(const DriverSettings&) = delete;

  static DriverSettings parse(std::string_view text);

  // load_driver_settings: the parsed file at path, or an error naming it
  // when it is missing, not a regular file, unreadable or past the size the
  // host side reads.
  static Result<DriverSettings> parse_file(const std::string& path);

  // The first top-level parameter with that key (exact, case-sensitive), or
  // nullptr.
  const DriverParameter* find(std::string_view key) const;

  // get_driver_parameter: the first value of the key; no_arg_value when the
  // key has no value; unknown_value when the key is absent. The returned
  // pointer stays valid as long as this object lives.
  const char* parameter(std::string_view key, const char* unknown_value, const char* no_arg_value) const;
  // get_driver_boolean_parameter: the first value of the key read as one of
  // the platform's words, case-insensitively: 1 true yes on enable enabled,
  // 0 false no off disable disabled. no_arg_value when the key has no value;
  // unknown_value when the key is absent or its value is another word.
  bool boolean_parameter(std::string_view key, bool unknown_value, bool no_arg_value) const;

  const std::vector<DriverParameter>& parameters() const { return parameters_; }
  const std::vector<DriverSettingsDiagnostic>& diagnostics() const { return diagnostics_; }

 private:
  friend class DriverSettingsParser;

  std::vector<DriverParameter> parameters_;
  std::vector<DriverSettingsDiagnostic> diagnostics_;
};

}  // namespace sim
