// Formatting of kernel call arguments for the trace.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/util/text.h"

namespace sim::format {

struct Hex {
  uint64_t value;
};

inline std::string arg(const char* text)
{
  return text ? "\"" + std::string(text) + "\"" : std::string("NULL");
}
inline std::string arg(Hex h) { return hex0x(h.value); }
inline std::string arg(const void* p)
{
  return p ? arg(Hex{reinterpret_cast<uintptr_t>(p)}) : std::string("NULL");
}
inline std::string arg(bool b) { return b ? "true" : "false"; }
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
std::string arg(T value)
{
  return std::to_string(value);
}

template <class... A>
std::string args(const A&... a)
{
  std::string out;
  bool first = true;
  ((out += (first ? "" : ", ") + arg(a), first = false), ...);
  return out;
}

// The same, one text per argument.
template <class... A>
std::vector<std::string> arg_list(const A&... a)
{
  return {arg(a)...};
}

}  // namespace sim::format
