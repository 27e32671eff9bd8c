// The fuzz targets' one way to fail: say what property broke, then abort(),
// which both libFuzzer and the replay runner take as a crash and keep the
// input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelk_fuzz {

[[noreturn]] inline void fail(const std::string& what)
{
  std::fprintf(stderr, "fuzz property broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool holds, const std::string& what)
{
  if (!holds)
    fail(what);
}

}  // namespace zelk_fuzz
