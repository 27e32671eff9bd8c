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
// or a fault report. With the trace off nothing is built but the argument
// tuple; with it on, the record keeps the arguments raw, the texts among
// them copied (sim/kernel/call_format.h).
template <class... A>
class Call {
 public:
  Call(const char* name, const A&... a) : kernel_(running_kernel()), name_(name), args_(a...)
  {
    YieldPoints::at_call();
    if (kernel_.trace().enabled()) {
      start_ = system_time_ns();
      started_ = true;
    }
  }
  // The status fault injection forces on this call, if any.
  std::optional<int32_t> injected()
  {
    FaultInjector& inject = kernel_.inject();
    std::optional<int32_t> status;
    if (inject.has_predicates()) {
      const KernelCall described = raw().call();
      status = inject.check(name_, &described);
    } else {
      status = inject.check(name_);
    }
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
    kernel_.fault_log().report(kind, std::string(name_) + "(" + raw().call().args + ")");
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
  // The call's name and arguments as a record keeps them.
  CallRecord raw() const
  {
    CallRecord record;
    record.name = name_;
    std::apply([&record](const A&... a) { format::Recorded<A...>::store(record, a...); }, args_);
    return record;
  }
  // The last thing a call does: its record goes to the trace.
  void record()
  {
    Trace& trace = kernel_.trace();
    if (!trace.enabled())
      return;
    CallRecord record = raw();
    record.result = result_;
    record.injected = injected_;
    record.end = system_time_ns();
    record.start = started_ ? start_ : record.end;  // the trace was turned on during the call
    record.thread = kernel_.threads().current().id;
    trace.record(std::move(record));
  }

  Kernel& kernel_;
  const char* name_;
  std::tuple<A...> args_;
  int64_t start_ = 0;
  bool started_ = false;
  int64_t result_ = 0;
  bool injected_ = false;
};

// Arguments are kept by value: a string literal as its pointer, a
// temporary such as format::Hex{size} past the end of its statement.
template <class... A>
Call(const char*, A...) -> Call<A...>;

}  // namespace sim
