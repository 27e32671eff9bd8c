// zelk-host: zelk.driver on a simulated BeOS kernel and machine, from the
// command line of the host. One exit status for every command: 0 when
// everything succeeded and nothing was left; 1 when the driver or a card
// failed, or the simulator saw a fault or a leak; 2 when the command itself
// was wrong (an unknown option, an input missing, unreadable or invalid),
// which wins since nothing ran.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "tools/driver_path.h"
#include "tools/escape.h"
#include "tools/open.h"
#include "tools/probe_job.h"
#include "tools/probe_output.h"
#include "tools/run.h"
#include "tools/session.h"

namespace {

#ifndef ZELK_VERSION
#define ZELK_VERSION "0.2"
#endif

// The message on the error stream, and the status it ends with.
int fail(const std::string& message, int status)
{
  std::cerr << "zelk-host: " << zelk_host::printable(message) << "\n";
  return status;
}

constexpr const char* kExitStatusHelp =
    "Exit status: 0 everything succeeded and nothing was left; 1 the driver or a card failed, or the "
    "simulator saw a fault or a leak; 2 the command itself was wrong (unknown option, missing or "
    "unreadable input, an invalid machine, listing or trace path), which wins since nothing ran.";

struct ProbeCommand {
  std::optional<std::string> machine;
  std::optional<std::string> lspci;
  std::optional<std::string> settings;
  std::optional<std::string> driver;
  bool json = false;

  void add_to(CLI::App& app)
  {
    CLI::App* probe = app.add_subcommand(
        "probe", "Load zelk.driver on a simulated machine as the kernel does at boot, and report "
                 "what it answered, published, passed over and read as its settings");
    auto* machine_option =
        probe->add_option("--machine", machine, "Machine file (TOML) to run on")->type_name("FILE");
    auto* lspci_option =
        probe->add_option("--lspci", lspci, "lspci listing of the machine to run on")->type_name("FILE");
    machine_option->excludes(lspci_option);
    lspci_option->excludes(machine_option);
    probe
        ->add_option("--settings", settings,
                     "Settings file the driver reads as zelk.settings (one that cannot be read "
                     "is no settings file)")
        ->type_name("FILE");
    probe->add_flag("--json", json, "One JSON object instead of text");
    probe
        ->add_option("--driver", driver,
                     "The driver file (else $ZELK_DRIVER, the build's, or "
                     "zelk.driver beside this tool)")
        ->type_name("PATH");
  }

  int run() const
  {
    sim::Result<std::string> driver_file = zelk_host::find_driver(driver);
    if (!driver_file)
      return fail(driver_file.error().message(), zelk_host::kExitUsage);

    zelk_host::ProbeOptions options;
    options.machine_file = machine;
    options.lspci_file = lspci;
    options.settings_file = settings;
    options.driver = *driver_file;
    // What the command line names is checked before anything runs.
    sim::Result<zelk_host::Session> session = zelk_host::Session::prepare(
        {.machine_file = machine, .lspci_file = lspci, .settings_file = settings, .driver = *driver_file});
    if (!session)
      return fail(session.error().message(), zelk_host::kExitUsage);
    sim::Result<zelk_host::ProbeReport> report = zelk_host::run_probe(*session, options);
    if (!report)
      return fail(report.error().message(), zelk_host::kExitFailed);

    if (!report->settings_note.empty())
      std::cerr << "zelk-host: note: " << zelk_host::printable(report->settings_note) << "\n";
    if (json) {
      // The document keeps its keys; what the text report lists under the
      // listing's and the settings file's notes goes to the error stream.
      for (const sim::Error& note : report->listing_notes)
        std::cerr << "zelk-host: note: " << zelk_host::printable(note.message()) << "\n";
      for (const sim::Error& note : report->settings_notes)
        std::cerr << "zelk-host: note: " << zelk_host::printable(note.message()) << "\n";
      std::cout << zelk_host::probe_json(*report);
    } else {
      std::cout << zelk_host::probe_text(*report);
    }
    std::cout.flush();
    if (!std::cout)
      return fail("cannot write the report", zelk_host::kExitFailed);
    return report->ok() ? zelk_host::kExitOk : zelk_host::kExitFailed;
  }
};

}  // namespace

int main(int argc, char** argv)
{
  CLI::App app("zelk.driver on a simulated BeOS kernel and machine", "zelk-host");
  app.footer(kExitStatusHelp);
  app.set_version_flag("--version", "zelk-host " ZELK_VERSION);
  app.require_subcommand(1);
  // A command-line error reads like the tool's others.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return "zelk-host: " + CLI::FailureMessage::simple(failed, e);
  });
  ProbeCommand probe;
  probe.add_to(app);
  std::function<int()> run = zelk_host::add_run_command(app);
  zelk_host::OpenCommand open;
  open.add_to(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);  // prints the help or the version, or the message and a hint
    return status == 0 ? zelk_host::kExitOk : zelk_host::kExitUsage;
  }

  try {
    if (app.got_subcommand("probe"))
      return probe.run();
    if (app.got_subcommand("run"))
      return run();
    if (app.got_subcommand("open"))
      return open.run();
  } catch (const std::exception& e) {  // what a library throws, such as std::bad_alloc
    return fail(e.what(), zelk_host::kExitFailed);
  }
  return fail("no command given", zelk_host::kExitUsage);
}
