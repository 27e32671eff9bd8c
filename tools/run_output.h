// zelk-host run's report as a person reads it, or as one JSON object (the
// fields are described in docs/zelk-host.md).
#pragma once

#include <string>

#include "platform/os_types.h"
#include "tools/run.h"

namespace zelk_host {

std::string run_text(const RunReport& report);
std::string run_json(const RunReport& report);

// "B_DEV_INVALID_IOCTL (0x8000A000)", "B_OK (0x00000000)".
std::string status_text(status_t status);

// The configuration word the client read, as it says: "config word 0", or
// "config word 0x2C", with its width when not 4 bytes.
std::string config_label(const client_report& r);

}  // namespace zelk_host
