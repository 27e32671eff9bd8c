// Formatting of kernel call arguments for the trace, and the record that
// keeps them raw until the trace is read.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/kernel/calls.h"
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

// A text the caller passes by pointer: copied into the record, not kept as
// the pointer.
template <class T>
constexpr bool is_text_v =
    std::is_pointer_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

// One call's arguments, of types A..., in and out of a CallRecord: store()
// keeps them, describe() (the record's Describe) formats them with arg() as
// the types they were passed as, so that a record read later reads as the
// arguments formatted at the call.
template <class... A>
class Recorded {
 public:
  static_assert(sizeof...(A) <= CallRecord::kMaxArgs, "a call with more arguments than a record keeps");

  static void store(CallRecord& record, const A&... a)
  {
    size_t i = 0;
    (keep(record, i++, a), ...);
    record.describe = &describe;
  }

  static void describe(const CallRecord& record, KernelCall& call)
  {
    std::tuple<A...> a = restore(record, std::index_sequence_for<A...>{});
    std::apply(
        [&call](const A&... v) {
          call.args = args(v...);
          call.arg_values = arg_list(v...);
          call.numbers.reserve(sizeof...(A));
          (add_number(call.numbers, v), ...);
        },
        a);
  }

 private:
  template <class T>
  static void keep(CallRecord& record, size_t i, const T& value)
  {
    if constexpr (is_text_v<T>) {
      if (value == nullptr) {
        record.args[i] = CallRecord::kNoText;
        return;
      }
      record.args[i] = record.texts.size();
      record.texts.append(value);
      record.texts.push_back('\0');
    } else {
      static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(uint64_t),
                    "an argument a record cannot keep as its bits");
      std::memcpy(&record.args[i], &value, sizeof(T));
    }
  }

  template <class T>
  static T load(const CallRecord& record, size_t i)
  {
    if constexpr (is_text_v<T>) {
      const uint64_t at = record.args[i];
      return at == CallRecord::kNoText ? nullptr : const_cast<T>(record.texts.data() + at);
    } else {
      T value;
      std::memcpy(&value, &record.args[i], sizeof(T));
      return value;
    }
  }

  template <size_t... I>
  static std::tuple<A...> restore(const CallRecord& record, std::index_sequence<I...>)
  {
    return std::tuple<A...>(load<A>(record, I)...);
  }

  // The integer arguments, in order: texts, pointers and booleans left out.
  template <class T>
  static void add_number(std::vector<int64_t>& out, const T& value)
  {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
      out.push_back(static_cast<int64_t>(value));
    else if constexpr (std::is_same_v<T, Hex>)
      out.push_back(static_cast<int64_t>(value.value));
  }
};

}  // namespace sim::format
