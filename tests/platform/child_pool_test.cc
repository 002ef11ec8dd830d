#include "platform/child_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancellation.h"
#include "support/child_support.h"
#include "support/harness.h"

namespace teska::platform {
namespace {

using teska::testing::file_exists;
using teska::testing::read_file;
using teska::testing::split_lines;
using teska::testing::TempDir;
using Kind = ChildEnd::Kind;

PoolJob collecting(const std::string& program, ErrorMode error = ErrorMode::Drop) {
    return PoolJob{Command{program, {}}, InputMode::Empty, OutputMode::Collect, error, {}, {}};
}

// Runs the pool until every child has finished; the finished by tag.
std::map<std::size_t, Finished> run_to_end(ChildPool& pool) {
    std::map<std::size_t, Finished> ends;
    for (;;) {
        while (auto finished = pool.next_finished()) ends[finished->tag] = std::move(*finished);
        if (pool.running() == 0) return ends;
        if (auto error = pool.work()) {
            ADD_FAILURE() << "work failed: " << error->message;
            pool.terminate_all();
        }
    }
}

TEST(ChildPool, TellsHowEachChildEnded) {
    TempDir dir;
    struct Case {
        std::string body;  // empty: a program that does not exist
        Kind kind;
        int code;
        std::string out;
        bool success;
    };
    const std::vector<Case> cases = {
        {"printf 'one\\n'; printf 'warn' >&2; exit 0", Kind::Exited, 0, "one\n", true},
        {"printf 'partial'; exit 3", Kind::Exited, 3, "partial", false},
        {"printf 'before'; kill -KILL $$", Kind::Signaled, SIGKILL, "before", false},
        {"", Kind::NotStarted, 2, "", false},
    };
    ChildPool pool;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string program = cases[i].body.empty()
                                  ? dir.file("missing")
                                  : dir.write_script("tool" + std::to_string(i), cases[i].body);
        EXPECT_EQ(pool.start(i, collecting(program)), cases[i].kind != Kind::NotStarted) << i;
    }
    std::map<std::size_t, Finished> ends = run_to_end(pool);
    ASSERT_EQ(ends.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ChildEnd& end = ends[i].end;
        EXPECT_EQ(end.kind, cases[i].kind) << i;
        EXPECT_EQ(cases[i].kind == Kind::NotStarted ? end.error.code : end.code, cases[i].code)
            << i;
        EXPECT_EQ(end.success(), cases[i].success) << i;
        EXPECT_EQ(end.ran(), cases[i].kind != Kind::NotStarted) << i;
        EXPECT_EQ(ends[i].out, cases[i].out) << i;
        // Dropped standard error is not kept.
        EXPECT_EQ(ends[i].err, "") << i;
    }
}

TEST(ChildPool, KeepsOrHandsOnStandardErrorAsAsked) {
    TempDir dir;
    ChildPool pool;
    pool.start(0,
               collecting(dir.write_script("kept", "printf 'all of it' >&2"), ErrorMode::Collect));
    // The watcher sees the first line while the child still runs: the child
    // ends only once the watcher has made the file it waits for.
    const std::string go = dir.file("go");
    std::string watched;
    PoolJob job = collecting(dir.write_script("watched",
                                              "printf 'first\\n' >&2\n"
                                              "while [ ! -e '" +
                                                  go +
                                                  "' ]; do sleep 0.01; done\n"
                                                  "printf 'last' >&2"));
    job.watch_error = [&](std::string_view bytes) {
        watched.append(bytes);
        if (watched.find("first\n") != std::string::npos) {
            dir.write("go", "");
        }
    };
    pool.start(1, std::move(job));
    std::map<std::size_t, Finished> ends = run_to_end(pool);
    EXPECT_EQ(ends[0].err, "all of it");
    EXPECT_EQ(watched, "first\nlast");
    EXPECT_EQ(ends[1].err, "");
    EXPECT_TRUE(ends[1].end.success());
}

TEST(ChildPool, TerminateAllEndsEveryChildAndQueuesIt) {
    TempDir dir;
    ChildPool pool;
    const std::string started = dir.file("started");
    for (std::size_t i = 0; i < 3; ++i) {
        pool.start(i, collecting(dir.write_script(
                          "sleeper" + std::to_string(i),
                          "echo $$ >> '" + started + "'; echo up; exec sleep 60")));
    }
    while (split_lines(read_file(started)).size() < 3) {
        if (auto error = pool.work()) FAIL() << error->message;
    }
    pool.terminate_all();
    EXPECT_EQ(pool.running(), 0U);
    std::map<std::size_t, Finished> ends = run_to_end(pool);
    ASSERT_EQ(ends.size(), 3U);
    for (auto& [tag, finished] : ends) {
        EXPECT_EQ(finished.end.kind, Kind::Signaled) << tag;
        EXPECT_EQ(finished.end.code, SIGTERM) << tag;
    }
}

PoolJob fed(const std::string& program, std::function<Feed(std::string&)> feed) {
    PoolJob job = collecting(program);
    job.input = InputMode::Pipe;
    job.feed = std::move(feed);
    return job;
}

// A numbered text of `bytes` bytes, so that a lost, doubled or reordered
// piece shows.
std::string numbered(std::size_t bytes) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += std::to_string(i) + "\n";
    text.resize(bytes);
    return text;
}

