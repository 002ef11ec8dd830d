#include "render/chunked_render.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/process.h"
#include "render/chunked_command.h"
#include "render/encoder_runs.h"
#include "render/frame_check.h"
#include "render/messages.h"
#include "render/sound_feed.h"

namespace teska::render {

namespace {

// Writes one of the chunked path's own files (a list, a graph) into the
// private directory.
std::optional<Stop> write_own_file(const platform::PrivateDirectory& own, std::string_view name,
                                   std::string_view content) {
    if (auto error = own.write_file(name, content)) {
        return Stop::failed(
            is_limit(*error) ? CODE_RENDER_FAILED : CODE_PUBLISH_FAILED,
            chunk_file_message(own.path() + "/" + std::string(name), os_error_message(*error)));
    }
    return std::nullopt;
}

// Writes the run's graph, where it is read from a file, and hands the run
// the private directory.
std::optional<Stop> ready_run(const platform::PrivateDirectory& own, ChunkEncoder& run,
                              std::string_view graph_name) {
    if (run.graph_file) {
        if (auto stop = write_own_file(own, graph_name, *run.graph_file)) return stop;
    }
    run.command.descriptors = {own.fd()};
    return std::nullopt;
}

// The chunks' videos, in order, and the soundtrack joined into the
// temporary file, both copied. Its reports keep the progress events coming,
// frames_done where the encoders left it.
std::optional<Stop> join_chunks(const RenderJob& job, const std::vector<Chunk>& chunks,
                                JoinParts join) {
    if (auto stop = write_own_file(job.own, VIDEO_LIST, join.video_list)) return stop;
    join.command.descriptors = {job.own.fd(), job.temp.fd()};
    std::vector<EncoderJob> jobs;
    jobs.push_back(EncoderJob{std::move(join.command), std::nullopt});
    const std::optional<std::uint64_t> expected = job.manifest.expected_frames;
    const EncoderRunSetup setup{1, platform::InputMode::Empty, ProgressCount::Held, expected};
    const std::uint64_t encoded = chunks.back().start_frame + chunks.back().frames;
    RunExtras extras;
    extras.frames_before = expected ? std::min(encoded, *expected) : encoded;
    std::optional<Stop> stop =
        run_encoders(std::move(jobs), setup, {}, job.events, job.log, std::move(extras));
    // The parts are done with, whatever the join's end; the directory stays
    // for the publication.
    job.own.clear();
    return stop;
}

}  // namespace

std::optional<Stop> encode_in_chunks(const RenderJob& job, const std::vector<ClipPlan>& plans,
                                     const RenderBudget& budget, CheckedParts& checked) {
    ChunkedCommands built =
        build_chunked_commands(job.encoder, job.profile, plans, budget, job.manifest.subtitles);
    const std::vector<Chunk>& chunks = built.chunks;
    // Every chunk's encoder, the frames of its video counted as soon as it
    // ends, and the run of its sound. Each of their tools is handed the
    // private directory, where the parts are.
    //
    // The whole soundtrack is encoded once, beside the chunks (AAC encoded
    // per chunk drifts at every join), from each chunk's sound made apart:
    // the sound alone takes a fraction of the pictures' time, so it is done
    // long before the last chunk is.
    std::vector<EncoderJob> jobs;
    std::vector<platform::Command> parts;
    std::vector<std::string> sounds;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const ChunkFiles& files = built.files[k];
        if (auto stop = ready_run(job.own, built.encoders[k], files.graph)) return stop;
        if (auto stop = ready_run(job.own, built.sounds[k], files.sound_graph)) return stop;
        // A count that starts while chunks still wait for an encoder runs
        // beside a full machine's encoders: one thread does its work with
        // the least CPU (1.64 s against 1.90 s with every core, for a
        // 1920x1080 part). The last chunks' counts run alone, after every
        // encoder has ended: they decode with every core. The same read
        // lists the part's packets, which the joined file must hold as they
        // are.
        const CountThreads threads =
            k + budget.jobs < chunks.size() ? CountThreads::One : CountThreads::AllCores;
        platform::Command count =
            part_check_command(in_private_directory(files.video), chunks[k].frames, threads);
        count.descriptors = {job.own.fd()};
        jobs.push_back(EncoderJob{std::move(built.encoders[k].command), std::move(count)});
        parts.push_back(std::move(built.sounds[k].command));
        sounds.push_back(files.audio);
    }

    const std::optional<std::uint64_t> expected = job.manifest.expected_frames;
    const EncoderRunSetup setup{budget.jobs, platform::InputMode::Empty,
                                ProgressCount::SumOfHighest, expected};
    checked.timeline_frames = chunks.back().start_frame + chunks.back().frames;
    checked.listings.assign(chunks.size(), std::nullopt);
    const CountCheck check = [&chunks, &checked, expected](std::size_t k, const FrameCount& count) {
        checked.listings[k] = count.listing;
        return check_chunk_frames(chunks, k, count, expected);
    };
    SoundFeed feed(job.own, std::move(sounds));
    built.soundtrack.descriptors = {job.own.fd()};
    RunExtras extras;
    extras.sound.emplace(SoundJob{std::move(built.soundtrack), std::move(parts), feed});
    if (auto stop =
            run_encoders(std::move(jobs), setup, check, job.events, job.log, std::move(extras))) {
        return stop;
    }
    return join_chunks(job, chunks, std::move(built.join));
}

}  // namespace teska::render
