/*
 * Implements the PCI, ISA and AGP module tables through which add-ons reach the simulated
 * hardware. The table functions carry no context argument, so they find their machine through
 * running_kernel. Config, port and AGP calls open a Call record, do their work on the bus or port
 * space and close the record with their result. Port accesses also pass through port_access_done,
 * which turns the bus's answer into fault reports and an entry in a bounded log. BusModules holds
 * each kernel's copy of the tables, that log and the current AGP command, the last two under
 * separate locks.
 */
#include "sim/kernel/bus_modules.h"

#include <cstring>
#include <optional>
#include <string>

#include "sim/kernel/call.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/kernel.h"
#include "sim/pci/pci_bus.h"
#include "sim/util/text.h"

namespace sim {
namespace {

using format::Hex;

// The simulated PCI bus and port space of the kernel the add-on calls into.
PciBus& machine_bus() { return running_kernel().pci(); }
IoPortSpace& io() { return running_kernel().bus_modules().io(); }

// Joins the slots with " and "; an empty list gives an empty string.
std::string slot_list(const std::vector<PciSlot>& slots)
{
  std::string text;
  for (const PciSlot& slot : slots)
    text += (text.empty() ? "" : " and ") + format_slot(slot);
  return text;
}

// ---- PCI ---------------------------------------------------------------------

status_t pci_get_nth_pci_info(int32_t index, pci_info* info)
{
  Call call("pci.get_nth_pci_info", index);
  // An injected failure ends the call before the bus is asked, so info stays untouched.
  if (auto s = call.injected())
    return call.done(*s);
  status_t status = B_ERROR;
  // A null record, a negative index and an index the bus does not know all leave B_ERROR, so a
  // caller can count up from 0 until the call fails.
  if (info != nullptr && index >= 0 && machine_bus().get_nth_info(index, *info))
    status = B_OK;
  return call.done(status);
}

// The result is a bare value with no room for a status, so no failure is injected here.
uint32_t pci_read_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint8_t size)
{
  Call call("pci.read_pci_config", bus, device, function, Hex{offset}, size);
  return call.done(machine_bus().read_config(bus, device, function, offset, size));
}

void pci_write_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint8_t size,
                      uint32_t value)
{
  Call call("pci.write_pci_config", bus, device, function, Hex{offset}, size, Hex{value});
  // A config write can change what a card decodes, so both conditions are sampled before and after
  // it, and only the write that brings one about is reported. Going from one VGA decoder to two is
  // a fault; going from two to three, or rewriting a register while two decode, adds no report.
  size_t decoding_before = io().vga_decoders_on_route().size();
  bool overlapping_before = machine_bus().overlapping_regions().has_value();
  machine_bus().write_config(bus, device, function, offset, size, value);
  std::vector<PciSlot> decoding = io().vga_decoders_on_route();
  Faults& faults = running_kernel().fault_log();
  if (decoding.size() >= 2 && decoding_before < 2)
    faults.report("two cards decode I/O space", slot_list(decoding) + " decode the legacy VGA ports after " +
                                                    format_slot({bus, device, function}) + " was written");
  // While some overlap already exists, a further one goes unreported; the report comes back once a
  // write has cleared them all.
  if (!overlapping_before) {
    if (std::optional<std::string> overlap = machine_bus().overlapping_regions())
      faults.report("regions overlap",
                    *overlap + " after " + format_slot({bus, device, function}) + " was written");
  }
  call.done_void();
}

void* pci_ram_address(const void* physical) { return const_cast<void*>(physical); }

// ---- I/O ports ---------------------------------------------------------------

