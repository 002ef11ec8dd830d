#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace teska::events {

// The per-run event writer. Every event carries the envelope "seq",
// "render_id", "attempt" and "type"; a payload member of the same name wins.
class EventStream {
  public:
    EventStream(std::string render_id, std::uint64_t attempt)
        : render_id_(std::move(render_id)), attempt_(attempt) {}

    // Writes one event. A payload that is not an object is dropped and the
    // line carries the envelope alone. From a failed write on, the host is
    // taken to be gone and nothing more is written.
    //
    // The result (false when the line could not be written) is this worker's
    // addition to the protocol's emit, for a caller that must stop at once,
    // such as the progress relay. Other callers ignore it and ask host_gone()
    // where it matters.
    bool emit(std::string_view type, json::Value payload);

    bool host_gone() const { return host_gone_; }
    std::uint64_t seq() const { return seq_; }
    const std::string& render_id() const { return render_id_; }
    std::uint64_t attempt() const { return attempt_; }

  private:
    std::string render_id_;
    std::uint64_t seq_ = 0;
    std::uint64_t attempt_;
    bool host_gone_ = false;
};

}  // namespace teska::events
