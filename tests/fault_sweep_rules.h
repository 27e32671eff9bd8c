// What the driver does when one kernel or bus-module call fails: one rule
// per kind of call, for a load, a card's first open, its last free and the
// control requests. The sweeps in fault_sweep_test.cpp fail every call that
// the platform lets fail, one at a time, and hold the outcome to the rule
// that picks the call here; a call that no rule picks fails the sweep by
// its name, so a new call in the driver needs a rule before it is accepted.
//
// Calls that cannot fail on the platform are not swept and need no rule:
// configuration cycles, atomics, put_module, free, delete_area, delete_sem,
// remove_io_interrupt_handler, find_thread, set_sem_owner, close and the
// I/O port accesses (the simulator cannot make them fail).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/os_types.h"

namespace zelk_test {

enum class Outcome {
  // The operation answers `status` (kInjected: the refused call's own
  // status), and what it made before the call is given back.
  fails,
  // The same, and the refused call is the last call the operation makes.
  fails_at_once,
  // The call is tried once more at once, by the next call of the same name
  // (without write combining, or from the legacy video BIOS range). The
  // first try refused alone: the operation answers as it does unrefused and
  // makes the same calls with the second try added. Both tries refused,
  // each with a status of its own: it answers the second try's status.
  retried,
  // The result is not examined: the same answer and the same calls, name by
  // name, as when the call succeeds.
  goes_on,
  // The operation answers as it does unrefused, but without what the call
  // would have given it: `without` says what, and the sweep checks it.
  goes_on_without,
};

enum class Without {
  nothing,
  agp_module,     // init_driver: agp_bus null, only PCI and ISA held and given back
  settings_file,  // init_driver: current_settings holds the built-in values
  later_cards,    // init_driver: the walk ends at the refused index; the cards before it published
  interrupt,      // first open: no semaphore, no handler, irq_installed 0
  dump_file,      // first open: no dump file, no write to one
  empty_dump,     // first open: the dump file is there and empty, no partial image
  agp_device,     // CARD_QUERY_AGP: agp_present 1, agp_found 0, the request ends there
};

// The expected status of a failing rule: the status the refused call got.
constexpr status_t kInjected = 1;

struct SweepRule {
  const char* call;   // the kernel call's name as the trace records it
  const char* picks;  // text its arguments contain, the card key written <key>; "" for every call
  Outcome outcome;
  status_t status = B_OK;  // for fails and fails_at_once
  Without without = Without::nothing;
  // The status the call is refused with, when the platform fails it with
  // one status only; else 0, and the sweep picks its own.
  status_t refused_with = B_OK;
};

// ---- init_driver ---------------------------------------------------------------

inline const std::vector<SweepRule> kLoadRules = {
    {"get_module", "\"bus_managers/pci/v1\"", Outcome::fails, B_ERROR},
    {"get_module", "\"bus_managers/isa/v1\"", Outcome::fails, B_ERROR},
    {"get_module", "\"bus_managers/agp/v0\"", Outcome::goes_on_without, B_OK, Without::agp_module},
    // No settings file is no error: the built-in values hold.
    {"load_driver_settings", "", Outcome::goes_on_without, B_OK, Without::settings_file},
    {"calloc", "", Outcome::fails, B_ERROR},
    // The driver's own choice: without its lock no card could be opened.
    {"create_sem", "\"ZELK pd->kernel benaphore\"", Outcome::fails, B_ERROR},
    // Any answer but B_OK ends the walk of the bus.
    {"pci.get_nth_pci_info", "", Outcome::goes_on_without, B_OK, Without::later_cards},
};

// ---- A card's first open ---------------------------------------------------------

// A refused or short write of the ROM dump stops the dump: the file is
// opened again truncated, so it ends empty rather than holding part of an
// image, and the open goes on.
inline const SweepRule kRomDumpWriteRule = {"write", "", Outcome::goes_on_without, B_OK, Without::empty_dump};

inline const std::vector<SweepRule> kFirstOpenRules = {
    {"create_area", "\"<key> shared\"", Outcome::fails, kInjected},
    {"create_area", "\"ZELK DMA cmd buffer\"", Outcome::fails, kInjected},
    // The code's choice for a query that should not fail on a new buffer.
    {"get_memory_map", "", Outcome::fails, kInjected},
    {"map_physical_memory", "\"ZELK aligned DMA cmd buffer\"", Outcome::retried},
    {"map_physical_memory", "\"<key> regs\"", Outcome::fails, kInjected},
    // The legacy range is the last source of a ROM image; the expansion ROM
    // is tried first, and the legacy range is its second try.
    {"map_physical_memory", "\"<key> rom\", 0xc0000,", Outcome::fails, kInjected},
    {"map_physical_memory", "\"<key> rom\"", Outcome::retried},
    {"map_physical_memory", "\"<key> framebuffer\"", Outcome::retried},
    {"create_sem", "\"graphics/<key>\"", Outcome::goes_on_without, B_OK, Without::interrupt},
    {"get_thread_info", "", Outcome::goes_on},
    {"install_io_interrupt_handler", "", Outcome::goes_on_without, B_OK, Without::interrupt},
    // A dump that cannot be written is no dump; the open goes on.
    {"open", "\"/boot/home/zelk.<key>.rom\"", Outcome::goes_on_without, B_OK, Without::dump_file},
    kRomDumpWriteRule,
};

// ---- A card's last free ------------------------------------------------------------

// Today the last free makes no call that the platform lets fail: it only
// deletes, removes and writes configuration words. A call that can fail and
// comes into it needs its rule here.
inline const std::vector<SweepRule> kLastFreeRules = {};

// ---- Control requests -------------------------------------------------------------

inline const std::vector<SweepRule> kControlRules = {
    // A record the kernel cannot copy is refused where the copy failed; the
    // copies fail with B_BAD_ADDRESS alone.
    {"user_memcpy", "", Outcome::fails_at_once, B_BAD_ADDRESS, Without::nothing, B_BAD_ADDRESS},
    {"user_strlcpy", "", Outcome::fails_at_once, B_BAD_ADDRESS, Without::nothing, B_BAD_ADDRESS},
    // Any status but B_OK means that no such AGP device exists.
    {"agp.agp_info_at", "", Outcome::goes_on_without, B_OK, Without::agp_device},
};

// The first rule that picks the call: its name, and its arguments (with the
// card key written <key>) containing the rule's text. Null when none does.
inline const SweepRule* rule_for(const std::vector<SweepRule>& rules, const std::string& call,
                                 const std::string& keyed_args)
{
  for (const SweepRule& rule : rules)
    if (call == rule.call && keyed_args.find(rule.picks) != std::string::npos)
      return &rule;
  return nullptr;
}

}  // namespace zelk_test
