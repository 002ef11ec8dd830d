// The episode scripts of examples/slurm/ without a cluster: submit-episode.sh with a
// stand-in worker and stand-in Slurm commands that log every call, and episode-task.sbatch
// with the environment Slurm gives a task. (scripts/slurm-check.sh runs both on a real
// cluster.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "examples/host_support.h"
#include "support/harness.h"

namespace teska::testing {
namespace {

const std::string SLURM_DIR = SOURCE_DIR + "/examples/slurm";
using Call = std::vector<std::string>;

class SlurmEpisode : public PythonHostTest {
  protected:
    void SetUp() override {
        PythonHostTest::SetUp();
        if (IsSkipped()) return;
        if (!find_on_path("bash")) GTEST_SKIP() << "bash is not on PATH";
        // Each command logs its name and then its arguments, one a line.
        for (const char* name : {"sbatch", "scontrol", "scancel", "squeue"}) {
            // sbatch also logs the chunk size the tasks will see.
            std::string then = std::string(name) == "sbatch"
                                   ? "echo \"TESKA_CHUNK_CLIPS=$TESKA_CHUNK_CLIPS\" >> '" + log() +
                                         "'\n" + sbatch_answer_
                                   : "";
            if (std::string(name) == "squeue") then = squeue_answer_;
            dir_.write_script(std::string("bin/") + name,
                              "{ echo '== " + std::string(name) +
                                  "'; for a; do printf '%s\\n' \"$a\"; done; } >> '" + log() +
                                  "'\n" + then);
        }
    }

    TempDir dir_;  // first: the answers below name files in it
    std::string log() const { return dir_.file("calls.log"); }
    std::string path() const { return dir_.file("bin") + ":" + std::string(std::getenv("PATH")); }

    // The calls in the log, each as its command's name and arguments.
    std::vector<Call> calls() const {
        std::vector<Call> out;
        for (const std::string& line : split_lines(read_file(log()))) {
            if (line.starts_with("== ")) {
                out.push_back({line.substr(3)});
            } else if (!out.empty()) {
                out.back().push_back(line);
            }
        }
        return out;
    }

