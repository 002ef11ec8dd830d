#include "events/event_stream.h"

#include "events/write_json_line.h"

namespace teska::events {

bool EventStream::emit(std::string_view type, json::Value payload) {
    if (host_gone_) return false;
    ++seq_;
    json::Object event;
    event.insert("seq", json::Value(seq_));
    event.insert("render_id", json::Value(render_id_));
    event.insert("attempt", json::Value(attempt_));
    event.insert("type", json::Value(type));
    if (payload.is_object()) {
        for (const auto& [key, value] : payload.as_object()) event.insert(key, value);
    }
    if (!write_json_line(json::Value(std::move(event)))) host_gone_ = true;
    return !host_gone_;
}

}  // namespace teska::events
