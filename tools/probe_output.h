// The probe's report as a person reads it, or as one JSON object (the
// fields are described in docs/zelk-host.md).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "shared/settings.h"
#include "tools/probe_job.h"

namespace zelk_host {

std::string probe_text(const ProbeReport& report);
std::string probe_json(const ProbeReport& report);
// The fifteen settings as the probe's JSON gives them, by key in the record's order.
nlohmann::ordered_json settings_json(const settings_record& record);

// What every command's JSON says alike.
// A status by its name and its value: {"name": "B_NO_MEMORY", "value": -2147483648}.
nlohmann::ordered_json status_json(status_t status);
// Each fault as {"kind": ..., "message": ...}.
nlohmann::ordered_json faults_json(const std::vector<sim::Fault>& faults);
// Each note as {"kind": "settings", "file": ..., "line": ..., "text": ...};
// file and line null when the note has none.
nlohmann::ordered_json notes_json(const std::vector<Note>& notes);
// Each display-class device as {"slot", "id", "name", "answer", "path", "primary"}.
// failed_paths: published nodes whose client failed (run), answered "failed".
nlohmann::ordered_json answers_json(const std::vector<DeviceAnswer>& answers,
                                    const std::vector<std::string>& failed_paths = {});
// A text as valid UTF-8, or null.
nlohmann::ordered_json text_json(const std::string& text);

// The plain answer for one device: "01:00.0 GeForce2 MX [10de:0110]: served
// as graphics/10DE_0110_010000 (primary)", "...: not supported by this
// driver"; failure, when given, says why a served card's run failed.
std::string answer_line(const DeviceAnswer& answer, const std::string& failure = "");
// The one line for a machine on which no card is served; empty when one is.
std::string no_card_line(const std::vector<DeviceAnswer>& answers, status_t init_hardware,
                         status_t init_driver, const std::string& driver_name);

}  // namespace zelk_host
