#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "cli/exit_status.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "commands/manifest_command.h"
#include "events/write_json_line.h"
#include "json/value.h"
#include "platform/fd.h"
#include "probe/run_probe.h"

namespace {

void write_stderr(std::string_view text) {
    (void)teska::platform::write_all(STDERR_FILENO, text.data(), text.size());
}

int write_version_record() {
    (void)teska::events::write_json_line(teska::json::Object{
        {"name", teska::cli::WORKER_NAME},
        {"protocol", teska::cli::WORKER_PROTOCOL},
        {"version", teska::cli::WORKER_VERSION},
    });
    return teska::cli::STATUS_OK;
}

}  // namespace

// Only the first argument chooses the mode; later ones never do.
int main(int argc, char** argv) {
    // A reader that went away shows up as a failed write, never as the end of
    // the worker, so the status stays what the run gives. This is the one
    // place it is set: every line, on either stream, is written after it.
    signal(SIGPIPE, SIG_IGN);
    if (argc <= 1) {
        // A host always feeds a pipe or a file; only a person at a terminal
        // needs telling that the worker is waiting for its input.
        if (::isatty(STDIN_FILENO) == 1) write_stderr(teska::cli::terminal_hint());
        return teska::commands::run_manifest_command();
    }

    std::string_view option(argv[1]);
    if (option == "--probe") {
        if (argc == 2) {
            write_stderr("用法: teska-media --probe <文件>\n");
            return teska::cli::STATUS_NOT_TAKEN;
        }
        return teska::probe::run_probe(argv[2]);
    }
    if (option == "--version") return write_version_record();
    // A render's chunks as separate processes (farm tasks): a mode beyond the
    // protocol's two option words, so a host that never passes it sees the
    // protocol unchanged.
    if (option == "--chunk") {
        auto step = argc == 3 ? teska::render::parse_farm_step(argv[2]) : std::nullopt;
        if (!step) {
            write_stderr("用法: teska-media --chunk plan|<段号>|join|drop < 清单\n");
            return teska::cli::STATUS_NOT_TAKEN;
        }
        return teska::commands::run_farm_command(*step);
    }
    // These two words print the usage rather than being unknown arguments, so
    // that a person can find out what the worker does from the worker itself.
    if (option == "--help" || option == "-h") {
        std::string_view text = teska::cli::usage_text();
        (void)teska::platform::write_all(STDOUT_FILENO, text.data(), text.size());
        return teska::cli::STATUS_OK;
    }

    std::string line = "未知参数: ";
    line.append(option);
    line.append("（支持 --version / --probe <文件> / stdin 清单）\n");
    write_stderr(line);
    return teska::cli::STATUS_NOT_TAKEN;
}
