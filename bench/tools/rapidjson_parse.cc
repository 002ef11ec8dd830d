// The reference for manifest throughput: reads standard input to its end and
// builds a RapidJSON DOM of it (default flags, not in situ), the way a host
// program would load the file, then exits. Prints the clip count so a broken
// input cannot pass for a fast parse. Built with -O2 -DNDEBUG.
//
// The buffer is sized from fstat when standard input is a file: growing it by
// doubling costs a third of the whole run on this kind of machine (page faults),
// and the reference should be a program written with care, not a straw man.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

int main() {
    std::string text;
    struct stat info {};
    if (fstat(0, &info) == 0 && S_ISREG(info.st_mode)) {
        text.reserve(static_cast<std::size_t>(info.st_size) + 1);
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("rapidjson_parse: read");
            return 1;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }

    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) {
        std::fprintf(stderr, "rapidjson_parse: %s at offset %zu\n",
                     rapidjson::GetParseError_En(document.GetParseError()),
                     document.GetErrorOffset());
        return 1;
    }
    std::size_t clips = 0;
    if (document.IsObject() && document.HasMember("clips") && document["clips"].IsArray()) {
        clips = document["clips"].Size();
    }
    std::printf("%zu\n", clips);
    return 0;
}
