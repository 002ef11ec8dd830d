#pragma once

#include <string>

#include "json/value.h"

namespace teska::json {

// How a data-error message shows the value it met where another kind was
// required: `string "a\tb"`, integer `5`, floating point `1.0`, boolean
// `true`, null, sequence, map.
std::string found_value(const Value& value);

}  // namespace teska::json
