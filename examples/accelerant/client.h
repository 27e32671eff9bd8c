// The sample accelerant client: what an accelerant does with a card before it
// sets a mode. Given a device node, it opens it, asks the driver for the
// accelerant's file name and the shared area, clones the area and reads the
// block, checks the ROM copy, makes one request of each kind of hardware
// pass-through, waits for vertical blanks on the card's semaphore, times
// each head's blanks with that head's interrupt alone on, and closes.
// It fills a client_report for whoever runs it; it prints nothing (a client
// may: printf's lines are shown under its card).
//
// Built as a user add-on against platform/user.h and shared/ only: the same
// source builds for the real system.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/user_calls.h"

enum : uint32_t {
  CLIENT_MAX_VBLANKS = 10000,  // the most vertical blanks one run waits for
  CLIENT_TEXT_SIZE = 64,
  CLIENT_HEADS = 2,                  // head 1 (CRTC1) and head 2 (CRTC2)
  CLIENT_MAX_ACCURACY_WAITS = 1000,  // the most waits of one head's accuracy phase
};

struct client_request {
  const char* path;     // "/dev/graphics/10DE_0110_010000"
  uint32_t vblanks;     // vertical blanks to wait for, at most CLIENT_MAX_VBLANKS
  uint8_t second_head;  // the card drives a second head: its blanks wake the client too
  uint8_t reserved[3];
  bigtime_t wait_timeout;  // the longest wait for one vertical blank, in microseconds
  // Called once the open has returned, whatever it answered, before the
  // client touches the card; null when nobody needs to know (zelk-host run
  // passes null: its clients run at once).
  void (*opened)(void* context);
  void* opened_context;
  // After the waits above, one phase per head the card has, with only that
  // head's interrupt on: this many waits, each wake's time noted; 0 skips
  // the phases. At most CLIENT_MAX_ACCURACY_WAITS.
  uint32_t accuracy_waits;
};

// The ROM copy in the shared block, as a video BIOS image.
struct client_rom_check {
  uint8_t signature;    // starts 0x55 0xAA
  uint8_t size_blocks;  // the size byte: the image's length in 512-byte blocks
  uint8_t pcir_found;   // the PCI data structure's pointer leads to "PCIR"
  uint8_t checksum;     // the image's bytes add up to 0, modulo 256
  uint16_t pcir_vendor;
  uint16_t pcir_device;
  uint8_t ids_match;    // the PCI data structure names this card
  uint8_t from_legacy;  // the copy came from the legacy video BIOS range, not the card's ROM
  uint8_t reserved[2];
  uint32_t rom_register;  // configuration register 0x30, read through the driver
};
// The layouts are fixed, so that a host built apart from the client reads
// the same fields: a moved or resized field fails the build.
static_assert(offsetof(client_rom_check, pcir_vendor) == 4, "client_rom_check.pcir_vendor");
static_assert(offsetof(client_rom_check, ids_match) == 8, "client_rom_check.ids_match");
static_assert(offsetof(client_rom_check, rom_register) == 12, "client_rom_check.rom_register");
static_assert(sizeof(client_rom_check) == 16, "client_rom_check");

struct client_report {
  char failed[CLIENT_TEXT_SIZE];  // the step that failed, empty when none did
  int32_t open_status;            // B_OK, or the status the open failed with
  status_t signature_status;
  char accelerant[256];
  status_t shared_area_status;
  area_id shared_area;
  char shared_area_name[B_OS_NAME_LENGTH];
  area_id clone;  // the client's clone of the shared area

  // Read from the clone.
  uint16_t vendor;
  uint16_t device;
  uint8_t revision;
  uint8_t bus;
  uint8_t slot;
  uint8_t function;
  area_id regs_area_id;
  area_id fb_area_id;
  area_id cmd_raw_area_id;
  area_id cmd_area_id;
  uint32_t regs_kernel_addr;
  uint32_t fb_kernel_addr;
  uint32_t fb_phys_addr;
  uint32_t cmd_kernel_addr;
  uint32_t cmd_phys_addr;
  uint8_t irq_installed;
  uint8_t reserved[3];
  sem_id vblank_sem_id;
  client_rom_check rom;

