// The probe's report as a person reads it, or as one JSON object (the
// fields are described in docs/zelk-host.md).
#pragma once

#include <string>

#include "tools/probe.h"

namespace zelk_host {

std::string probe_text(const ProbeReport& report);
std::string probe_json(const ProbeReport& report);

}  // namespace zelk_host
