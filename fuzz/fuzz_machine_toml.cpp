// The TOML machine file parser on any text: a machine the simulator can run,
// or an error that names the file and line.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/machine_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string file_name = "machine.toml";
  zelk_fuzz::check_machine(sim::parse_machine_toml(text, file_name), file_name);
  return 0;
}