  status_t path_status;
  char device_path[32];
  status_t config_status;
  uint32_t config_word0;  // configuration offset 0, 4 bytes: device and vendor
  status_t isa_status;
  uint16_t misc_output;  // the VGA miscellaneous output register (read at 0x3CC)
  uint8_t agp_present;
  uint8_t agp_found;
  status_t agp_status;

  // Vertical blanks. vblanks_woken grows as the waits return, so the one
  // who runs the client can follow it from another thread.
  uint8_t vblank_skipped;  // the card runs without an interrupt
  uint8_t heads;           // the heads whose interrupt the client switches on: 1, or 2 with a second head
  uint8_t reserved2[2];
  status_t enable_status[CLIENT_HEADS];  // per head, B_NO_INIT for a head not switched on
  status_t disable_status[CLIENT_HEADS];
  status_t wait_status;  // B_OK, or the status of the first wait that failed
  uint32_t vblanks_waited;
  volatile uint32_t vblanks_woken;
  bigtime_t wait_start;                      // system_time() before the heads are switched on
  bigtime_t wait_end;                        // and after the last wait returned
  bigtime_t wake_times[CLIENT_MAX_VBLANKS];  // system_time() as each wait returned

  status_t delete_clone_status;
  status_t close_status;

  // Which configuration word config_word0 holds, for the host's label: the
  // sample client reads offset 0, 4 bytes (device and vendor); a client that
  // reads another word says which.
  uint16_t config_offset;
  uint8_t config_size;
  uint8_t reserved3;

