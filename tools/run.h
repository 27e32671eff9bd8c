// zelk-host run: the driver's whole job on a simulated machine. The kernel
// loads zelk.driver and has it publish its nodes; the sample accelerant
// client runs on every published card at once, each in a user team of its
// own; then the driver is stopped and unloaded, and the report ends with
// whatever the simulator found left held or saw go wrong.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "examples/accelerant/client.h"
#include "platform/os_types.h"
#include "sim/kernel/calls.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/pci/nv_registers.h"
#include "sim/util/error.h"
#include "tools/accuracy.h"
#include "tools/session.h"
#include "tools/trace_events.h"

namespace zelk_host {

// The run subcommand as its command line gave it (zelk-host.cpp reads the
// options into it; only that file includes CLI11, whose header takes most of
// a translation unit's compile time).
struct RunCommand {
  std::optional<std::string> machine;
  std::optional<std::string> lspci;
  std::optional<std::string> settings;
  std::optional<std::string> boot;
  std::optional<std::string> driver;
  std::optional<std::string> client;
  std::optional<std::string> trace;
  std::optional<std::string> html;
  std::vector<std::string> refuse;
  uint32_t vblanks = 60;
  uint32_t accuracy_waits = 20;
  bool json = false;

  // Carries the command out once the command line is parsed, and answers
  // the exit status.
  int run() const;
};

// A kernel call the run makes fail, with an error status: every call of
// that name when nth is 0, else the nth (1 the first). The calls are counted
// per card, so that the same command fails the same call every time: those
// the card's client made, and without a card named, the entry points' on
// the kernel thread and the first published card's. With a card named and
// no nth, every call that card's client makes of that name; with neither,
// every call of it anywhere.
struct Refusal {
  std::string text;  // as given, for the messages
  std::string call;  // "create_area", "pci.read_pci_config", ...
  int nth = 0;
  std::optional<sim::PciSlot> card;  // "@01:00.0"
  status_t status = B_ERROR;
};

// "NAME[:N][@SLOT][=STATUS]"; STATUS by its name (B_NO_MEMORY) or as a
// number (-1, 0x80000000), negative. An error for a call the kernel does
// not have, listing those it has.
sim::Result<Refusal> parse_refusal(const std::string& text);

struct RunOptions {
  std::optional<std::string> machine_file;  // TOML; exclusive with lspci_file
  std::optional<std::string> lspci_file;
  std::optional<std::string> settings_file;
  std::filesystem::path boot_dir;  // the boot volume's root, made already
  std::string driver;              // the zelk.driver file
  std::string client;              // the sample client add-on
  uint32_t vblanks = 60;
  bigtime_t wait_timeout = 1000000;  // the longest wait for one vertical blank
  uint32_t accuracy_waits = 20;      // per head, with that head alone on; 0 skips
  std::vector<Refusal> refusals;
};

// One head's vertical blanks while its card's client waited: from its
// switching the heads on to the return of its last wait.
struct HeadRun {
  double refresh_hz = 0;
  uint64_t blanks = 0;  // the head's vertical blanks
  // The handler's writes of 1 to the head's status register (on the
  // interrupt controller's thread): with a second head the handler
  // acknowledges both heads whichever fired.
  uint64_t acknowledged = 0;
};

// Which heads' vertical blanks came before each wake, since the wake
// before it (or, for the first, since the heads were switched on).
struct WakeCauses {
  uint32_t head1_only = 0;
  uint32_t head2_only = 0;
  uint32_t both = 0;
  uint32_t neither = 0;  // a wake without a blank before it: the semaphore was released by another
};

struct CardRun {
  std::string path;  // "graphics/10DE_0110_010000"
  std::optional<sim::PciDeviceDesc> device;
  bool second_head = false;
  status_t result = B_ERROR;   // what the client answered
  std::string load_error;      // the client could not be loaded into its team
  int32_t client_thread = -1;  // the thread the client ran in
  std::shared_ptr<client_report> report;
  std::optional<double> rate_hz;          // from the first to the last wake
  std::optional<Latencies> latency_us;    // from each vertical blank to its waiter running
  std::vector<HeadRun> heads;             // the heads whose blanks run: head 1, and head 2 with a second head
  std::optional<WakeCauses> wakes_after;  // none when nothing was waited for
  std::vector<std::string> port_notes;    // ISA requests another device answered (port_notes.h)
  std::vector<int64_t> wake_latencies_us;  // each wake's, in the order of the wakes
  std::vector<std::string> printed;        // the lines the client printed
  std::vector<HeadAccuracy> accuracy;      // per head whose accuracy phase ran, in head order
};

struct RunReport {
  std::string machine;
  std::string driver;
  std::string client;
  std::filesystem::path boot_dir;
  std::optional<std::string> settings_file;
  std::string settings_note;
  std::vector<DeviceAnswer> answers;  // every display-class device, in bus order
  status_t init_hardware = B_ERROR;
  status_t init_driver = B_ERROR;
  std::vector<std::string> published;
  std::vector<CardRun> cards;
  std::vector<sim::Fault> faults;
  std::vector<std::string> leaks;  // held by the driver after it was unloaded
  Timeline timeline;               // the whole run, for --trace
  // What the lspci reader dropped, guessed, repaired or joined to make the
  // machine, and what the settings file holds that the driver reads without
  // a word, each at its file's line.
  std::vector<sim::Error> listing_notes;
  std::vector<sim::Error> settings_notes;
  // What the driver does not report: a ROM dump it could not write.
  std::vector<std::string> notes;
  // For each --refuse with a count or a card, how many calls it counted.
  std::vector<int> refusal_counts;

  // Every step succeeded and nothing was left behind.
  bool ok() const;
  // Why a card's run failed ("its open failed: B_NO_MEMORY (0x80000000)");
  // empty when it succeeded.
  std::string failure(const CardRun& card) const;
};

// Progress while the clients wait for vertical blanks: woken so far, wanted.
using Progress = std::function<void(uint32_t woken, uint32_t wanted)>;

// Runs the job. An error only when the tool itself cannot do its job (a
// machine file that does not read, a driver or client that does not load);
// whatever the driver answers is in the report.
// The session is prepared, its boot volume made.
sim::Result<RunReport> run_job(Session& session, const RunOptions& options, const Progress& progress);

// Latencies from each wake to the latest vertical blank before it, in the
// same clock; wakes before any vertical blank are not counted.
std::optional<Latencies> wake_latencies(const std::vector<int64_t>& vblanks,
                                        const std::vector<int64_t>& wakes);

// Each wake's latency from the latest vertical blank before it, in the
// order of the wakes; wakes before any vertical blank are left out.
std::vector<int64_t> wake_latency_series(const std::vector<int64_t>& vblanks,
                                         const std::vector<int64_t>& wakes);

// For each wake, the heads whose blanks (head 0 or 1, at their times) came
// after the wake before it, or after start for the first.
WakeCauses wake_causes(const std::vector<sim::VerticalBlank>& blanks, int64_t start,
                       const std::vector<int64_t>& wakes);

}  // namespace zelk_host
