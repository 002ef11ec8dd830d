// Any bytes into the manifest reader. Besides the sanitizers: an error names
// a position inside the text, every string of a manifest views memory the
// manifest owns, and where the generic reader also accepts the text, the two
// agree on the fields both can see.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_checks.h"
#include "json/reader.h"
#include "manifest/parse_manifest.h"

namespace {

using teska::fuzzing::check;
using teska::json::Value;
using teska::manifest::Manifest;

bool owned_by(const Manifest& m, std::string_view s) {
    auto inside = [&](std::string_view owner) {
        std::less_equal<const char*> le;
        return le(owner.data(), s.data()) && le(s.data() + s.size(), owner.data() + owner.size());
    };
    if (s.empty() || inside(m.storage->text)) return true;
    for (const std::string& d : m.storage->decoded) {
        if (inside(d)) return true;
    }
    return false;
}

void check_owned(const Manifest& m) {
    check(owned_by(m, m.render_id), "render_id views foreign memory");
    if (m.output) check(owned_by(m, *m.output), "output views foreign memory");
    if (m.subtitles) check(owned_by(m, *m.subtitles), "subtitles views foreign memory");
    for (const auto& clip : m.clips) {
        check(owned_by(m, clip.clip_id), "clip_id views foreign memory");
        if (clip.shot_id) check(owned_by(m, *clip.shot_id), "shot_id views foreign memory");
        if (clip.source) check(owned_by(m, *clip.source), "source views foreign memory");
    }
}

// The generic reader's view of the same document: protocol and render_id
// are always present; a clip list, when given, has as many entries.
void check_agrees(const Manifest& m, const Value& document) {
    const Value* protocol = nullptr;
    const Value* render_id = nullptr;
    const Value* clips = nullptr;
    if (document.is_object()) {
        protocol = document.find("protocol");
        render_id = document.find("render_id");
        clips = document.find("clips");
    } else if (document.is_array()) {
        const auto& elements = document.as_array();
        protocol = elements.size() > 0 ? &elements[0] : nullptr;
        render_id = elements.size() > 1 ? &elements[1] : nullptr;
        clips = elements.size() > 5 ? &elements[5] : nullptr;
    }
    check(protocol != nullptr && protocol->is_unsigned() && protocol->as_unsigned() == m.protocol,
          "protocol differs from the generic reading");
    check(render_id != nullptr && render_id->is_string() && render_id->as_string() == m.render_id,
          "render_id differs from the generic reading");
    if (clips != nullptr) {
        check(clips->is_array() && clips->as_array().size() == m.clips.size(),
              "clip count differs from the generic reading");
    } else {
        check(m.clips.empty(), "clips appeared from nowhere");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto result = teska::manifest::parse_manifest(text);
    if (auto* error = std::get_if<teska::manifest::ManifestError>(&result)) {
        teska::fuzzing::check_error_position(text, *error);
        return 0;
    }
    const Manifest& manifest = std::get<Manifest>(result);
    check_owned(manifest);
    auto document = teska::json::parse_document(text);
    if (const Value* value = std::get_if<Value>(&document)) check_agrees(manifest, *value);
    return 0;
}
