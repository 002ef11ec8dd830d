// What a farm relies on in the example host: --attempt renders the manifest as another
// attempt without changing anything else in it, and --events keeps a record of every line
// of the worker in a file of its own, never in one that was there before.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "examples/host_support.h"
#include "support/harness.h"

namespace teska::testing {
namespace {

class HostForFarms : public PythonHostTest {
  protected:
    RunResult run_host(std::vector<std::string> options, const std::string& manifest_path,
                       const std::string& worker = worker_path()) {
        std::vector<std::string> args = {HOST, "--worker", worker};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(manifest_path);
        return run_program(*python_, {.args = args, .cwd = dir_.path()});
    }

    TempDir dir_;
};

struct AttemptCase {
    const char* name;
    const char* manifest;
    // The manifest the worker must be given: the same bytes with attempt 5 in place.
    const char* as_sent;
};

// The worker's own answer to the expected text is the oracle: the recorded events must be
// those, byte for byte, and the host's status the worker's. Error positions therefore
// show that nothing but the attempt moved.
TEST_F(HostForFarms, AttemptIsSetInTheManifestAndNothingElseChanges) {
    const std::vector<AttemptCase> cases = {
        {"an object without attempt gains it first, the rest keeps its lines",
         "{\n  \"protocol\": 1,\n  \"render_id\": \"r1\",\n  \"clips\": [{\"clip_id\": "
         "\"c1\"}]\n}\n",
         "{\"attempt\":5,\n  \"protocol\": 1,\n  \"render_id\": \"r1\",\n  \"clips\": "
         "[{\"clip_id\": \"c1\"}]\n}\n"},
        {"an attempt is written over; a nested one is not",
         R"({"protocol":1,"render_id":"r1","attempt":2,"profile":{"attempt":7},"clips":[{"clip_id":"c1"}]})",
         R"({"protocol":1,"render_id":"r1","attempt":5,"profile":{"attempt":7},"clips":[{"clip_id":"c1"}]})"},
        {"a repeated attempt stays a BAD_MANIFEST at its place",
         "{\"protocol\":1,\"render_id\":\"r1\",\"attempt\":2,\n \"attempt\":3}",
         "{\"protocol\":1,\"render_id\":\"r1\",\"attempt\":5,\n \"attempt\":5}"},
        {"a number the worker refuses is passed on as written",
         "{\"protocol\":1,\n\"render_id\":\"r1\",\"expected_frames\":1e2}",
         "{\"attempt\":5,\"protocol\":1,\n\"render_id\":\"r1\",\"expected_frames\":1e2}"},
        {"the array form gains its third element", R"([1,"r1"])", R"([1,"r1",5])"},
        {"the array form's third element is written over", R"([1, "r1", 2, null, null, [["c1"]]])",
         R"([1, "r1", 5, null, null, [["c1"]]])"},
        {"a text that is not a manifest goes as it is", R"({"protocol":1,)", R"({"protocol":1,)"},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const AttemptCase& c = cases[n];
        SCOPED_TRACE(c.name);
        RunResult direct = run_worker({.input = c.as_sent});
        std::string manifest = dir_.write("manifest.json", c.manifest);
        std::string events = dir_.file("events_" + std::to_string(n) + ".jsonl");
        RunResult hosted = run_host({"--attempt", "5", "--events", events}, manifest);
        EXPECT_EQ(read_file(events), direct.out) << hosted.describe() << direct.describe();
        EXPECT_FALSE(hosted.signaled);
        EXPECT_EQ(hosted.code, direct.code) << hosted.describe();
    }
}

TEST_F(HostForFarms, AttemptMustBeAWholeNumberFromOne) {
    std::string manifest = dir_.write("manifest.json", R"({"protocol":1,"render_id":"r1"})");
    for (const char* bad : {"0", "-1", "2.5", "x", ""}) {
        SCOPED_TRACE(bad);
        RunResult result = run_host({"--attempt", bad}, manifest);
        EXPECT_EQ(result.code, 2) << result.describe();
        EXPECT_EQ(result.out, "") << result.describe();
        EXPECT_NE(result.err.find("--attempt: not a whole number from 1 up"), std::string::npos)
            << result.describe();
    }
}

// An events path that already names something (a file, a link to one, a link to nothing)
// is refused before the worker starts; the link is not followed and nothing is written.
TEST_F(HostForFarms, EventsFileIsNeverReusedOrFollowed) {
    std::string marker = dir_.file("worker-ran");
    std::string worker = dir_.write_script("worker", ": > '" + marker + "'\ncat > /dev/null");
    std::string manifest = dir_.write("manifest.json", R"({"protocol":1,"render_id":"r1"})");
    std::string earlier = dir_.write("earlier.jsonl", "the first attempt's events\n");
    ASSERT_EQ(symlink(earlier.c_str(), dir_.file("link.jsonl").c_str()), 0);
    ASSERT_EQ(symlink(dir_.file("nowhere.jsonl").c_str(), dir_.file("dangling.jsonl").c_str()), 0);

    for (const char* name : {"earlier.jsonl", "link.jsonl", "dangling.jsonl"}) {
        SCOPED_TRACE(name);
        std::string events = dir_.file(name);
        RunResult result = run_host({"--events", events}, manifest, worker);
        EXPECT_EQ(result.code, 2) << result.describe();
        EXPECT_EQ(result.out, "") << result.describe();
        EXPECT_EQ(result.err, "host.py: cannot create " + events + ": File exists\n")
            << result.describe();
        EXPECT_FALSE(file_exists(marker)) << "the worker was started";
    }
    EXPECT_EQ(read_file(earlier), "the first attempt's events\n");
    struct stat info;
    EXPECT_NE(lstat(dir_.file("nowhere.jsonl").c_str(), &info), 0) << "the link was followed";
}

}  // namespace
}  // namespace teska::testing
