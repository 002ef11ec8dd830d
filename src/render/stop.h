#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace teska::render {

// Why a render stage ended the render. The stages return it; run_render
// alone turns it into the one terminal event.
struct Stop {
    enum class Kind {
        Failed,     // an "error" event with `code` and `message`
        Cancelled,  // a cancel signal arrived: the "error" event names it
        HostGone,   // standard output cannot be written: nothing more is said
    };

    Kind kind = Kind::Failed;
    std::string_view code;
    std::string message;
    std::optional<std::string_view> clip_id;  // MISSING_SOURCE
    std::optional<std::uint64_t> frames;      // QC_FRAME_MISMATCH
    // The temporary file is left for the host: a complete file that could
    // not be published, or one that an encoder not known to be gone may
    // still write. Every other stop removes it.
    bool keeps_temp_file = false;

    static Stop failed(std::string_view code, std::string message) {
        return Stop{Kind::Failed, code, std::move(message), std::nullopt, std::nullopt, false};
    }
    static Stop failed_keeping_temp_file(std::string_view code, std::string message) {
        return Stop{Kind::Failed, code, std::move(message), std::nullopt, std::nullopt, true};
    }
    static Stop cancelled() {
        return Stop{Kind::Cancelled, {}, {}, std::nullopt, std::nullopt, false};
    }
    static Stop host_gone() {
        return Stop{Kind::HostGone, {}, {}, std::nullopt, std::nullopt, false};
    }
};

}  // namespace teska::render
