/*
 * Holds the fixed texts shown to a person at the command line: the full help and a short hint.
 * Both functions return views of string literals, so the results stay valid for the whole run.
 */
#include "cli/usage.h"

namespace teska::cli {

std::string_view usage_text() {
    // Line breaks and leading spaces in a raw literal are printed as typed, so the columns are
    // aligned by hand. The text begins right after the parenthesis, which avoids a blank first
    // line. The tool defaults and exit statuses repeat values from media_tools.cc and
    // exit_status.h and have to change with them.
    return R"(Usage: teska-media < manifest.json  validate a render manifest, and render it
                                    when it names an output; one JSON event
                                    per line on standard output
       teska-media --probe FILE     a one-line JSON summary of a media file
       teska-media --version        the name, protocol and version as JSON
       teska-media --chunk STEP < manifest.json
                                    one step of a long timeline rendered as
                                    farm tasks: plan, a chunk number, join
                                    or drop (host-notes.md, "Farm steps")
       teska-media --help | -h      this text

Environment:
  TESKA_FFMPEG_BIN, FFMPEG_BIN      the encoder (default: ffmpeg on PATH)
  TESKA_FFPROBE_BIN, FFPROBE_BIN    the prober (default: ffprobe on PATH)
  TESKA_ENCODER_LOG=FILE            append the encoder's own messages to FILE
  TESKA_CHUNK_CLIPS=N               render long timelines in chunks of N clips
                                    (0: only when one encoder run cannot start)
  TESKA_CHUNK_JOBS=N                run N chunks at once

Exit status: 0 success; 2 the input was not taken (not a manifest, another
protocol, a command-line error); 3 the job was taken and then refused, failed
or was cancelled.

Manual: man teska-media. For host authors: host-notes.md in
/usr/share/doc/teska-media/ (docs/ in the source tree).
)";
}

std::string_view terminal_hint() {
    return "teska-media: reading a JSON render manifest from standard input (end it with "
           "Ctrl-D; --help for usage)\n";
}

}  // namespace teska::cli
