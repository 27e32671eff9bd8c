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
// Used only when the build defines no version of its own. Either way it must be a string literal,
// since main pastes it onto "zelk-host " by joining adjacent literals.
#define ZELK_VERSION "0.2"
#endif

// The message on the error stream, and the status it ends with.
int fail(const std::string& message, int status)
{
  // Only the message goes through printable; the prefix and the newline are fixed text.
  std::cerr << "zelk-host: " << zelk_host::printable(message) << "\n";
  return status;
}

// Adjacent literals join into one string, so each piece but the last has to end with its own
// space.
constexpr const char* kExitStatusHelp =
    "Exit status: 0 everything succeeded and nothing was left; 1 the driver or a card failed, or the "
    "simulator saw a fault or a leak; 2 the command itself was wrong (unknown option, missing or "
    "unreadable input, an invalid machine, listing or trace path), which wins since nothing ran.";

// --machine FILE or --lspci FILE, one or the other: the machine to run on.
void add_machine_options(CLI::App& command, std::optional<std::string>& machine,
                         std::optional<std::string>& lspci, const std::string& lspci_help)
{
  // The parser writes through these references later, during parse, so the caller's optionals must
  // still exist then. An option not given leaves its optional empty. type_name changes only the
  // help text: a FILE that does not exist passes the parser.
  auto* machine_option =
      command.add_option("--machine", machine, "Machine file (TOML) to run on")->type_name("FILE");
  auto* lspci_option = command.add_option("--lspci", lspci, lspci_help)->type_name("FILE");
  // Giving both is a parse error, which main turns into the usage status. Giving neither passes,
  // with both optionals empty.
  machine_option->excludes(lspci_option);
  lspci_option->excludes(machine_option);
}

// The probe subcommand's options and its action. add_to hands the parser references to these
// fields and parse fills them, so one object must stay in place from add_to until run.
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
    add_machine_options(*probe, machine, lspci, "lspci listing of the machine to run on");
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

  // Returns the process's exit status. Failures up to and including Session::prepare count as a
  // wrong command; from run_probe on they count as a failed run.
  int run() const
  {
    // An empty optional means no --driver was given, and find_driver then looks in the other
    // places the option's help lists.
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
    // No report exists here, so only the error is printed. A report whose ok() is false gives the
    // same status at the end, but is printed first.
    if (!report)
      return fail(report.error().message(), zelk_host::kExitFailed);

    // This note goes to the error stream in both formats, so standard output carries the report
    // alone.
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
    // Output may sit in a buffer until now, so a full disk or a similar failure may show only
    // after the flush. Testing the stream before it could miss a lost report.
    std::cout.flush();
    if (!std::cout)
      return fail("cannot write the report", zelk_host::kExitFailed);
    // The report was written in full; the status now depends on what it says.
    return report->ok() ? zelk_host::kExitOk : zelk_host::kExitFailed;
  }
};

// The run subcommand's options, read into command.
void add_run_options(CLI::App& app, zelk_host::RunCommand& command)
{
  CLI::App* run = app.add_subcommand(
      "run", "The driver's whole job: load it, run the sample accelerant client on every published "
             "card at once (each in its own user team), stop and unload it, and report what was left "
             "held and every fault seen");
  add_machine_options(*run, command.machine, command.lspci, "lspci listing of the machine to run on");
  run->add_option("--settings", command.settings, "Settings file the driver reads as zelk.settings")
      ->type_name("FILE");
  run->add_option("--boot", command.boot,
                  "The boot volume's root, where /boot/home and the ROM dumps land (default: a new "
                  "zelk-host-boot-XXXXXX in the temporary folder, named in the report)")
      ->type_name("DIR");
  // Both bounds are accepted, and a value outside them is a parse error, so it ends with status 2.
  // The cast gives Range two arguments of one type. The check is attached before default_val, so
  // the default of 60 must lie within the range too.
  run->add_option("--vblanks", command.vblanks, "Vertical blanks each client waits for")
      ->check(CLI::Range(0u, static_cast<unsigned>(CLIENT_MAX_VBLANKS)))
      ->default_val(60);
  run->add_option("--accuracy-waits", command.accuracy_waits,
                  "Waits per head, with that head's interrupt alone on, to time the intervals between "
                  "wakes against the frame period (0 skips)")
      ->check(CLI::Range(0u, static_cast<unsigned>(CLIENT_MAX_ACCURACY_WAITS)))
      ->default_val(20);
  // No check is attached, so the parser does not judge the form. By the help, NAME:2=B_NO_MEMORY
  // fails the second call with that status, and plain NAME fails every call with B_ERROR.
  run->add_option("--refuse", command.refuse,
                  "Make a kernel call fail: NAME (every call), NAME:N (the Nth only, counted for the "
                  "first card, or for the card named with @SLOT), with =STATUS (an error status by "
                  "name such as B_NO_MEMORY, or a negative number; default B_ERROR). Repeatable")
      ->type_name("CALL[:N][@SLOT][=STATUS]");
  run->add_option("--trace", command.trace, "Write the run's timeline as Chrome trace-event JSON")
      ->type_name("FILE");
  run->add_option("--report", command.html, "Write the report as one self-contained HTML page")
      ->type_name("FILE.html");
  run->add_flag("--json", command.json, "One JSON object instead of text");
  run->add_option("--driver", command.driver, "The driver file (else $ZELK_DRIVER or the build's)")
      ->type_name("PATH");
  run->add_option("--client", command.client,
                  "The client add-on (else $ZELK_CLIENT, the build's, or zelk-client.addon beside this tool)")
      ->type_name("PATH");
}

