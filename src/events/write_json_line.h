#pragma once

#include "json/value.h"

namespace teska::events {

// Writes the value's compact text and one line feed to standard output as a
// single line, in one go, under the process-wide output lock. Returns false
// when the line could not be written (the host closed the pipe, or any other
// write error); errno then tells why. A closed pipe is such an error only
// because the process ignores SIGPIPE, which main sets up before anything is
// written.
bool write_json_line(const json::Value& value);

// Tests point the writer at another descriptor; -1 restores standard output.
void set_output_fd_for_testing(int fd);

}  // namespace teska::events
