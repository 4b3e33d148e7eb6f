#pragma once
// JSON views of what the tag library read from a file.
#include <string>

#include <nlohmann/json.hpp>

#include "tags/tag_advanced_unit.h"
#include "tags/tag_simple_unit.h"

namespace melvane {

// "id3v2" for tt_id3v2 and so on.
std::string TagTypName(RTagtyp tagtyp);

nlohmann::ordered_json AdvancedTagJson(const std::string& file, const TAdvancedTag& tag);
nlohmann::ordered_json SimpleTagJson(const std::string& file, const TSimpleTag& tag);

}  // namespace melvane
