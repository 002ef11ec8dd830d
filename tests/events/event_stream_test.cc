/*
 * Checks the JSON lines that EventStream::emit writes and the sequence numbers they carry. A
 * CapturedOutput must exist before the first emit, because it points the line writer at its own
 * pipe; take() then returns what arrived. The last test closes the reading end to make a write
 * fail.
 */
#include "events/event_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "events/write_json_line.h"

namespace teska::events {
namespace {

// Captures what the line writer produces through a pipe.
class CapturedOutput {
  public:
    // Non-blocking, because the writing end stays open in this process: on an empty pipe, read in
    // take() fails at once instead of waiting forever.
    CapturedOutput() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe";
        set_output_fd_for_testing(fds_[1]);
    }
    ~CapturedOutput() {
        // Comes before the closes, so the line writer is not left with a descriptor number that
        // may be reused.
        set_output_fd_for_testing(-1);
        close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    // Empties the pipe, so a second call returns just the lines written since the first.
    std::string take() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    void close_reader() {
        close(fds_[0]);
        // Keeps a valid descriptor in the slot, so the destructor does not close the same number
        // twice.
        fds_[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

  private:
    int fds_[2] = {-1, -1};
};

TEST(EventStreamTest, EnvelopeAndSequence) {
    CapturedOutput out;
    EventStream events("r7", 2);
    EXPECT_TRUE(events.emit("accepted", json::Object{{"stage", "validate"}, {"frames_done", 0}}));
    EXPECT_TRUE(events.emit("error", json::Object{{"code", "MISSING_CLIPS"}}));
    // Envelope and payload keys come out merged in alphabetical order.
    EXPECT_EQ(out.take(),
              "{\"attempt\":2,\"frames_done\":0,\"render_id\":\"r7\",\"seq\":1,\"stage\":"
              "\"validate\",\"type\":\"accepted\"}\n"
              "{\"attempt\":2,\"code\":\"MISSING_CLIPS\",\"render_id\":\"r7\",\"seq\":2,\"type\":"
              "\"error\"}\n");
    EXPECT_EQ(events.seq(), 2u);
}

TEST(EventStreamTest, PayloadWinsOverTheEnvelope) {
    CapturedOutput out;
    EventStream events("r", 1);
    events.emit("progress", json::Object{{"type", "other"}, {"seq", 99}});
    EXPECT_EQ(out.take(), "{\"attempt\":1,\"render_id\":\"r\",\"seq\":99,\"type\":\"other\"}\n");
    // The counter still counts the event.
    events.emit("progress", json::Value(nullptr));
    EXPECT_EQ(out.take(), "{\"attempt\":1,\"render_id\":\"r\",\"seq\":2,\"type\":\"progress\"}\n");
}

TEST(EventStreamTest, NonObjectPayloadsAreDropped) {
    CapturedOutput out;
    EventStream events("r", 1);
    events.emit("x", json::Value("text"));
    events.emit("x", json::Value(5));
    events.emit("x", json::Array{1});
    EXPECT_EQ(out.take(),
              "{\"attempt\":1,\"render_id\":\"r\",\"seq\":1,\"type\":\"x\"}\n"
              "{\"attempt\":1,\"render_id\":\"r\",\"seq\":2,\"type\":\"x\"}\n"
              "{\"attempt\":1,\"render_id\":\"r\",\"seq\":3,\"type\":\"x\"}\n");
}

TEST(EventStreamTest, RenderIdIsEscapedLikeAnyString) {
    CapturedOutput out;
    // The literal is split after \x1b because the following e is a hex digit and would join the
    // escape.
    EventStream events(
        "a\"b\\c\td\x1b"
        "e镜头",
        1);
    events.emit("x", json::Value(nullptr));
    EXPECT_EQ(out.take(),
              "{\"attempt\":1,\"render_id\":\"a\\\"b\\\\c\\td\\u001be镜头\",\"seq\":1,\"type\":"
              "\"x\"}\n");
}

TEST(EventStreamTest, AFailedWriteMarksTheHostGoneAndStopsWriting) {
    // Otherwise the write to a pipe without a reader would kill the test process.
    signal(SIGPIPE, SIG_IGN);  // as the worker's main does first
    CapturedOutput out;
    out.close_reader();  // the reading end is gone: writes fail with EPIPE
    EventStream events("r", 1);
    EXPECT_FALSE(events.emit("accepted", json::Value(nullptr)));
    EXPECT_TRUE(events.host_gone());
    EXPECT_FALSE(events.emit("progress", json::Value(nullptr)));
    // Still alive: SIGPIPE is ignored, so the failure came back as a value.
}

}  // namespace
}  // namespace teska::events
