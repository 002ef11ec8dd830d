#include "render/chunked_render.h"

#include <string>
#include <utility>

#include "platform/cancellation.h"
#include "render/argument_fit.h"
#include "render/chunked_command.h"
#include "render/encoder_runs.h"
#include "render/frame_check.h"
#include "render/part_files.h"

namespace teska::render {

namespace {

// Every chunk's encoder, the frames of its video counted as soon as it ends,
// with the part files it writes taken beforehand.
std::optional<Stop> chunk_jobs(const RenderJob& job, const std::vector<ClipPlan>& plans,
                               const std::vector<Chunk>& chunks, const RenderBudget& budget,
                               PartFiles& parts, std::vector<EncoderJob>& jobs,
                               std::vector<ChunkFiles>& files) {
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        ChunkFiles own = chunk_files(job.temp.path(), k);
        FilterGraph graph = chunk_graph(job.profile, plans, chunks[k], job.manifest.subtitles);
        platform::Command command =
            build_chunk_command(job.encoder, job.profile, plans, chunks[k], graph,
                                GraphPlacement::Argument, own, budget.encoder_threads);
        if (!command_fits(command)) {
            if (auto stop = parts.create(own.graph, graph.graph)) return stop;
            command = build_chunk_command(job.encoder, job.profile, plans, chunks[k], graph,
                                          GraphPlacement::File, own, budget.encoder_threads);
        }
        for (const std::string& path : {own.video, own.audio}) {
            if (auto stop = parts.create(path)) return stop;
        }
        jobs.push_back(EncoderJob{std::move(command), own.video});
        files.push_back(std::move(own));
    }
    return std::nullopt;
}

// The chunks' videos and sounds, in order, joined into the temporary file.
std::optional<Stop> join_chunks(const RenderJob& job, const std::vector<Chunk>& chunks,
                                const std::vector<ChunkFiles>& files, PartFiles& parts) {
    std::vector<std::string> videos;
    std::vector<std::string> audios;
    for (const ChunkFiles& own : files) {
        videos.push_back(own.video);
        audios.push_back(own.audio);
    }
    const std::string& temp_path = job.temp.path();
    std::string video_list = video_list_path(temp_path);
    std::string audio_list = audio_list_path(temp_path);
    if (auto stop = parts.create(video_list,
                                 concat_list(videos, chunks, job.profile, ListDurations::Given))) {
        return stop;
    }
    if (auto stop = parts.create(
            audio_list, concat_list(audios, chunks, job.profile, ListDurations::Omitted))) {
        return stop;
    }
    std::vector<EncoderJob> join;
    join.push_back(
        EncoderJob{build_join_command(job.encoder, video_list, audio_list, temp_path), {}});
    const EncoderRunSetup setup{1, platform::InputMode::Empty, ProgressCount::None,
                                job.manifest.expected_frames};
    return run_encoders(std::move(join), setup, {}, job.events, job.log);
}

std::optional<Stop> encode_and_join(const RenderJob& job, const std::vector<ClipPlan>& plans,
                                    const RenderBudget& budget, PartFiles& parts) {
    std::vector<Chunk> chunks = split_into_chunks(job.profile, plans, budget.chunk_clips);
    std::vector<EncoderJob> jobs;
    std::vector<ChunkFiles> files;
    if (auto stop = chunk_jobs(job, plans, chunks, budget, parts, jobs, files)) return stop;

    const std::optional<std::uint64_t> expected = job.manifest.expected_frames;
    const EncoderRunSetup setup{budget.jobs, platform::InputMode::Empty,
                                ProgressCount::SumOfHighest, expected};
    const CountCheck check = [&chunks, expected](std::size_t k, const FrameCount& count) {
        return check_chunk_frames(chunks, k, count, expected);
    };
    if (auto stop = run_encoders(std::move(jobs), setup, check, job.events, job.log)) return stop;
    return join_chunks(job, chunks, files, parts);
}

}  // namespace

std::optional<Stop> encode_in_chunks(const RenderJob& job, const std::vector<ClipPlan>& plans,
                                     const RenderBudget& budget) {
    PartFiles parts;
    std::optional<Stop> stop = encode_and_join(job, plans, budget, parts);
    if (stop && stop->keeps_temp_file) parts.keep_all();
    return stop;
}

}  // namespace teska::render