// What the kernel makes of one port access once the bus carried it out: a
// conflict when two devices decoded it, a machine reset, a note when nothing
// decoded it; and the access goes into the log.
void port_access_done(const char* name, int port, uint8_t width, bool write, uint32_t value,
                      const PortAnswer& answer)
{
  Kernel& kernel = running_kernel();
  // Takes copies from answer, which is still needed for the conflict report below.
  PortAccess access{kernel.threads().current().id,
                    name,
                    static_cast<uint16_t>(port),
                    width,
                    write,
                    value,
                    answer.functions,
                    answer.chipset,
                    answer.unanswered};
  const std::string what = std::string(name) + "(" + hex0x((uint32_t)port) + ")";
  // Names the devices in conflict when the bus singled them out, otherwise all that answered.
  if (answer.conflict)
    kernel.fault_log().report(
        "two cards decode I/O space",
        what + " reaches " + slot_list(answer.conflicting.empty() ? answer.functions : answer.conflicting));
  // Two single-byte writes count as a reset: one to the reset control port with its reset bit set,
  // whatever the other bits, and one to the keyboard command port with exactly the pulse value.
  // Wider writes do not count.
  const bool resets = write && ((port == kResetControl && width == 1 && (value & kResetControlReset) != 0) ||
                                (port == kKeyboardCommand && width == 1 && value == kKeyboardPulseReset));
  // The reset is only reported: the call carries on and the access is logged like any other.
  if (resets)
    kernel.fault_log().report("machine reset", what + " of " + hex0x(value, 2) + " resets the machine");
  if (answer.unanswered)
    kernel.fault_log().note("port nobody decodes", access.to_string());
  // Comes last because the move empties access, which the note above still formats.
  kernel.bus_modules().log_port_access(std::move(access));
}

// The pattern of all six port functions: open the Call, let the port space carry out the access
// and fill answer, have port_access_done judge and log it, then close the Call. The port is cut to
// 16 bits, the size of the x86 port space.
uint8_t io_read_8(int port)
{
  Call call("isa.read_io_8", Hex{(uint32_t)port});
  PortAnswer answer;
  uint8_t value = io().read_8((uint16_t)port, &answer);
  port_access_done("isa.read_io_8", port, 1, false, value, answer);
  return call.done(value);
}

// The access is judged after the bus has carried it out, so a write that is reported as a fault
// has still taken effect.
void io_write_8(int port, uint8_t value)
{
  Call call("isa.write_io_8", Hex{(uint32_t)port}, Hex{value});
  PortAnswer answer;
  io().write_8((uint16_t)port, value, &answer);
  port_access_done("isa.write_io_8", port, 1, true, value, answer);
  call.done_void();
}

// Widths are passed in bytes, 2 here; PortAccess::to_string derives the number of hex digits from
// them.
uint16_t io_read_16(int port)
{
  Call call("isa.read_io_16", Hex{(uint32_t)port});
  PortAnswer answer;
  uint16_t value = io().read_16((uint16_t)port, &answer);
  port_access_done("isa.read_io_16", port, 2, false, value, answer);
  return call.done(value);
}

// At this width port_access_done does not look for a machine reset, even if the port is one of the
// reset ports.
void io_write_16(int port, uint16_t value)
{
  Call call("isa.write_io_16", Hex{(uint32_t)port}, Hex{value});
  PortAnswer answer;
  io().write_16((uint16_t)port, value, &answer);
  port_access_done("isa.write_io_16", port, 2, true, value, answer);
  call.done_void();
}

uint32_t io_read_32(int port)
{
  Call call("isa.read_io_32", Hex{(uint32_t)port});
  PortAnswer answer;
  uint32_t value = io().read_32((uint16_t)port, &answer);
  port_access_done("isa.read_io_32", port, 4, false, value, answer);
  return call.done(value);
}

void io_write_32(int port, uint32_t value)
{
  Call call("isa.write_io_32", Hex{(uint32_t)port}, Hex{value});
  PortAnswer answer;
  io().write_32((uint16_t)port, value, &answer);
  port_access_done("isa.write_io_32", port, 4, true, value, answer);
  call.done_void();
}

// Bus and physical addresses are the same on this machine, so the pointer comes back unchanged
// apart from its const.
void* isa_ram_address(const void* physical) { return const_cast<void*>(physical); }

// ---- AGP ---------------------------------------------------------------------