// The open subcommand's options, read into command.
void add_open_options(CLI::App& app, zelk_host::OpenCommand& command)
{
  CLI::App* open = app.add_subcommand(
      "open", "Open a card's node from a user team, as its accelerant does, and print every field the "
              "driver wrote into the card's shared block; then close and unload");
  // With no leading dashes the name makes this a positional argument. Leaving it out is a parse
  // error.
  open->add_option("PATH", command.path, "The node, e.g. graphics/10DE_0110_010000")->required();
  add_machine_options(*open, command.machine, command.lspci, "lspci listing of the machine");
  open->add_option("--settings", command.settings, "Settings file the driver reads as zelk.settings")
      ->type_name("FILE");
  open->add_option("--boot", command.boot,
                   "The boot volume's root, where /boot/home and the ROM dump are (else a new folder the "
                   "output names)")
      ->type_name("DIR");
  open->add_flag("--json", command.json, "One JSON object instead of text");
  open->add_option("--driver", command.driver,
                   "The driver file (else $ZELK_DRIVER, the build's, or zelk.driver beside "
                   "this tool)")
      ->type_name("PATH");
}

}  // namespace

int main(int argc, char** argv)
{
  CLI::App app("zelk.driver on a simulated BeOS kernel and machine", "zelk-host");
  // Subcommands copy the footer when they are created, so it is set before they are added;
  // otherwise "probe --help" would not show the exit statuses.
  app.footer(kExitStatusHelp);
  app.set_version_flag("--version", "zelk-host " ZELK_VERSION);
  // Exactly one subcommand must be given; none at all is a parse error.
  app.require_subcommand(1);
  // A command-line error reads like the tool's others.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return "zelk-host: " + CLI::FailureMessage::simple(failed, e);
  });
  // The three command objects are declared outside the try blocks because the parser keeps
  // references to them and the dispatch below reads them after parse.
  ProbeCommand probe;
  probe.add_to(app);
  zelk_host::RunCommand run;
  add_run_options(app, run);
  zelk_host::OpenCommand open;
  add_open_options(app, open);

  try {
    // Help and version requests also leave parse as a ParseError, so the handler sees successes as
    // well as mistakes.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);  // prints the help or the version, or the message and a hint
    // The library has its own code for each kind of mistake, such as 109 for an unexpected
    // argument. They all become the one usage status, while help and version keep 0.
    return status == 0 ? zelk_host::kExitOk : zelk_host::kExitUsage;
  }

  try {
    // These names must match the ones given to add_subcommand.
    if (app.got_subcommand("probe"))
      return probe.run();
    if (app.got_subcommand("run"))
      return run.run();
    if (app.got_subcommand("open"))
      return open.run();
  } catch (const std::exception& e) {  // what a library throws, such as std::bad_alloc
    return fail(e.what(), zelk_host::kExitFailed);
  }
  // The parser already rejects a command line with no subcommand, so this is reached only if a
  // subcommand is registered without a branch above.
  return fail("no command given", zelk_host::kExitUsage);
}
