// One kernel call as the add-on makes it, from entry to return: traced with
// its arguments and result, open to fault injection, and the source of the
// fault reports that name it. Every service of the export table and every
// operation of the bus modules goes through one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/kernel/call_format.h"
#include "sim/kernel/clock.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/yield_points.h"

namespace sim {

// The kernel the add-on calls into; a call with none running is a fault of
// the harness, not of the add-on.
inline Kernel& running_kernel()
{
  Kernel* kernel = Kernel::current();
  if (kernel == nullptr) {
    std::fprintf(stderr, "zelk sim: a kernel call was made with no kernel running\n");
    std::abort();
  }
  return *kernel;
}

// One traced call: built before the service runs, recorded when it returns.
// Its arguments are kept as they came and formatted only for someone who
// reads them: the trace, a fault injection rule that picks calls by them,
// or a fault report.
template <class... A>
class Call {
 public:
  // Nothing is built or read at entry but what the call's record needs when
  // the trace records: with the trace off a call costs a check of a flag.
  Call(const char* name, const A&... a) : kernel_(running_kernel()), name_(name), args_(a...)
  {
    YieldPoints::at_call();
    if (kernel_.trace().enabled())
      start_ = system_time_ns();
  }
  // The status fault injection forces on this call, if any.
  std::optional<int32_t> injected()
  {
    FaultInjector& inject = kernel_.inject();
    if (inject.has_predicates())
      format_args();
    call_.name = name_;
    auto status = inject.check(call_);
    injected_ = status.has_value();
    return status;
  }
  // Reports a call that may block when it is made in interrupt context.
  void must_not_be_in_interrupt()
  {
    if (Threads::in_interrupt())
      fault("blocking call in interrupt context");
  }
  void fault(const std::string& kind)
  {
    format_args();
    kernel_.fault_log().report(kind, std::string(name_) + "(" + call_.args + ")");
  }
  template <class T>
  T done(T result)
  {
    if constexpr (std::is_pointer_v<T>)
      result_ = (int64_t) reinterpret_cast<uintptr_t>(result);
    else
      result_ = (int64_t)result;
    record();
    return result;
  }
  void done_void() { record(); }
  Kernel& kernel() { return kernel_; }

 private:
  void format_args()
  {
    if (formatted_)
      return;
    call_.args = std::apply([](const A&... a) { return format::args(a...); }, args_);
    call_.arg_values = std::apply([](const A&... a) { return format::arg_list(a...); }, args_);
    call_.numbers = std::apply([](const A&... a) { return numbers(a...); }, args_);
    formatted_ = true;
  }
  // The last thing a call does: its record goes to the trace.
  void record()
  {
    Trace& trace = kernel_.trace();
    if (!trace.enabled())
      return;
    format_args();
    call_.name = name_;
    call_.result = result_;
    call_.injected = injected_;
    call_.end = system_time_ns();
    call_.start = start_ ? *start_ : call_.end;  // the trace was turned on during the call
    call_.thread = kernel_.threads().current().id;
    trace.record(std::move(call_));
  }

  template <class T>
  static void add_number(std::vector<int64_t>& out, const T& value)
  {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
      out.push_back(static_cast<int64_t>(value));
    else if constexpr (std::is_same_v<T, format::Hex>)
      out.push_back(static_cast<int64_t>(value.value));
  }
  static std::vector<int64_t> numbers(const A&... a)
  {
    std::vector<int64_t> out;
    out.reserve(sizeof...(A));
    (add_number(out, a), ...);
    return out;
  }

  Kernel& kernel_;
  const char* name_;
  std::tuple<A...> args_;
  std::optional<int64_t> start_;
  int64_t result_ = 0;
  bool injected_ = false;
  bool formatted_ = false;
  KernelCall call_;  // the arguments formatted, once someone reads them
};

// Arguments are kept by value: a string literal as its pointer, a
// temporary such as format::Hex{size} past the end of its statement.
template <class... A>
Call(const char*, A...) -> Call<A...>;

}  // namespace sim
