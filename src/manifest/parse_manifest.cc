/*
 * Turns manifest text into a Manifest in a single pass, with no document tree built in between.
 * parse_manifest moves the text into the manifest's storage and runs a ManifestReader over it; the
 * reader picks the object or positional form of each record and hands a field index to a switch
 * that calls the typed reader for that field. The top-level record and each clip go through the
 * same two form readers, which differ only in how they arrive at the index. Readers return false
 * on failure and the error waits in the scanner, so a caller must stop at the first false and
 * leave the scanner alone until parse_manifest collects the error.
 */
#include "manifest/parse_manifest.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "json/reader_found_value.h"
#include "json/reader_scanner.h"

namespace teska::manifest {

namespace {

using json::Scanner;
using json::Syntax;

// Field names in declaration order: the positional form maps array elements
// to fields by this order, and required fields come first.
constexpr std::array<std::string_view, 10> MANIFEST_FIELDS = {
    "protocol", "render_id",       "attempt", "revision", "profile",
    "clips",    "expected_frames", "output",  "preview",  "subtitles",
};
// The enumerators must stay in the order of MANIFEST_FIELDS: an index found by name or by array
// position is cast straight to this type. "clips" is at index 5 there, and CLIPS is 5 here.
enum ManifestField : std::size_t {
    PROTOCOL,
    RENDER_ID,
    ATTEMPT,
    REVISION,
    PROFILE,
    CLIPS,
    EXPECTED_FRAMES,
    OUTPUT,
    PREVIEW,
    SUBTITLES,
};
// The first two names, protocol and render_id, must be present in either form. A new required
// field has to go in front of the optional ones, because only a leading count is kept.
constexpr std::size_t MANIFEST_REQUIRED = 2;

constexpr std::array<std::string_view, 5> CLIP_FIELDS = {
    "clip_id", "shot_id", "source", "source_frames", "duration_frames",
};
// Paired by position with CLIP_FIELDS, as ManifestField is with its names.
enum ClipField : std::size_t { CLIP_ID, SHOT_ID, SOURCE, SOURCE_FRAMES, DURATION_FRAMES };
constexpr std::size_t CLIP_REQUIRED = 1;

// The element counts in these texts are plain words, not computed from the name arrays, so adding
// a field means changing them by hand.
struct RecordShape {
    std::string_view expected;     // what an invalid-type message says was expected
    std::string_view with_length;  // what an invalid-length message says was expected
};
constexpr RecordShape MANIFEST_SHAPE = {"struct Manifest", "struct Manifest with 10 elements"};
constexpr RecordShape CLIP_SHAPE = {"struct Clip", "struct Clip with 5 elements"};
// Serves both messages for a frame pair: a value that is not an array and an array that is too
// short.
constexpr std::string_view PAIR_SHAPE = "an array of length 2";

// Exact, case-sensitive match. The -1 for an unknown name must be tested before the result is used
// as a shift count or an index.
template <std::size_t N>
int field_index(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
}

std::string quoted_in_backticks(std::string_view prefix, std::string_view name) {
    std::string out(prefix);
    out.push_back('`');
    out.append(name);
    out.push_back('`');
    return out;
}

// Reads the manifest records straight from the token stream: nothing but the
// records and the profile value is built, strings without escapes stay views
// of the text, and members with unknown names are stepped over.
class ManifestReader {
  public:
    // `text` has to be the string held by `storage`: strings without escapes go into the manifest
    // as views of it, and these must live as long as the manifest does.
    ManifestReader(std::string_view text, ManifestStorage& storage)
        : scanner_(text), storage_(storage) {}

    bool read_document(Manifest& manifest) {
        auto read_field = [&](std::size_t field) { return read_manifest_field(manifest, field); };
        if (!read_record(MANIFEST_FIELDS, MANIFEST_REQUIRED, MANIFEST_SHAPE, read_field)) {
            return false;
        }
        // One record is the whole document; anything after it except the end of the text is
        // refused.
        if (scanner_.peek() != -1) return scanner_.fail_here(Syntax::TRAILING_CHARACTERS);
        return true;
    }

    ManifestError error() const { return scanner_.error(); }

  private:
    bool fail_data(std::size_t offset, const std::string& reason) {
        return scanner_.fail_at(offset, reason);
    }

