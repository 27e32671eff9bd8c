/*
 * Opens one named card through the driver and reports the shared block that the open leaves
 * behind. run() finds the driver, prepare checks the inputs, open_card does the work and fills a
 * JSON report, and that report is then printed as JSON or turned into text. Errors in the first
 * two steps exit with kExitUsage; later errors, and a report that is not ok, exit with
 * kExitFailed. Error messages go to stderr, so stdout carries the report alone.
 */
#include "tools/open.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "shared/shared_block.h"
#include "sim/kernel/status_names.h"
#include "sim/user/user_team.h"
#include "sim/util/error.h"
#include "tools/driver_path.h"
#include "tools/escape.h"
#include "tools/open_output.h"
#include "tools/probe_output.h"
#include "tools/session.h"

namespace zelk_host {
namespace {

using nlohmann::ordered_json;

// What the command line names, checked before anything runs: the machine,
// the settings file (open names one card and prints its block: a settings
// file it cannot read is the user's error, not a run without settings) and
// the boot volume.
sim::Result<Session> prepare(const OpenCommand& options, const std::string& driver)
{
  Session session = TRY(Session::prepare({.machine_file = options.machine,
                                          .lspci_file = options.lspci,
                                          .settings_file = options.settings,
                                          .driver = driver}));
  if (!session.settings_note().empty())
    return sim::fail(session.settings_note());
  std::filesystem::path boot = TRY(boot_folder(options.boot));
  TRY(session.make_boot_volume(boot));
  return session;
}

// The report, and whether the open succeeded with no fault and nothing left.
struct OpenReport {
  ordered_json json;
  bool ok = false;
};

// Needs a session from prepare, since it dereferences the boot volume made there. The driver is
// loaded and initialised before publish, whose list of names is kept for the ROM dump notes at the
// end.
sim::Result<OpenReport> open_card(Session& session, const OpenCommand& options, const std::string& driver)
{
  std::filesystem::path boot = *session.boot_volume();
  TRY(session.boot());
  TRY(session.load_driver());
  sim::Kernel& kernel = session.kernel();
  // No init_hardware: the card is named, and open shows what its open builds.
  status_t init = session.init_driver();
  if (init != B_OK) {
    session.stop();
    return sim::fail("init_driver answered " + sim::status_name(init));
  }
  std::vector<std::string> published = session.publish();

  ordered_json report;
  report["schema_version"] = kSchemaVersion;
  report["command"] = "open";
  report["machine"] = text_json(session.machine().name);
  report["driver"] = text_json(driver);
  report["boot_dir"] = text_json(boot.string());
  // The card may be named with or without the /dev/ prefix: "/dev/x" and "x" both give "x".
  std::string path = options.path.rfind("/dev/", 0) == 0 ? options.path.substr(5) : options.path;
  report["path"] = text_json(path);
  bool opened = false;
  {
    // The team lives in its own scope so that it is destroyed before session.stop() runs.
    sim::UserTeam team(kernel, session.devices(), "zelk-host");
    int fd = team.open(path);
    opened = fd >= 0;
    // A negative fd is itself the error status; any other counts as B_OK.
    report["open"] = status_json(fd < 0 ? fd : B_OK);
    if (fd >= 0) {
      std::string name = key_of_path(path) + " shared";
      report["shared_area_name"] = name;
      // The block is found by its area's name, which is built from the path, and read through a
      // read-only clone in the team.
      auto area = kernel.areas().find_by_name(name);
      void* address = nullptr;
      area_id clone =
          area ? team.clone_area("zelk-host shared block", &address, B_ANY_ADDRESS, B_READ_AREA, area->id)
               : B_NAME_NOT_FOUND;
      if (clone < 0)
        return sim::fail("cannot clone the area " + name + ": " + sim::status_name(clone));
      // Must come before delete_area, as address points into the clone.
      ordered_json fields = block_fields(*static_cast<shared_block*>(address));
      // Puts the block's fields at the report's top level, in their own order, instead of in a
      // nested object.
      for (const auto& [field, value] : fields.items())
        report[field] = value;
      team.delete_area(clone);
      team.close(fd);
    }
  }
  session.stop();
  std::vector<Note> notes = session.input_notes();
  for (const std::string& note : session.rom_dump_notes(published))
    notes.push_back({kRomDumpNote, sim::Error{note, {}, 0}});
  // Taken after the stop, so that faults raised while stopping count and whatever the driver still
  // holds by then is reported as a leak.
  std::vector<sim::Fault> faults = kernel.take_faults();
  std::vector<std::string> leaks;
  for (const sim::KernelObject& object : kernel.held_by_addon())
    leaks.push_back(sim::to_string(object));
  report["faults"] = faults_json(faults);
  report["leaks"] = ordered_json::array();
  for (const std::string& leak : leaks)
    report["leaks"].push_back(text_json(leak));
  report["notes"] = notes_json(notes);
  // A failed open still yields a full report, with its status in it; this flag is what makes the
  // exit code tell of it.
  bool ok = opened && faults.empty() && leaks.empty();
  report["ok"] = ok;
  return OpenReport{std::move(report), ok};
}

}  // namespace

int OpenCommand::run() const
{
  auto fail = [](const sim::Error& error, int status) {
    // The message can quote paths and names from outside, so its control characters are escaped
    // before it reaches the terminal.
    std::cerr << "zelk-host: " << printable(error.message()) << "\n";
    return status;
  };
  sim::Result<std::string> driver_file = find_driver(driver);
  if (!driver_file)
    return fail(driver_file.error(), kExitUsage);
  sim::Result<Session> session = prepare(*this, *driver_file);
  if (!session)
    return fail(session.error(), kExitUsage);
  sim::Result<OpenReport> report = open_card(*session, *this, *driver_file);
  if (!report)
    return fail(report.error(), kExitFailed);
  std::cout << (json ? report->json.dump(2) + "\n" : open_text(report->json));
  // Flushed before the test, so that a write that fails late, as on a full disk, is seen here and
  // changes the exit code.
  std::cout.flush();
  if (!std::cout)
    return fail(sim::Error{"cannot write the report", {}, 0}, kExitFailed);
  return report->ok ? kExitOk : kExitFailed;
}

}  // namespace zelk_host