TEST(ChildPool, FeedsAnInputManyTimesThePipeWhileReadingTheOutput) {
    TempDir dir;
    ChildPool pool;
    // Far more than a pipe holds, both ways: a writer that blocked, or a
    // reader that waited for the input to end, would never finish.
    const std::string input = numbered(3 * 1024 * 1024 + 17);
    std::size_t given = 0;
    std::size_t asked = 0;
    // The feed has nothing the first few times it is asked: the end of a
    // second child is what makes the pool ask again.
    pool.start(0, fed(dir.write_script("copy", "exec cat"), [&](std::string& bytes) {
                   if (++asked < 3) return Feed::More;
                   const std::size_t piece = std::min<std::size_t>(64 * 1024, input.size() - given);
                   bytes.append(input, given, piece);
                   given += piece;
                   return given == input.size() ? Feed::Ended : Feed::More;
               }));
    pool.start(1, collecting(dir.write_script("short", "sleep 0.1")));
    pool.start(2, collecting(dir.write_script("shorter", "exit 0")));
    std::map<std::size_t, Finished> ends = run_to_end(pool);
    EXPECT_TRUE(ends[0].end.success());
    EXPECT_TRUE(ends[0].out == input) << ends[0].out.size() << " bytes of " << input.size();
}

TEST(ChildPool, AFedInputEndsForItsChildAlone) {
    TempDir dir;
    ChildPool pool;
    // Started after the fed child, the sleeper must not hold the fed input's
    // write end: the reader sees its end while the sleeper still runs.
    bool ended = false;
    pool.start(0, fed(dir.write_script("copy", "exec cat"), [&](std::string& bytes) {
                   bytes = "abc";
                   ended = true;
                   return Feed::Ended;
               }));
    pool.start(1, collecting(dir.write_script("sleeper", "exec sleep 60")));
    std::optional<Finished> first;
    while (!(first = pool.next_finished())) {
        if (auto error = pool.work()) FAIL() << error->message;
    }
    EXPECT_EQ(first->tag, 0U);
    EXPECT_EQ(first->out, "abc");
    EXPECT_EQ(pool.running(), 1U);
    EXPECT_TRUE(ended);
    pool.terminate_all();
}

// What a fed child left unread when it ended: nothing from one that read
// its input to the end, all of it from one that read none.
TEST(ChildPool, TellsWhatAFedChildLeftUnread) {
    TempDir dir;
    ChildPool pool;
    const std::vector<std::pair<std::string, std::size_t>> cases = {{"exec cat > /dev/null", 0},
                                                                    {"exit 0", 100}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        pool.start(i, fed(dir.write_script("reader" + std::to_string(i), cases[i].first),
                          [](std::string& bytes) {
                              bytes.assign(100, 'x');
                              return Feed::Ended;
                          }));
    }
    std::map<std::size_t, Finished> ends = run_to_end(pool);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(ends[i].end.success()) << i;
        EXPECT_EQ(ends[i].unread_input, cases[i].second) << i;
    }
}

// The worker ignores SIGPIPE (main sets it up), so a write to a reader that
// has gone fails with EPIPE instead of ending the process; so does this test.
class IgnoringBrokenPipes {
  public:
    IgnoringBrokenPipes() { previous_ = ::signal(SIGPIPE, SIG_IGN); }
    ~IgnoringBrokenPipes() { ::signal(SIGPIPE, previous_); }

  private:
    void (*previous_)(int);
};

TEST(ChildPool, StopsFeedingAChildThatNoLongerReads) {
    IgnoringBrokenPipes ignoring;
    TempDir dir;
    ChildPool pool;
    struct Case {
        std::string body;
        Kind kind;
        int code;
    };
    // Endless input: it is the child's end that stops it. The one that
    // ignores SIGTERM but ends with its input shows that a terminated
    // child's input is closed (it would otherwise be killed 5 s later).
    const std::vector<Case> cases = {
        {"exec head -c 100000 > /dev/null", Kind::Exited, 0},
        {"exit 4", Kind::Exited, 4},
    };
    std::vector<std::size_t> asked(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        pool.start(i, fed(dir.write_script("reader" + std::to_string(i), cases[i].body),
                          [&asked, i](std::string& bytes) {
                              ++asked[i];
                              bytes.assign(64 * 1024, 'x');
                              return Feed::More;
                          }));
    }
    std::map<std::size_t, Finished> ends = run_to_end(pool);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(ends[i].end.kind, cases[i].kind) << i;
        EXPECT_EQ(ends[i].end.code, cases[i].code) << i;
    }

    // Its line on standard error says that the trap is set.
    bool up = false;
    PoolJob stubborn_job =
        fed(dir.write_script("stubborn", "trap '' TERM; echo up >&2; cat > /dev/null; exit 7"),
            [](std::string&) { return Feed::More; });
    stubborn_job.watch_error = [&up](std::string_view) { up = true; };
    pool.start(9, std::move(stubborn_job));
    while (!up) {
        if (auto error = pool.work()) FAIL() << error->message;
    }
    pool.terminate_all();
    auto stubborn = pool.next_finished();
    ASSERT_TRUE(stubborn);
    EXPECT_EQ(stubborn->end.kind, Kind::Exited);
    EXPECT_EQ(stubborn->end.code, 7);
}