    // A value of the wrong kind: read it whole first (its own syntax errors
    // win), then place the error on its last byte; a bracket is not entered
    // and the error goes just before it.
    bool fail_invalid_type(std::string_view expected) {
        int c = scanner_.peek();
        json::Value found;
        if (c == '[') {
            found = json::Array{};
        } else if (c == '{') {
            found = json::Object{};
        } else if (!scanner_.read_value(found, open_levels_)) {
            // The scanner already holds the value's own syntax error, which a type error must not
            // replace.
            return false;
        }
        return fail_found(found, "invalid type: ", expected);
    }

    // Builds for example "invalid value: ..., expected u64" and places it at the scanner's current
    // offset, so how far the caller has read decides where the error points.
    bool fail_found(const json::Value& found, std::string_view what, std::string_view expected) {
        std::string reason(what);
        reason.append(json::found_value(found)).append(", expected ").append(expected);
        return fail_data(scanner_.offset(), reason);
    }

    // The level is counted only once the scanner has accepted the bracket. A failure further in
    // leaves the count raised, which does no harm because reading ends there.
    bool enter() {
        if (!scanner_.enter(open_levels_)) return false;
        ++open_levels_;
        return true;
    }

    // Call only when the closing bracket is the next byte: it is stepped over unchecked.
    void leave() {
        scanner_.bump();
        --open_levels_;
    }

    // The first byte alone chooses the form. Both forms call the same `read_field`, so a clip may
    // be positional inside a manifest written as an object, and the other way round.
    template <std::size_t N, typename ReadField>
    bool read_record(const std::array<std::string_view, N>& names, std::size_t required,
                     const RecordShape& shape, ReadField& read_field) {
        int c = scanner_.peek();
        if (c == '{') return read_object_form(names, required, read_field);
        if (c == '[') return read_positional_form(N, required, shape.with_length, read_field);
        return fail_invalid_type(shape.expected);
    }

    template <std::size_t N, typename ReadField>
    bool read_object_form(const std::array<std::string_view, N>& names, std::size_t required,
                          ReadField& read_field) {
        static_assert(N <= 32, "fields seen are kept in one 32-bit mask");
        if (!enter()) return false;
        // Bit i stands for names[i]: after "protocol" and "render_id" the mask is 0b11, and
        // "clips" adds bit 5.
        std::uint32_t seen = 0;
        int c = scanner_.peek();
        if (c == -1) return scanner_.fail_here(Syntax::EOF_OBJECT);
        // An empty object starts at CLOSE and skips the loop, yet still meets the check for
        // required fields below. The `continue` for an unknown name also passes through
        // after_element, so the comma or brace is checked there too.
        for (auto after = c == '}' ? Scanner::After::CLOSE : Scanner::After::MORE;
             after != Scanner::After::CLOSE; after = scanner_.after_element('}')) {
            if (after == Scanner::After::FAILED) return false;
            json::StringToken name;
            if (!scanner_.read_member_name(&name)) return false;
            int field = field_index(names, name.text);
            if (field < 0) {
                // An unknown name leaves no bit in the mask, so it may be repeated without an
                // error.
                if (!scanner_.read_colon() || !scanner_.skip_value()) return false;
                continue;
            }
            std::uint32_t bit = std::uint32_t{1} << field;
            // Tested before the colon and value are read, so a repeated name is reported ahead of
            // anything wrong in its value.
            if ((seen & bit) != 0) return fail_duplicate(names[static_cast<std::size_t>(field)]);
            seen |= bit;
            if (!scanner_.read_colon() || !read_field(static_cast<std::size_t>(field))) {
                return false;
            }
        }
        // Closing first puts a missing-field error after the brace. With {"attempt": 2} the mask
        // is 0b100, bit 0 is clear, and the message names `protocol`, the first one missing in
        // declaration order.
        leave();
        for (std::size_t i = 0; i < required; ++i) {
            if ((seen & (std::uint32_t{1} << i)) == 0) {
                return fail_data(scanner_.offset(),
                                 quoted_in_backticks("missing field ", names[i]));
            }
        }
        return true;
    }

    // Placed after the repeated name and the white space that follows it, or
    // on the closing brace when that comes next.
    bool fail_duplicate(std::string_view name) {
        if (scanner_.peek() == '}') scanner_.bump();
        return fail_data(scanner_.offset(), quoted_in_backticks("duplicate field ", name));
    }

