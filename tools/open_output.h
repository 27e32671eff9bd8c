// zelk-host open's report: every field of a card's shared block by its
// name, as one JSON object or as a line per field for a person.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "shared/shared_block.h"

namespace zelk_host {

// Every field the driver writes, by its name in shared/shared_block.h; the
// ROM copy as its first 16 bytes in hex, the settings as probe --json gives them.
nlohmann::ordered_json block_fields(const shared_block& si);

// The report a line per member: "card_vendor 0x000010de", "regs_area_id 1003"
// (ids, addresses and words in hex), an object's members indented beneath
// its name, and each note as "note ...".
std::string open_text(const nlohmann::ordered_json& report);

}  // namespace zelk_host
