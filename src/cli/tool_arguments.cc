#include "cli/tool_arguments.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace teska::cli {

namespace {

constexpr std::string_view SUBFILE_PREFIX = "subfile,";

// The extensions for which ffmpeg 5.1's image2 reader claims an input by its
// name alone, before the file is opened (found by asking the encoder about
// "x%d.EXT" for every extension its readers list). Compared without regard
// to letter case, as the reader does.
constexpr std::string_view IMAGE_SEQUENCE_EXTENSIONS[] = {
    "bmp", "cri",  "dds", "dng",      "dpx",      "exr",      "im1",  "im24",  "im32",
    "im8", "j2c",  "j2k", "jls",      "jp2",      "jpc",      "jpeg", "jpg",   "jps",
    "jxl", "ljpg", "mng", "mpg1-img", "mpg2-img", "mpg4-img", "mpo",  "pam",   "pbm",
    "pcd", "pct",  "pcx", "pfm",      "pgm",      "pgmyuv",   "phm",  "pic",   "pict",
    "pix", "png",  "pnm", "pns",      "ppm",      "ptx",      "qoi",  "ras",   "raw",
    "rs",  "sgi",  "sun", "sunras",   "svg",      "svgz",     "tga",  "tif",   "tiff",
    "vbn", "webp", "xbm", "xface",    "xpm",      "xwd",      "y",    "yuv10",
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool has_image_sequence_extension(std::string_view argument) {
    const std::size_t dot = argument.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = argument.substr(dot + 1);
    if (extension.empty()) return false;
    return std::any_of(
        std::begin(IMAGE_SEQUENCE_EXTENSIONS), std::end(IMAGE_SEQUENCE_EXTENSIONS),
        [&](std::string_view known) { return equal_ignoring_case(extension, known); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The reader's own test: the name expanded for frame 1 must hold exactly one
// %d field and every other '%' must be "%%". It expands into a 1024-byte
// buffer: characters past its end are dropped, but a frame number that does
// not fit fails the test.
bool holds_one_frame_number(std::string_view name) {
    constexpr std::size_t BUFFER_LIMIT = 1023;
    constexpr unsigned long WIDTH_LIMIT = 2147483647 / 10 - 255;
    std::size_t length = 0;
    bool found = false;
    for (std::size_t i = 0; i < name.size();) {
        char c = name[i++];
        if (c == '%') {
            unsigned long width = 0;
            while (i < name.size() && is_digit(name[i])) {
                if (width >= WIDTH_LIMIT) return false;
                width = width * 10 + static_cast<unsigned long>(name[i++] - '0');
            }
            if (i == name.size()) return false;
            c = name[i++];
            if (c == 'd' && !found) {
                found = true;
                length += std::max<unsigned long>(width, 1);  // the digits of frame 1
                if (length > BUFFER_LIMIT) return false;
                continue;
            }
            if (c != '%') return false;
        }
        length = std::min(length + 1, BUFFER_LIMIT);
    }
    return found;
}

}  // namespace

bool read_as_url(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) return true;
    return path.starts_with(SUBFILE_PREFIX) &&
           path.find(':', SUBFILE_PREFIX.size()) != std::string_view::npos;
}

std::string file_argument(std::string_view path, ColonPaths colon_paths) {
    if (path.empty() || path.front() == '/') return std::string(path);
    const bool read_as_option = path.front() == '-';
    if (read_as_option || (colon_paths == ColonPaths::AsFiles && read_as_url(path))) {
        return "./" + std::string(path);
    }
    return std::string(path);
}

bool read_as_image_sequence(std::string_view argument) {
    return has_image_sequence_extension(argument) && holds_one_frame_number(argument);
}

}  // namespace teska::cli