constexpr PciSlot kAgpPortSlot{1, 0, 0};
constexpr uint8_t kPciClassDisplay = 0x03;
constexpr uint32_t kAgpCapabilityId = 0x02;
// The capability register holds the id in its low byte and the revision in bits 16 to 23, major
// number in the upper digit: revision 2.0 with id 0x02 makes 0x00200002.
constexpr uint32_t kAgpCapabilityRevision20 = 0x20 << 16;
constexpr uint32_t kAgpDeviceStatus =
    31u << AGP_REQUEST_DEPTH_SHIFT | AGP_SIDEBAND_ADDRESSING | AGP_RATE_4X | AGP_RATE_2X | AGP_RATE_1X;

// The index is checked before the record, so an index past the end gives B_ENTRY_NOT_FOUND even
// with a null record, and only a null record for an existing device is a fault.
status_t agp_info_at(uint8_t index, agp_info* info)
{
  Call call("agp.agp_info_at", index);
  if (auto s = call.injected())
    return call.done(*s);
  BusModules& modules = running_kernel().bus_modules();
  if (index >= modules.agp_devices().size())
    return call.done(status_t{B_ENTRY_NOT_FOUND});
  if (info == nullptr) {
    call.fault("agp_info_at into a null record");
    return call.done(status_t{B_BAD_VALUE});
  }
  // Not tested for null: the BusModules constructor lists only a slot it has found on the bus.
  const PciFunction* function = machine_bus().find(modules.agp_devices()[index]);
  const PciDeviceDesc& desc = function->description();
  std::memset(info, 0, sizeof(*info));
  info->vendor_id = desc.vendor_id;
  info->device_id = desc.device_id;
  info->bus = desc.slot.bus;
  info->device = desc.slot.device;
  info->function = desc.slot.function;
  // class_code packs base class, subclass and interface from the top down: 0x038000 gives subclass
  // 0x80 here and base class 0x03 below.
  info->class_sub = (uint8_t)(desc.class_code >> 8);
  info->class_base = (uint8_t)(desc.class_code >> 16);
  info->capability = kAgpCapabilityRevision20 | kAgpCapabilityId;
  info->status = kAgpDeviceStatus;
  info->command = modules.agp_command();
  return call.done(status_t{B_OK});
}

// The command word goes in as the request and comes back as what was accepted. The same value is
// stored, and agp_info_at shows it as the command from then on.
void agp_set_command(uint32_t* command)
{
  if (command == nullptr) {
    // The null case needs a Call of its own, because the normal one reads *command for its
    // arguments.
    Call call("agp.agp_set_command", (const void*)nullptr);
    call.fault("agp_set_command of a null command word");
    call.done_void();
    return;
  }
  Call call("agp.agp_set_command", Hex{*command});
  uint32_t accepted = agp_accepted_command(*command);
  running_kernel().bus_modules().set_agp_command(accepted);
  *command = accepted;
  call.done_void();
}

status_t no_rescan() { return B_OK; }

// The PCI module offers the I/O port operations too.
const pci_module_info kPciModule = {
    .binfo = {.minfo = {.name = B_PCI_MODULE_NAME, .flags = 0, .std_ops = nullptr}, .rescan = no_rescan},
    .read_io_8 = io_read_8,
    .write_io_8 = io_write_8,
    .read_io_16 = io_read_16,
    .write_io_16 = io_write_16,
    .read_io_32 = io_read_32,
    .write_io_32 = io_write_32,
    .get_nth_pci_info = pci_get_nth_pci_info,
    .read_pci_config = pci_read_config,
    .write_pci_config = pci_write_config,
    .ram_address = pci_ram_address,
};

// Shares its port functions with the PCI table, so an access through either module is logged under
// an "isa." name.
const isa_module_info kIsaModule = {
    .binfo = {.minfo = {.name = B_ISA_MODULE_NAME, .flags = 0, .std_ops = nullptr}, .rescan = no_rescan},
    .read_io_8 = io_read_8,
    .write_io_8 = io_write_8,
    .read_io_16 = io_read_16,
    .write_io_16 = io_write_16,
    .read_io_32 = io_read_32,
    .write_io_32 = io_write_32,
    .ram_address = isa_ram_address,
};

const agp_module_info kAgpModule = {
    .binfo = {.minfo = {.name = B_AGP_MODULE_NAME, .flags = 0, .std_ops = nullptr}, .rescan = no_rescan},
    .agp_info_at = agp_info_at,
    .agp_set_command = agp_set_command,
};

}  // namespace

