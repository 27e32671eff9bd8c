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
  const sim::Result<sim::MachineDesc> machine = sim::parse_lspci(text, file_name);
  zelk_fuzz::check(!machine || !machine->devices.empty(), "a listing parsed without error has a device");
  zelk_fuzz::check_machine(machine, file_name);
  return 0;
}