    // Elements map to fields in order; an array that ends early leaves the
    // remaining fields at their defaults once the required ones are there.
    template <typename ReadField>
    bool read_positional_form(std::size_t field_count, std::size_t required,
                              std::string_view with_length, ReadField& read_field) {
        if (!enter()) return false;
        for (std::size_t i = 0; i < field_count; ++i) {
            int c = scanner_.peek();
            if (c == ']') {
                leave();
                // Here i is the number of elements read. A manifest of [1] gives "invalid length
                // 1, expected struct Manifest with 10 elements"; one with just a protocol and a
                // render id passes, and attempt stays 1.
                if (i < required) {
                    std::string reason = "invalid length " + std::to_string(i) + ", expected ";
                    reason.append(with_length);
                    return fail_data(scanner_.offset(), reason);
                }
                return true;
            }
            if (c == -1) return scanner_.fail_here(Syntax::EOF_LIST);
            // Each element but the first needs a comma before it. A bracket right after that comma
            // is caught here, or the field reader would report it as a bad value.
            if (i > 0) {
                if (c != ',') return scanner_.fail_here(Syntax::EXPECTED_LIST_COMMA_OR_END);
                scanner_.bump();
                c = scanner_.peek();
                if (c == ']') return scanner_.fail_here(Syntax::TRAILING_COMMA);
            }
            if (!read_field(i)) return false;
        }
        // Every field is filled, so only the closing bracket may follow. For a frame pair, [1,2,]
        // is a trailing comma and [1,2,3] is trailing characters.
        int c = scanner_.peek();
        if (c == ']') {
            leave();
            return true;
        }
        if (c == ',') {
            scanner_.bump();
            return scanner_.fail_here(scanner_.peek() == ']' ? Syntax::TRAILING_COMMA
                                                             : Syntax::TRAILING_CHARACTERS);
        }
        return scanner_.fail_here(c == -1 ? Syntax::EOF_LIST : Syntax::TRAILING_CHARACTERS);
    }

    bool read_manifest_field(Manifest& m, std::size_t field) {
        switch (static_cast<ManifestField>(field)) {
            case PROTOCOL:
                return read_u64(m.protocol);
            case RENDER_ID:
                return read_string(m.render_id);
            case ATTEMPT:
                return read_u64(m.attempt);
            case REVISION:
                return read_optional_u64(m.revision);
            case PROFILE:
                // The profile is kept as a plain JSON value of whatever kind. Passing the open
                // levels tells the scanner how deep the value already sits in the document.
                return read_optional(m.profile, [this](json::Value& v) {
                    return scanner_.read_value(v, open_levels_);
                });
            case CLIPS:
                return read_clips(m.clips);
            case EXPECTED_FRAMES:
                return read_optional_u64(m.expected_frames);
            case OUTPUT:
                return read_optional_string(m.output);
            case PREVIEW:
                return read_bool(m.preview);
            case SUBTITLES:
                return read_optional_string(m.subtitles);
        }
        // No index from the two forms gets here: they stay below the number of names, and the
        // switch has a case for each.
        return false;
    }

    bool read_clip_field(Clip& clip, std::size_t field) {
        switch (static_cast<ClipField>(field)) {
            case CLIP_ID:
                return read_string(clip.clip_id);
            case SHOT_ID:
                return read_optional_string(clip.shot_id);
            case SOURCE:
                return read_optional_string(clip.source);
            case SOURCE_FRAMES:
                return read_optional(clip.source_frames, [this](std::array<std::uint64_t, 2>& v) {
                    return read_frame_pair(v);
                });
            case DURATION_FRAMES:
                return read_optional_u64(clip.duration_frames);
        }
        return false;
    }

