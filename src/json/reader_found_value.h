#pragma once

#include <string>
#include <string_view>

#include "json/reader_scanner.h"

namespace teska::json {

// How a data-error message shows the value it met where another kind was
// required: `string "a\tb"`, integer `5`, floating point `1.0`, boolean
// `true`, null, sequence, map.
std::string found_string(std::string_view decoded);
std::string found_number(const Number& number);
std::string_view found_literal(Literal literal);

}  // namespace teska::json
