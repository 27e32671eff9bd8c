// The lspci paste parser on any text: whatever a user pastes, the parser
// answers with a machine the simulator can run or with an error that names
// the file.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/machine_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string file_name = "pasted.txt";
  sim::MachineDesc machine;
  std::string error;
  const bool ok = sim::parse_lspci(text, file_name, machine, error);
  zelk_fuzz::check(!ok || !machine.devices.empty(), "a listing parsed without error has a device");
  zelk_fuzz::check_machine(ok, machine, error, file_name);
  return 0;
}