    // Null is refused, unlike for the optional fields, while an empty list is accepted here and
    // left for admission to refuse.
    bool read_clips(std::deque<Clip>& clips) {
        if (scanner_.peek() != '[') return fail_invalid_type("a sequence");
        if (!enter()) return false;
        int c = scanner_.peek();
        if (c == -1) return scanner_.fail_here(Syntax::EOF_LIST);
        for (auto after = c == ']' ? Scanner::After::CLOSE : Scanner::After::MORE;
             after != Scanner::After::CLOSE; after = scanner_.after_element(']')) {
            if (after == Scanner::After::FAILED) return false;
            // The clip is filled in place, inside the deque. If it fails halfway the entry stays
            // behind, but parse_manifest then drops the whole manifest.
            Clip& clip = clips.emplace_back();
            auto read_field = [&](std::size_t field) { return read_clip_field(clip, field); };
            if (!read_record(CLIP_FIELDS, CLIP_REQUIRED, CLIP_SHAPE, read_field)) return false;
        }
        leave();
        return true;
    }

    bool read_frame_pair(std::array<std::uint64_t, 2>& pair) {
        if (scanner_.peek() != '[') return fail_invalid_type(PAIR_SHAPE);
        auto read_element = [&](std::size_t i) { return read_u64(pair[i]); };
        // With both the field count and the required count at 2, exactly two numbers pass; [5]
        // gives "invalid length 1, expected an array of length 2".
        return read_positional_form(2, 2, PAIR_SHAPE, read_element);
    }

    bool read_u64(std::uint64_t& out) {
        int c = scanner_.peek();
        // Looks at the first byte so that read_number is called only where a number begins;
        // strings, words and brackets become type errors instead.
        if (c != '-' && (c < '0' || c > '9')) return fail_invalid_type("u64");
        json::Number number;
        if (!scanner_.read_number(number)) return false;
        if (number.kind == json::Number::Kind::UNSIGNED) {
            out = number.unsigned_value;
            return true;
        }
        // A negative integer is the one value of the right type but not the range.
        bool negative = number.kind == json::Number::Kind::NEGATIVE;
        // So -3 is an invalid value, while a number with a fraction, such as 1.5, is an invalid
        // type.
        return fail_found(json::to_value(number),
                          negative ? "invalid value: " : "invalid type: ", "u64");
    }

    bool read_string(std::string_view& out) {
        if (scanner_.peek() != '"') return fail_invalid_type("a string");
        json::StringToken token;
        if (!scanner_.read_string(token)) return false;
        // A decoded string is not found in the manifest text as such, so it is copied into
        // storage; without escapes the view into the text is enough.
        out = token.decoded ? storage_.keep(std::string(token.text)) : token.text;
        return true;
    }

    bool read_bool(bool& out) {
        int c = scanner_.peek();
        // Null is a type error here, so "preview": null is refused although leaving the member out
        // is fine.
        if (c != 't' && c != 'f') return fail_invalid_type("a boolean");
        json::Literal literal;
        if (!scanner_.read_literal(literal)) return false;
        out = literal == json::Literal::TRUE_WORD;
        return true;
    }

    // Null (or an absent member) is none; any other value is read by
    // `read_inner`. A word starting with 'n' can only be null or an error.
    template <typename T, typename ReadInner>
    bool read_optional(std::optional<T>& out, ReadInner read_inner) {
        // On null `out` is not touched; it is still empty from construction, since no field is
        // read twice.
        if (scanner_.peek() == 'n') {
            json::Literal literal;
            return scanner_.read_literal(literal);
        }
        // Read into a local first, so `out` gets a value only when the inner read succeeded.
        T value{};
        if (!read_inner(value)) return false;
        out = std::move(value);
        return true;
    }

    bool read_optional_u64(std::optional<std::uint64_t>& out) {
        return read_optional(out, [this](std::uint64_t& v) { return read_u64(v); });
    }

    bool read_optional_string(std::optional<std::string_view>& out) {
        return read_optional(out, [this](std::string_view& v) { return read_string(v); });
    }

    Scanner scanner_;
    ManifestStorage& storage_;
    // Brackets entered and not yet left, counted from the top of the document.
    std::size_t open_levels_ = 0;
};

}  // namespace

// The text must be in its final place before the reader is built, as the views point into it.
// Returning the manifest moves only the pointer to its storage, not the string itself, so even the
// views of a very short text stay valid.
std::variant<Manifest, ManifestError> parse_manifest(std::string text) {
    Manifest manifest;
    manifest.storage->text = std::move(text);
    ManifestReader reader(manifest.storage->text, *manifest.storage);
    if (!reader.read_document(manifest)) return reader.error();
    return manifest;
}

}  // namespace teska::manifest
