#pragma once
// The host side's one error convention: everything in sim/ and tools/ that
// can fail returns Result<T>, a std::expected over Error. An error says what
// went wrong and, when it came from outside input, where: the file (or other
// source the user named) and its line. A front end that reads a file adds
// its location with at(); the message reads "where:line: what", as compilers
// print theirs.
//
//   Result<Machine> m = TRY(load_machine(path));   // propagate
//   if (!m) std::cerr << m.error().message();      // report

#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "sim/util/expected_fallback.h"
#endif

namespace sim {

struct Error {
  std::string what;   // the complaint, in words a user reads
  std::string where;  // a file or other named source; empty when none
  int line = 0;       // 1-based line in `where`; 0 when the error has none

  // "where:line: what", "where: what" or "what".
  std::string message() const
  {
    if (where.empty())
      return what;
    if (line > 0)
      return where + ":" + std::to_string(line) + ": " + what;
    return where + ": " + what;
  }
};

#if defined(__cpp_lib_expected)
template <typename T, typename E>
using Expected = std::expected<T, E>;
using std::unexpected;
#else
// clang 14 to 16 with libstdc++ 12 (the libFuzzer build) lack <expected>.
template <typename T, typename E>
using Expected = fallback::expected<T, E>;
using fallback::unexpected;
#endif

template <typename T>
using Result = Expected<T, Error>;

// For functions that succeed with nothing to return.
using Status = Result<void>;

inline unexpected<Error> fail(std::string what) { return unexpected(Error{std::move(what), {}, 0}); }

inline unexpected<Error> fail_at(std::string where, int line, std::string what)
{
  return unexpected(Error{std::move(what), std::move(where), line});
}

// Gives an error that has no location yet the one its reader knows.
inline Error at(Error error, const std::string& where, int line = 0)
{
  if (error.where.empty()) {
    error.where = where;
    error.line = line;
  }
  return error;
}

}  // namespace sim

// TRY(expr): the value of a Result, or return its error from the enclosing
// function (which returns a Result or Status of any type).
#define TRY(expr)                                                                                            \
  ({                                                                                                         \
    auto&& try_result_ = (expr);                                                                             \
    if (!try_result_)                                                                                        \
      return ::sim::unexpected(try_result_.error());                                                         \
    std::move(try_result_).value();                                                                          \
  })
