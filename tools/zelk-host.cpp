// zelk-host: zelk.driver on a simulated BeOS kernel and machine, from the
// command line of the host. Exit status 0 when the tool did its job,
// whatever the driver answered; 1 for the tool's own errors.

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

namespace {

constexpr int kToolError = 1;

int fail(const std::string& message)
{
  std::cerr << "zelk-host: " << message << "\n";
  return kToolError;
}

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
      return fail(driver_file.error().message());

    zelk_host::ProbeOptions options;
    options.machine_file = machine;
    options.lspci_file = lspci;
    options.settings_file = settings;
    options.driver = *driver_file;
    sim::Result<zelk_host::ProbeReport> report = zelk_host::run_probe(options);
    if (!report)
      return fail(report.error().message());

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
      return fail("cannot write the report");
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv)
{
  CLI::App app("zelk.driver on a simulated BeOS kernel and machine", "zelk-host");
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
    int status = app.exit(e);  // prints the help, or the message and a hint
    return status == 0 ? 0 : kToolError;
  }

  try {
    if (app.got_subcommand("probe"))
      return probe.run();
    if (app.got_subcommand("run"))
      return run();
    if (app.got_subcommand("open"))
      return open.run();
  } catch (const std::exception& e) {  // what a library throws, such as std::bad_alloc
    return fail(e.what());
  }
  return fail("no command given");
}