    // Job ids from 812 up, answered as `sbatch --parsable` does on a federated cluster.
    std::string sbatch_answer_ =
        "n=$(grep -c '^== sbatch' '" + dir_.file("calls.log") + "'); echo \"$((811 + n));farm\"";
    // Tasks 0 to 3 of array 812 are still queued.
    std::string squeue_answer_ = "printf '812_%s\\n' 0 1 2 3";
};

// The worker plans three chunks of 4 clips and 3 CPUs; the array is held until the join
// and the clean-up are submitted and the join's id is where a failing chunk looks for it;
// every job gets the plan's chunk size, whatever the nodes' environment says.
TEST_F(SlurmEpisode, SubmitHoldsTheArraySubmitsTheJoinAndTheCleanUpThenReleases) {
    std::string worker = dir_.write_script(
        "worker", "echo \"$* clips=$TESKA_CHUNK_CLIPS $(cat)\" > '" + dir_.file("worker.log") +
                      "'\necho '{\"type\":\"progress\"}'\n"
                      "echo '{\"chunk_clips\":4,\"chunks\":3,\"cpus_per_chunk\":3,\"type\":"
                      "\"validated\"}'\n");
    std::string manifest = dir_.write("ep.json", "{\"render_id\":\"ep\"}");
    RunResult result =
        run_program("/bin/bash", {.args = {SLURM_DIR + "/submit-episode.sh", "--events", "ev",
                                           "--worker", "worker", "ep.json", "--", "--time=30"},
                                  .env = {{"PATH", path()}, {"TESKA_CHUNK_CLIPS", std::nullopt}},
                                  .cwd = dir_.path()});
    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(result.out, "813\n") << result.describe();
    EXPECT_EQ(read_file(dir_.file("worker.log")), "--chunk plan clips= {\"render_id\":\"ep\"}\n");
    std::string ev = dir_.file("ev");
    std::string task = SLURM_DIR + "/episode-task.sbatch";
    EXPECT_EQ(calls(), (std::vector<Call>{
                           {"sbatch", "--parsable", "--export=ALL", "--hold", "--array=0-2",
                            "--cpus-per-task=3", "--job-name=teska-chunk",
                            "--output=" + ev + "/task_%A_%a.log", "--time=30", task, "chunk",
                            manifest, ev, "TESKA_CHUNK_CLIPS=4"},
                           {"sbatch", "--parsable", "--export=ALL", "--dependency=afterok:812",
                            "--kill-on-invalid-dep=yes", "--exclusive", "--job-name=teska-join",
                            "--output=" + ev + "/task_%j.log", "--time=30", task, "join", manifest,
                            ev, "TESKA_CHUNK_CLIPS=4"},
                           {"sbatch", "--parsable", "--export=ALL", "--dependency=afternotok:813",
                            "--kill-on-invalid-dep=yes", "--cpus-per-task=1",
                            "--job-name=teska-clean", "--output=" + ev + "/task_%j.log",
                            "--time=30", task, "clean", manifest, ev, "812", "TESKA_CHUNK_CLIPS=4"},
                           {"scontrol", "release", "812"},
                       }));
    EXPECT_EQ(read_file(ev + "/episode_812.join"), "813\n");
    EXPECT_EQ(list_dir(ev), std::vector<std::string>{"episode_812.join"});
}

TEST_F(SlurmEpisode, SubmitRefusesWhatItCannotPlan) {
    std::string refusing = dir_.write_script(
        "refusing",
        "cat > /dev/null\necho '{\"code\":\"BAD_MANIFEST\",\"type\":\"error\"}'\nexit 2\n");
    dir_.write("a.json", "{}");
    dir_.write("b.json", "{}");
    const std::string usage =
        "usage: submit-episode.sh [--events DIR] [--worker PATH] [--chunk-clips N] MANIFEST [-- "
        "SBATCH_OPTION...]";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, "submit-episode.sh: no manifest given; " + usage + "\n"},
        {{"a.json", "b.json"}, "submit-episode.sh: one manifest only; " + usage + "\n"},
        {{"nowhere.json"}, "submit-episode.sh: no such manifest: nowhere.json\n"},
        {{"a.json\n"}, "submit-episode.sh: a manifest path with a line feed is not taken\n"},
        {{"--chunk-clips", "0", "a.json"},
         "submit-episode.sh: --chunk-clips needs a number from 1 up\n"},
        {{"--time=30", "a.json"},
         "submit-episode.sh: unknown option --time=30 (sbatch options go after --)\n"},
        {{"--worker", refusing, "a.json"},
         "submit-episode.sh: the worker did not plan " + dir_.file("a.json") +
             ": {\"code\":\"BAD_MANIFEST\",\"type\":\"error\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = {SLURM_DIR + "/submit-episode.sh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result =
            run_program("/bin/bash", {.args = args, .env = {{"PATH", path()}}, .cwd = dir_.path()});
        EXPECT_EQ(result.code, 2) << result.describe();
        EXPECT_EQ(result.out, "") << result.describe();
        EXPECT_EQ(result.err, c.err) << result.describe();
        EXPECT_EQ(calls(), std::vector<Call>{}) << "Slurm was asked something";
    }
}

// A chunk that fails on its own lets the join run at once, to name it, and stops the
// other chunks; one that was signalled (cancelled, timed out, requeued) changes nothing.
TEST_F(SlurmEpisode, ChunkTaskThatFailsLetsTheJoinRunAndStopsTheOthers) {
    dir_.write("ev/episode_812.join", "813\n");
    struct Case {
        const char* name;
        std::string host;
        std::vector<Call> expected;
    };
    const std::vector<Case> cases = {
        {"failed",
         "import sys\nsys.exit(3)\n",
         {{"scontrol", "update", "JobId=813", "Dependency=afterany:812"},
          {"squeue", "-h", "-r", "-j", "812", "-o", "%i"},
          {"scancel", "812_0"},
          {"scancel", "812_1"},
          {"scancel", "812_3"}}},
        {"signalled",
         "import os, signal, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
         "os.kill(os.getppid(), signal.SIGTERM)\ntime.sleep(0.5)\nsys.exit(3)\n",
         {}},
        {"done", "import sys\nsys.exit(0)\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)std::remove(log().c_str());
        std::string host = dir_.write("host.py", c.host);
        RunResult result = run_program(
            "/bin/bash",
            {.args = {SLURM_DIR + "/episode-task.sbatch", "chunk", "/m/ep.json", dir_.file("ev")},
             .env = {{"PATH", path()},
                     {"TESKA_HOST", host},
                     {"SLURM_ARRAY_JOB_ID", "812"},
                     {"SLURM_ARRAY_TASK_ID", "2"}}});
        EXPECT_EQ(result.code, std::string(c.name) == "done" ? 0 : 3) << result.describe();
        EXPECT_EQ(calls(), c.expected) << result.describe();
    }
}

// A queue that cannot be asked (slurmctld away) does not change the task's status.
TEST_F(SlurmEpisode, ChunkTaskKeepsItsStatusWhenTheQueueCannotBeAsked) {
    dir_.write("ev/episode_812.join", "813\n");
    dir_.write_script("bin/squeue", "echo '== squeue' >> '" + log() + "'\nexit 1\n");
    std::string host = dir_.write("host.py", "import sys\nsys.exit(3)\n");
    RunResult result = run_program("/bin/bash", {.args = {SLURM_DIR + "/episode-task.sbatch",
                                                          "chunk", "/m/ep.json", dir_.file("ev")},
                                                 .env = {{"PATH", path()},
                                                         {"TESKA_HOST", host},
                                                         {"SLURM_ARRAY_JOB_ID", "812"},
                                                         {"SLURM_ARRAY_TASK_ID", "2"}}});
    EXPECT_EQ(result.code, 3) << result.describe();
    EXPECT_EQ(calls(),
              (std::vector<Call>{{"scontrol", "update", "JobId=813", "Dependency=afterany:812"},
                                 {"squeue"}}))
        << result.describe();
}

// The host gets the step and the events file of its job; the join and the clean-up exec
// it, so that it is the batch step; the clean-up first stops the array and waits for it.
TEST_F(SlurmEpisode, TaskRunsTheHostWithItsStep) {
    squeue_answer_.clear();
    SetUp();
    std::string host = dir_.write("host.py", "import sys\nprint('\\n'.join(sys.argv[1:]))\n");
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        std::vector<std::string> host_args;
        std::vector<Call> expected;
    };
    const std::vector<Case> cases = {
        {{"chunk", "/m/ep.json", "/ev"},
         {{"SLURM_ARRAY_JOB_ID", "812"},
          {"SLURM_ARRAY_TASK_ID", "4"},
          {"SLURM_RESTART_COUNT", "1"}},
         {"--chunk", "4", "--attempt", "2", "--events", "/ev/events_812_4_1.jsonl", "/m/ep.json"},
         {}},
        {{"join", "/m/ep.json", "/ev"},
         {{"SLURM_JOB_ID", "813"}},
         {"--chunk", "join", "--attempt", "1", "--events", "/ev/events_813_0.jsonl", "/m/ep.json"},
         {}},
        {{"clean", "/m/ep.json", "/ev", "812"},
         {{"SLURM_JOB_ID", "814"}},
         {"--chunk", "drop", "--attempt", "1", "--events", "/ev/events_814_0.jsonl", "/m/ep.json"},
         {{"scancel", "812"}, {"squeue", "-h", "-j", "812", "-o", "%i"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        (void)std::remove(log().c_str());
        std::vector<std::string> args = {SLURM_DIR + "/episode-task.sbatch"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EnvChanges env = c.env;
        env.push_back({"PATH", path()});
        env.push_back({"TESKA_HOST", host});
        RunResult result = run_program("/bin/bash", {.args = args, .env = env});
        EXPECT_EQ(result.code, 0) << result.describe();
        EXPECT_EQ(result.out_lines(), c.host_args) << result.describe();
        EXPECT_EQ(calls(), c.expected) << result.describe();
    }
}

}  // namespace
}  // namespace teska::testing
