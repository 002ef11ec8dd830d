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

// The shortest decimal digits that read back as a finite, non-zero magnitude,
// and the power of ten of the first: magnitude = d.ddd x 10^exponent.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
};
ShortestDigits shortest_digits(double magnitude);

// Those digits written without an exponent, padded with zeros where needed
// and without a point when the value is whole: 2, 0.00001, 4.166666666666667.
std::string positional_digits(const ShortestDigits& shortest);

}  // namespace teska::json
