// A card's first open and last free as one ordered list of what the driver
// did: its kernel calls (areas, semaphores, the interrupt handler, the
// benaphore's atomic counter, configuration cycles) and the accesses to the
// card's registers, each as one readable line, so that a test compares the
// whole sequence with its table in one assertion.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "driver/driver.h"
#include "sim/kernel/call_format.h"
#include "sim/kernel/status_names.h"
#include "sim/pci/nv_registers.h"

namespace zelk_test {

// The kernel calls that belong in a card's life: everything the driver asks
// of the kernel there except the string and memory helpers.
inline const std::vector<std::string> kCardLifeCalls = {
    "atomic_add",
    "acquire_sem",
    "release_sem",
    "create_area",
    "delete_area",
    "get_memory_map",
    "map_physical_memory",
    "create_sem",
    "delete_sem",
    "find_thread",
    "get_thread_info",
    "set_sem_owner",
    "install_io_interrupt_handler",
    "remove_io_interrupt_handler",
    "pci.read_pci_config",
    "pci.write_pci_config",
    "open",
    "write",
    "close",
};

class OpenTraceTest : public CardTest {
 protected:
  // Starts the driver on the one card and records from here on. Each
  // register access is stamped with the number of kernel calls recorded
  // before it, which is where it goes in the merged list. Addresses change
  // from run to run, so the lines name them: the card's record ("card"),
  // the handler, the benaphore's counter, and the area an address given to
  // get_memory_map lies in, looked up as the call is made.
  void start_recording(sim::PciDeviceDesc desc)
  {
    slot_ = desc.slot;
    start_cards({desc});
    sim::NvRegisters* registers = sim::card_registers(kernel(), slot_);
    ASSERT_NE(registers, nullptr);
    registers->set_stamp([this] {
      return sim::AccessStamp{static_cast<int64_t>(kernel().trace().calls().size()), -1};
    });
    driver_data* pd = *driver_global<driver_data*>("pd");
    ASSERT_NE(pd, nullptr);
    names_[sim::format::arg(static_cast<const void*>(&pd->cards[0]))] = "card";
    names_[sim::format::arg(static_cast<const void*>(&pd->kernel.lock_count))] = "lock_count";
    // A rule that fails nothing: it only looks at each call before it runs.
    kernel().inject().fail_if(
        [this](const sim::KernelCall& call) {
          if (call.name == "get_memory_map")
            name_area_at(argument(call, 0));
          if (call.name == "install_io_interrupt_handler")
            names_.emplace(argument(call, 1), "handler");
          return false;
        },
        B_ERROR);
    kernel().trace().clear();
    registers->take_accesses();
  }

  // What the driver did since the last look, in order, and forgets it.
  std::vector<std::string> take_events()
  {
    std::vector<sim::KernelCall> calls = kernel().trace().calls();
    std::vector<sim::RegisterAccess> accesses = sim::card_registers(kernel(), slot_)->take_accesses();
    kernel().trace().clear();
    std::vector<std::string> out;
    size_t next = 0;
    auto flush_accesses = [&](int64_t up_to) {
      for (; next < accesses.size() && accesses[next].time <= up_to; next++)
        out.push_back(register_line(accesses[next]));
    };
    for (size_t i = 0; i < calls.size(); i++) {
      flush_accesses(static_cast<int64_t>(i));
      if (is_card_life_call(calls[i].name))
        out.push_back(call_line(calls[i]));
    }
    flush_accesses(INT64_MAX);
    return out;
  }

  // "create_area(\"ZELK DMA cmd buffer\", 0x4, 0x200000, 3, 0x103) = 1001";
  // a result forced by fault injection reads "= B_NO_MEMORY injected".
  std::string call_line(const sim::KernelCall& call) const
  {
    std::string args = call.args;
    for (const auto& [address, name] : names_) {
      for (size_t at = args.find(address); at != std::string::npos; at = args.find(address, at)) {
        size_t end = at + address.size();
        if (end < args.size() && args[end] != ',') {
          at = end;  // a longer number that begins the same
          continue;
        }
        args.replace(at, address.size(), name);
        at += name.size();
      }
    }
    // The calling thread's id differs from run to run.
    std::string caller = std::to_string(call.thread);
    if (call.name == "get_thread_info" && args == caller)
      args = "caller";
    std::string line = call.name + "(" + args + ") = ";
    if (call.name == "find_thread" && call.result == call.thread)
      return line + "caller";
    if (call.injected)
      return line + sim::status_name(static_cast<status_t>(call.result)) + " injected";
    if (call.name == "pci.read_pci_config")
      return line + sim::format::arg(sim::format::Hex{static_cast<uint32_t>(call.result)});
    return line + std::to_string(call.result);
  }

  // "write REG_CRTC1_INTR_STATUS 0x00000001", "read 0x600140 = 0x00000010".
  static std::string register_line(const sim::RegisterAccess& access)
  {
    const char* name = sim::register_name(access.offset);
    char line[96];
    char where[32];
    if (name != nullptr)
      snprintf(where, sizeof(where), "%s", name);
    else
      snprintf(where, sizeof(where), "0x%06X", access.offset);
    if (access.write)
      snprintf(line, sizeof(line), "write %s 0x%08X", where, access.value);
    else
      snprintf(line, sizeof(line), "read %s = 0x%08X", where, access.value);
    return line;
  }

  static bool is_card_life_call(const std::string& name)
  {
    for (const auto& n : kCardLifeCalls)
      if (n == name)
        return true;
    return false;
  }

  // The index-th argument of a call, as the trace formats it.
  static std::string argument(const sim::KernelCall& call, size_t index)
  {
    size_t start = 0;
    for (size_t i = 0; i < index && start != std::string::npos; i++) {
      start = call.args.find(", ", start);
      if (start != std::string::npos)
        start += 2;
    }
    if (start == std::string::npos)
      return "";
    return call.args.substr(start, call.args.find(',', start) - start);
  }

  // Names the area that holds the address (as the trace formats it).
  void name_area_at(const std::string& address)
  {
    void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(std::stoull(address, nullptr, 16)));
    if (auto area = kernel().areas().area_at(pointer, 1))
      names_[address] = "<" + area->name + ">";
  }

  sim::PciSlot slot_{};
  std::map<std::string, std::string> names_;  // an address as the trace formats it, and its name
};

}  // namespace zelk_test
