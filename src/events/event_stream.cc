#include "events/event_stream.h"

#include "events/write_json_line.h"

namespace teska::events {

bool EventStream::emit(std::string_view type, json::Value payload) {
    if (host_gone_) return false;
    // The number is taken only once the line has gone out, so that a line
    // that could not even be built (no memory left) leaves no gap.
    const std::uint64_t seq = seq_ + 1;
    // The payload's own members stay (they win over the envelope's); the
    // envelope fills in the rest. A payload that is not an object is dropped.
    json::Object event = payload.is_object() ? std::move(payload.as_object()) : json::Object{};
    auto envelope = [&event](const char* key, json::Value value) {
        if (event.find(key) == nullptr) event.insert(key, std::move(value));
    };
    envelope("seq", seq);
    envelope("render_id", render_id_);
    envelope("attempt", attempt_);
    envelope("type", type);
    bool written = write_json_line(std::move(event));
    seq_ = seq;
    if (!written) host_gone_ = true;
    return !host_gone_;
}

}  // namespace teska::events
