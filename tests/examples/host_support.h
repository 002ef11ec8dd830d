#pragma once

// Shared by the tests of the example host, examples/host.py.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace teska::testing {

inline const std::string SOURCE_DIR = TESKA_SOURCE_DIR;
inline const std::string HOST = SOURCE_DIR + "/examples/host.py";
inline const std::string MAKE_SAMPLE = SOURCE_DIR + "/examples/sample/make_sample.sh";

inline std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Lines with the clock's figures at their end (", elapsed 0:01, 24.0 fps, ETA 0:09", the
// rate and the ETA only once they are known) written as ", <figures>": a real run's
// figures depend on the machine, and a line whose figures are malformed keeps them and
// so fails the comparison.
inline std::vector<std::string> without_figures(std::vector<std::string> lines) {
    static const std::regex figures(
        R"(, elapsed \d+:\d\d(:\d\d)?(, \d+\.\d fps(, ETA \d+:\d\d(:\d\d)?)?)?$)");
    for (auto& line : lines) line = std::regex_replace(line, figures, ", <figures>");
    return lines;
}

// A test of the host: skipped where there is no python3 to run it.
class PythonHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        python_ = find_on_path("python3");
        if (!python_) GTEST_SKIP() << "python3 is not on PATH; the example host needs it";
    }

    std::optional<std::string> python_;
};

}  // namespace teska::testing
