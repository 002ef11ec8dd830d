#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_pool.h"
#include "platform/fd.h"
#include "platform/private_directory.h"
#include "render/stop.h"

namespace teska::render {

// The chunks' raw sound parts, handed to the soundtrack's encoder in
// timeline order: each part as soon as its chunk's encoder has ended well
// and every part before it has been handed over, read a piece at a time
// (never a whole part in memory) and removed once it has been read.
class SoundFeed {
  public:
    // `parts`: the names of the parts in `own`, in timeline order.
    SoundFeed(const platform::PrivateDirectory& own, std::vector<std::string> parts);

    // Part `index` is complete.
    void part_ready(std::size_t index);

    // For the encoder's input (PoolJob::feed): the next piece, nothing while
    // the next part is not complete, the end after the last part.
    platform::Feed next(std::string& bytes);

    // Every part was handed over whole.
    bool complete() const { return next_part_ == parts_.size(); }

    // Why a part could not be read; the input was ended early then, so the
    // soundtrack must not be used.
    const std::optional<Stop>& failure() const { return failure_; }

  private:
    platform::Feed fail(int error);

    const platform::PrivateDirectory& own_;
    std::vector<std::string> parts_;
    std::vector<bool> ready_;
    std::size_t next_part_ = 0;
    platform::UniqueFd reading_;
    std::optional<Stop> failure_;
};

}  // namespace teska::render
