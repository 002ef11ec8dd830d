#include "probe/run_probe.h"

#include <string>
#include <variant>

#include "cli/exit_status.h"
#include "cli/media_tools.h"
#include "events/write_json_line.h"
#include "json/reader.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "probe/probe_lines.h"
#include "probe/prober_command.h"

namespace teska::probe {

namespace {

// The status is returned even when the line could not be written: standard
// error stays silent in this mode, so the status is all the host can get.
int report_failure(std::string message) {
    (void)events::write_json_line(failure_line(std::move(message)));
    return cli::STATUS_FAILED;
}

}  // namespace

int run_probe(const std::string& file) {
    auto run = platform::run_collect(prober_command(cli::MediaTools::prober_path(), file),
                                     platform::InputMode::Empty, platform::OutputMode::Collect);
    if (const auto* error = std::get_if<platform::OsError>(&run)) {
        return report_failure(start_failure_message(*error));
    }
    const auto& collected = std::get<platform::Collected>(run);
    if (!collected.status.success()) {
        return report_failure(exit_failure_message(collected.status, collected.err));
    }

    // A media file's metadata may hold any bytes, and the prober passes them
    // through; decoding first keeps the summary line valid UTF-8. A parse
    // error's column then counts each U+FFFD as its three bytes.
    auto parsed = json::parse_document(platform::decode_utf8_lossy(collected.out));
    if (const auto* error = std::get_if<json::ReadError>(&parsed)) {
        return report_failure(parse_failure_message(*error));
    }
    (void)events::write_json_line(summary_line(std::get<json::Value>(parsed)));
    return cli::STATUS_OK;
}

}  // namespace teska::probe
