// zelk-host open: a card's node opened from a user team, as its accelerant
// opens it, and every field the driver wrote into the card's shared block.
#pragma once

#include <optional>
#include <string>

namespace zelk_host {

// The open subcommand as its command line gave it (zelk-host.cpp reads the
// options into it).
struct OpenCommand {
  std::string path;  // "graphics/10DE_0110_010000"
  std::optional<std::string> machine;
  std::optional<std::string> lspci;
  std::optional<std::string> settings;
  std::optional<std::string> boot;
  std::optional<std::string> driver;
  bool json = false;

  // 0 when the open succeeded and the driver left nothing and no fault;
  // 1 when the open was refused or the simulator saw a fault or a leak; 2
  // for a wrong command line.
  int run() const;
};

}  // namespace zelk_host