TEST(RunAllCollecting, GivesResultsInOrderAndRunsAtMostJobsAtOnce) {
    TempDir dir;
    // Each child counts the markers of those running beside it.
    const std::string live = dir.file("live");
    std::vector<Command> commands;
    for (int i = 0; i < 6; ++i) {
        std::string body = "mkdir -p '" + live + "'; touch '" + live + "/$$'; sleep 0.05; ls '" +
                           live + "' | wc -l; rm '" + live + "/$$'; echo " + std::to_string(i) +
                           "; exit " + std::to_string(i);
        commands.push_back(Command{dir.write_script("c" + std::to_string(i), body), {}});
    }
    commands.push_back(Command{dir.file("missing"), {}});
    std::vector<Finished> results = run_all_collecting(commands, 2);
    ASSERT_EQ(results.size(), commands.size());
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(results[i].tag, i);
        EXPECT_EQ(results[i].end.kind, Kind::Exited) << i;
        EXPECT_EQ(results[i].end.code, static_cast<int>(i)) << i;
        std::vector<std::string> lines = split_lines(results[i].out);
        ASSERT_EQ(lines.size(), 2U) << results[i].out;
        EXPECT_LE(std::atoi(lines[0].c_str()), 2) << i;
        EXPECT_EQ(lines[1], std::to_string(i));
    }
    EXPECT_EQ(results[6].end.kind, Kind::NotStarted);
    EXPECT_EQ(results[6].end.error.code, 2);
}

class ChildPoolCancellation : public teska::testing::CancelHandlersTest {
  protected:
    TempDir dir;
};

TEST_F(ChildPoolCancellation, ForwardsTheSignalAndStartsNothingMore) {
    const std::string started = dir.file("started");
    std::vector<Command> commands;
    for (int i = 0; i < 4; ++i) {
        commands.push_back(
            Command{dir.write_script("c" + std::to_string(i),
                                     "echo $$ >> '" + started + "'; if [ $(wc -l < '" + started +
                                         "') -ge 2 ]; then kill -TERM $PPID; fi; exec sleep 60"),
                    {}});
    }
    // The second child to start cancels the run (its parent is the test).
    std::vector<Finished> results = run_all_collecting(commands, 2);
    EXPECT_EQ(cancel_signal(), SIGTERM);
    EXPECT_EQ(split_lines(read_file(started)).size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i].end.kind, Kind::Signaled) << i;
        EXPECT_EQ(results[i].end.code, SIGTERM) << i;
    }
    for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(results[i].end.kind, Kind::NotRun) << i;
}

TEST_F(ChildPoolCancellation, AGrandchildHoldingThePipesDoesNotKeepTheChild) {
    const std::string grandchild = dir.file("grandchild");
    ChildPool pool;
    pool.start(0,
               collecting(dir.write_script("parent", "sleep 60 & echo $! > '" + grandchild +
                                                         "'; printf 'ready\\n'; exec sleep 61")));
    while (!file_exists(grandchild) || read_file(grandchild).empty()) {
        if (auto error = pool.work()) FAIL() << error->message;
    }
    ::raise(SIGTERM);
    std::map<std::size_t, Finished> ends = run_to_end(pool);
    // It finished while the grandchild still held the pipes.
    const pid_t held = std::atoi(read_file(grandchild).c_str());
    EXPECT_EQ(::kill(held, 0), 0);
    ::kill(held, SIGKILL);
    EXPECT_EQ(ends[0].end.kind, Kind::Signaled);
    EXPECT_EQ(ends[0].end.code, SIGTERM);
    EXPECT_EQ(ends[0].out, "ready\n");
}

TEST_F(ChildPoolCancellation, AChildThatIgnoresTheSignalIsKilled) {
    const std::string ready = dir.file("ready");
    ChildPool pool;
    pool.start(
        0, collecting(dir.write_script("stubborn", "trap '' TERM; touch '" + ready +
                                                       "'; echo up; while :; do sleep 1; done")));
    while (!file_exists(ready)) {
        if (auto error = pool.work()) FAIL() << error->message;
    }
    ::raise(SIGTERM);
    std::map<std::size_t, Finished> ends = run_to_end(pool);
    EXPECT_EQ(ends[0].end.kind, Kind::Signaled);
    EXPECT_EQ(ends[0].end.code, SIGKILL);
}

}  // namespace
}  // namespace teska::platform
