#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace teska::json {

// The compact text form: no white space, object members in key order,
// doubles in their shortest round-trip digits, non-finite doubles as null.
void append_compact(std::string& out, const Value& value);
std::string to_compact_text(const Value& value);

// Pieces of the compact form, also used where a message shows a value.
void append_string(std::string& out, std::string_view utf8);
void append_double(std::string& out, double d);
std::string double_text(double d);

}  // namespace teska::json
