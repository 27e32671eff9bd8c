// The probe's report as a person reads it, or as one JSON object (the
// fields are described in docs/zelk-host.md).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "shared/settings.h"
#include "tools/probe_job.h"

namespace zelk_host {

std::string probe_text(const ProbeReport& report);
std::string probe_json(const ProbeReport& report);
// The fifteen settings as the probe's JSON gives them, by key in the record's order.
nlohmann::ordered_json settings_json(const settings_record& record);

}  // namespace zelk_host