// Reduces a request to what the bridge supports as well: the smaller queue depth, sideband
// addressing only if both have it, and the single fastest common rate. A depth of 31 asked of a
// bridge with 15 would give 15.
uint32_t agp_accepted_command(uint32_t requested)
{
  uint32_t depth = requested >> AGP_REQUEST_DEPTH_SHIFT;
  uint32_t bridge_depth = kAgpBridgeStatus >> AGP_REQUEST_DEPTH_SHIFT;
  uint32_t common = requested & kAgpBridgeStatus & AGP_RATE_MASK;
  uint32_t rate = 0;
  // The rate bits are adjacent, so shifting walks from 4X to 2X to 1X and then to 0. A request for
  // 2X and 1X, both supported, stops at 2X, leaving one rate bit set.
  for (uint32_t bit = AGP_RATE_4X; bit != 0 && rate == 0; bit >>= 1)
    rate = common & bit;
  uint32_t accepted = (depth < bridge_depth ? depth : bridge_depth) << AGP_REQUEST_DEPTH_SHIFT;
  accepted |= requested & kAgpBridgeStatus & AGP_SIDEBAND_ADDRESSING;
  // Without a common rate the enable bit is dropped too, so the accepted word never enables AGP
  // with no rate chosen.
  if (rate != 0)
    accepted |= rate | (requested & AGP_ENABLE);
  return accepted;
}

// A copy of each module for one kernel.
BusModules::BusModules(PciBus& bus) : pci(kPciModule), isa(kIsaModule), agp(kAgpModule), io_(bus)
{
  // Only the device at bus 1, device 0, function 0 can count as the AGP card, and only if its base
  // class is display; otherwise the list stays empty and agp_info_at finds nothing even at index
  // 0.
  if (PciFunction* function = bus.find(kAgpPortSlot)) {
    if ((function->description().class_code >> 16) == kPciClassDisplay)
      agp_devices_.push_back(kAgpPortSlot);
  }
}

std::string PortAccess::to_string() const
{
  // Two hex digits per byte: a 16-bit value is padded to four. Writes show the value as an
  // argument, reads as a result.
  std::string text = call + "(" + hex0x(port) +
                     (write ? ", " + hex0x(value, width * 2) + ")" : ") = " + hex0x(value, width * 2));
  std::string by;
  for (const PciSlot& slot : answered_by)
    by += (by.empty() ? "" : " and ") + format_slot(slot);
  if (chipset)
    by += by.empty() ? "the chipset" : " and the chipset";
  // An empty list means that nothing decoded any part of the access. Past this point an unanswered
  // access was answered in part, as when a 16-bit read covers two ports and only one is decoded.
  if (by.empty())
    return text + " by nothing";
  return text + " by " + by + (unanswered ? " (a byte of it by nothing)" : "");
}

// A copy, oldest access first, so the caller can walk it while other threads go on logging.
std::vector<PortAccess> BusModules::port_log() const
{
  std::lock_guard lock(port_log_mutex_);
  return {port_log_.begin(), port_log_.end()};
}

size_t BusModules::port_log_dropped() const
{
  std::lock_guard lock(port_log_mutex_);
  return port_log_dropped_;
}

// Once the log is full each new access pushes out the oldest, and the count of dropped ones lets a
// reader tell that the log is incomplete.
void BusModules::log_port_access(PortAccess access)
{
  std::lock_guard lock(port_log_mutex_);
  if (port_log_.size() == kPortLogLimit) {
    port_log_.pop_front();
    ++port_log_dropped_;
  }
  port_log_.push_back(std::move(access));
}

uint32_t BusModules::agp_command() const
{
  std::lock_guard lock(agp_mutex_);
  return agp_command_;
}

// Expects a word already reduced by agp_accepted_command; nothing is checked here, and the last
// call wins.
void BusModules::set_agp_command(uint32_t accepted)
{
  std::lock_guard lock(agp_mutex_);
  agp_command_ = accepted;
}

}  // namespace sim
