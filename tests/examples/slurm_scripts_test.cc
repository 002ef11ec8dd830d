// The Slurm scripts of examples/slurm/ without a cluster: the batch script with the
// environment Slurm gives a task and a stand-in host, the submit script with a stand-in
// sbatch. (scripts/slurm-check.sh runs both on a real cluster.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "examples/host_support.h"
#include "support/harness.h"

namespace teska::testing {
namespace {

const std::string SLURM_DIR = SOURCE_DIR + "/examples/slurm";

class SlurmScripts : public PythonHostTest {
  protected:
    void SetUp() override {
        PythonHostTest::SetUp();
        // A skip in the parent's SetUp leaves only that function, so this one has to ask whether
        // the test is already skipped before it goes on.
        if (IsSkipped()) return;
        // The first test's shell line starts bash by name, so a machine without it skips these
        // tests instead of failing them.
        if (!find_on_path("bash")) GTEST_SKIP() << "bash is not on PATH";
    }

    TempDir dir_;
};

// Task 1 of array 812, restarted twice: the host gets line 2 of the list, attempt 3 and
// events_812_1_2.jsonl, and it runs in the batch script's own process (exec), so that
// Slurm's signals reach it and its status is the job's.
TEST_F(SlurmScripts, BatchScriptExecsTheHostForItsTask) {
    std::string host = dir_.write(
        "host.py", "import os, sys\nprint(os.getpid())\nprint('\\n'.join(sys.argv[1:]))\n");
    // The second path holds a space: a script that split it into words would give the host one
    // argument more, and the count of 7 lines would fail.
    std::string list = dir_.write("list.txt", "/m/first.json\n/m/second one.json\n/m/third.json\n");
    WorkerRun run;
    // After -c and the command text, sh takes the script path as $0 and the list and events
    // directory as $@. It prints its own process id, and exec keeps that id for bash.
    run.args = {"-c", "echo $$; exec bash \"$0\" \"$@\"", SLURM_DIR + "/render-task.sbatch", list,
                dir_.file("events")};
    // The job id 815 differs from the array id 812, so the events name shows which of the two was
    // used.
    run.env = {{"TESKA_HOST", host},
               {"SLURM_JOB_ID", "815"},
               {"SLURM_ARRAY_JOB_ID", "812"},
               {"SLURM_ARRAY_TASK_ID", "1"},
               {"SLURM_RESTART_COUNT", "2"}};
    RunResult result = run_program("/bin/sh", run);
    ASSERT_EQ(result.code, 0) << result.describe();
    std::vector<std::string> lines = result.out_lines();
    // One shell id, one host id and five host arguments. It asserts because the lines below index
    // into the vector.
    ASSERT_EQ(lines.size(), 7u) << result.describe();
    EXPECT_EQ(lines[0], lines[1]) << "the host is not the batch script's process\n"
                                  << result.describe();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{"--attempt", "3", "--events",
                                        dir_.file("events") + "/events_812_1_2.jsonl",
                                        "/m/second one.json"}))
        << result.describe();
}

TEST_F(SlurmScripts, BatchScriptWithoutATaskLineOrHostStopsWithStatus2) {
    // The host prints when run, so the empty output checked below also shows that it was not
    // started.
    std::string host = dir_.write("host.py", "print('host ran')\n");
    std::string list = dir_.write("list.txt", "/m/only.json\n");
    struct Case {
        const char* name;
        EnvChanges env;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"task beyond the list",
         {{"TESKA_HOST", host}, {"SLURM_ARRAY_JOB_ID", "9"}, {"SLURM_ARRAY_TASK_ID", "1"}},
         "render-task: " + list + " has no line 2\n"},
        {"no host named",
         {{"TESKA_HOST", std::nullopt}, {"SLURM_ARRAY_TASK_ID", "0"}},
         "render-task: TESKA_HOST is not set (the path of examples/host.py)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult result = run_program(
            "/bin/bash",
            {.args = {SLURM_DIR + "/render-task.sbatch", list, dir_.path()}, .env = c.env});
        EXPECT_EQ(result.code, 2) << result.describe();
        EXPECT_EQ(result.out, "") << result.describe();
        EXPECT_EQ(result.err, c.err) << result.describe();
    }
}