  // The accuracy phases, one per head in head order: the head's interrupt
  // alone on, a first wait to settle (a blank pending when the head came on
  // wakes it at once), then accuracy_waited[head] waits, each wake's
  // system_time() in accuracy_wakes[head].
  uint8_t accuracy_heads;  // the heads whose phase ran
  uint8_t reserved4[3];
  status_t accuracy_status[CLIENT_HEADS];  // B_OK, or the status of the phase's first failed step
  uint32_t accuracy_waited[CLIENT_HEADS];
  uint32_t accuracy_woken[CLIENT_HEADS];
  bigtime_t accuracy_start[CLIENT_HEADS];  // system_time() as the settling wait returned
  bigtime_t accuracy_wakes[CLIENT_HEADS][CLIENT_MAX_ACCURACY_WAITS];
};
static_assert(offsetof(client_report, failed) == 0, "client_report.failed");
static_assert(offsetof(client_report, open_status) == 64, "client_report.open_status");
static_assert(offsetof(client_report, signature_status) == 68, "client_report.signature_status");
static_assert(offsetof(client_report, accelerant) == 72, "client_report.accelerant");
static_assert(offsetof(client_report, shared_area_status) == 328, "client_report.shared_area_status");
static_assert(offsetof(client_report, shared_area) == 332, "client_report.shared_area");
static_assert(offsetof(client_report, shared_area_name) == 336, "client_report.shared_area_name");
static_assert(offsetof(client_report, clone) == 368, "client_report.clone");
static_assert(offsetof(client_report, vendor) == 372, "client_report.vendor");
static_assert(offsetof(client_report, device) == 374, "client_report.device");
static_assert(offsetof(client_report, revision) == 376, "client_report.revision");
static_assert(offsetof(client_report, bus) == 377, "client_report.bus");
static_assert(offsetof(client_report, slot) == 378, "client_report.slot");
static_assert(offsetof(client_report, function) == 379, "client_report.function");
static_assert(offsetof(client_report, regs_area_id) == 380, "client_report.regs_area_id");
static_assert(offsetof(client_report, fb_area_id) == 384, "client_report.fb_area_id");
static_assert(offsetof(client_report, cmd_raw_area_id) == 388, "client_report.cmd_raw_area_id");
static_assert(offsetof(client_report, cmd_area_id) == 392, "client_report.cmd_area_id");
static_assert(offsetof(client_report, regs_kernel_addr) == 396, "client_report.regs_kernel_addr");
static_assert(offsetof(client_report, fb_kernel_addr) == 400, "client_report.fb_kernel_addr");
static_assert(offsetof(client_report, fb_phys_addr) == 404, "client_report.fb_phys_addr");
static_assert(offsetof(client_report, cmd_kernel_addr) == 408, "client_report.cmd_kernel_addr");
static_assert(offsetof(client_report, cmd_phys_addr) == 412, "client_report.cmd_phys_addr");
static_assert(offsetof(client_report, irq_installed) == 416, "client_report.irq_installed");
static_assert(offsetof(client_report, vblank_sem_id) == 420, "client_report.vblank_sem_id");
static_assert(offsetof(client_report, rom) == 424, "client_report.rom");
static_assert(offsetof(client_report, path_status) == 440, "client_report.path_status");
static_assert(offsetof(client_report, device_path) == 444, "client_report.device_path");
static_assert(offsetof(client_report, config_status) == 476, "client_report.config_status");
static_assert(offsetof(client_report, config_word0) == 480, "client_report.config_word0");
static_assert(offsetof(client_report, isa_status) == 484, "client_report.isa_status");
static_assert(offsetof(client_report, misc_output) == 488, "client_report.misc_output");
static_assert(offsetof(client_report, agp_present) == 490, "client_report.agp_present");
static_assert(offsetof(client_report, agp_found) == 491, "client_report.agp_found");
static_assert(offsetof(client_report, agp_status) == 492, "client_report.agp_status");
static_assert(offsetof(client_report, vblank_skipped) == 496, "client_report.vblank_skipped");
static_assert(offsetof(client_report, heads) == 497, "client_report.heads");
static_assert(offsetof(client_report, enable_status) == 500, "client_report.enable_status");
static_assert(offsetof(client_report, disable_status) == 508, "client_report.disable_status");
static_assert(offsetof(client_report, wait_status) == 516, "client_report.wait_status");
static_assert(offsetof(client_report, vblanks_waited) == 520, "client_report.vblanks_waited");
static_assert(offsetof(client_report, vblanks_woken) == 524, "client_report.vblanks_woken");
static_assert(offsetof(client_report, wait_start) == 528, "client_report.wait_start");
static_assert(offsetof(client_report, wait_end) == 536, "client_report.wait_end");
static_assert(offsetof(client_report, wake_times) == 544, "client_report.wake_times");
static_assert(offsetof(client_report, delete_clone_status) == 80544, "client_report.delete_clone_status");
static_assert(offsetof(client_report, close_status) == 80548, "client_report.close_status");
static_assert(offsetof(client_report, config_offset) == 80552, "client_report.config_offset");
static_assert(offsetof(client_report, config_size) == 80554, "client_report.config_size");
static_assert(offsetof(client_report, accuracy_heads) == 80556, "client_report.accuracy_heads");
static_assert(offsetof(client_report, accuracy_status) == 80560, "client_report.accuracy_status");
static_assert(offsetof(client_report, accuracy_waited) == 80568, "client_report.accuracy_waited");
static_assert(offsetof(client_report, accuracy_woken) == 80576, "client_report.accuracy_woken");
static_assert(offsetof(client_report, accuracy_start) == 80584, "client_report.accuracy_start");
static_assert(offsetof(client_report, accuracy_wakes) == 80600, "client_report.accuracy_wakes");
static_assert(sizeof(client_report) == 96600, "client_report");

// The client's one entry point: runs every step on request->path and
// answers B_OK when each succeeded, else the status of the one that failed.
extern "C" status_t zelk_client_run(const client_request* request, client_report* report);
