// Any bytes into the generic reader. Besides the sanitizers, two properties
// are checked: an error names a position inside the text, and an accepted
// document written in compact form reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_checks.h"
#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace teska::json;
    using teska::fuzzing::check;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = parse_document(text);
    if (auto* error = std::get_if<ReadError>(&result)) {
        teska::fuzzing::check_error_position(text, *error);
        return 0;
    }
    const Value& value = std::get<Value>(result);
    std::string compact = to_compact_text(value);
    auto again = parse_document(compact);
    check(std::holds_alternative<Value>(again), "compact text of a document is refused");
    check(std::get<Value>(again) == value, "compact text reads back as another value");
    return 0;
}