// A stand-in sbatch records its arguments and the host and worker it is given, and answers
// as `sbatch --parsable` does on a federated cluster ("id;cluster").
TEST_F(SlurmScripts, SubmitListsTheManifestsAndSubmitsOneArray) {
    std::string log = dir_.file("sbatch.log");
    dir_.write_script("bin/sbatch", record_args_script(log, "echo \"host=$TESKA_HOST\" >> '" + log +
                                                                "'\necho \"worker=$TESKA_MEDIA\" "
                                                                ">> '" +
                                                                log + "'\necho '812;farm'"));
    // Written b before a, beside a file that is not JSON, so that the list's order and its filter
    // both show.
    dir_.write("shots/b.json", "{}");
    dir_.write("shots/a.json", "{}");
    dir_.write("shots/notes.txt", "not a manifest");
    std::string single = dir_.write("one.json", "{}");
    std::string path = dir_.file("bin") + ":" + std::string(std::getenv("PATH"));
    RunResult result = run_program(
        "/bin/bash",
        {.args = {SLURM_DIR + "/submit.sh", "--events", "ev", "--worker", "bin/sbatch",
                  "--max-running", "4", "shots", single, "--", "--time=30", "--partition=r"},
         .env = {{"PATH", path}},
         .cwd = dir_.path()});
    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(result.out, "812\n") << result.describe();

    std::vector<std::string> names = list_dir(dir_.file("ev"));
    ASSERT_EQ(names.size(), 1u) << "the events directory holds more than the list";
    std::string list = dir_.file("ev") + "/" + names[0];
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(manifests_\w{6}\.txt)"))) << names[0];
    // Arguments keep their order, and a directory is replaced by its sorted manifests: shots gives
    // a and b, then the single file follows.
    EXPECT_EQ(
        split_lines(read_file(list)),
        (std::vector<std::string>{dir_.file("shots/a.json"), dir_.file("shots/b.json"), single}));
    // Three manifests make indices 0 to 2, and --max-running 4 becomes %4. The caller's options
    // stand before the script path because sbatch hands whatever follows the script to the script.
    EXPECT_EQ(recorded_args(log),
              (std::vector<std::string>{"--parsable", "--export=ALL", "--array=0-2%4",
                                        "--output=" + dir_.file("ev") + "/task_%A_%a.log",
                                        "--time=30", "--partition=r",
                                        SLURM_DIR + "/render-task.sbatch", list, dir_.file("ev"),
                                        "host=" + HOST, "worker=" + dir_.file("bin/sbatch")}));
}

TEST_F(SlurmScripts, SubmitRefusesWhatItCannotList) {
    dir_.write("empty/notes.txt", "");
    // A name that ends in a line feed beside the one without it, which a
    // dropped line feed would render instead.
    dir_.write("t.json", "{}");
    dir_.write("t.json\n", "{}");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // x.json does not exist, yet its rows expect the option's error: options are judged before
    // manifests are looked up. In the line feed row the first \n of the ending belongs to the name
    // and the second ends the message.
    const std::vector<Case> cases = {
        {{},
         "submit.sh: no manifests given; usage: submit.sh [--events DIR] [--worker PATH] "
         "[--max-running N] MANIFEST|DIR... [-- SBATCH_OPTION...]\n"},
        {{"nowhere.json"}, "submit.sh: no such manifest or directory: nowhere.json\n"},
        {{"empty"}, "submit.sh: no *.json in empty\n"},
        {{"--max-running", "0", "x.json"}, "submit.sh: --max-running needs a number from 1 up\n"},
        {{"t.json\n"},
         "submit.sh: a manifest path with a line feed cannot be listed: " + dir_.path() +
             "/t.json\n\n"},
        {{"--time=30", "x.json"},
         "submit.sh: unknown option --time=30 (sbatch options go after --)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {SLURM_DIR + "/submit.sh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = run_program("/bin/bash", {.args = args, .cwd = dir_.path()});
        EXPECT_EQ(result.code, 2) << result.describe();
        EXPECT_EQ(result.out, "") << result.describe();
        EXPECT_EQ(result.err, c.err) << result.describe();
        for (const auto& name : list_dir(dir_.path())) {
            EXPECT_FALSE(name.starts_with("manifests_")) << "a list was written: " << name;
        }
    }
}

}  // namespace
}  // namespace teska::testing
