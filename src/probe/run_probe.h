#pragma once

#include <string>

namespace teska::probe {

// `--probe <file>`: one summary or failure line on standard output; returns
// 0 or 3.
int run_probe(const std::string& file);

}  // namespace teska::probe
