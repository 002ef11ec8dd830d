#pragma once

#include <string>

namespace teska::platform {

// An operating-system failure as it is reported: the system's description of
// the error number followed by " (os error N)", e.g.
// "No such file or directory (os error 2)". A failure without an error number
// (`code` 0) is a refusal here, before the system was asked; it has no
// message of its own: each subsystem that reports one words it.
struct OsError {
    enum class Refusal {
        None,
        NulInPath,           // a path holding a NUL byte, which the system would cut short
        NulInProgram,        // the same in the program to start
        NulInArgument,       // the same in one of its arguments
        DirectoryNotPrivate  // a directory just made was no longer the one made
    };

    int code = 0;
    std::string message;
    Refusal refusal = Refusal::None;

    static OsError from_errno(int code);
    static OsError refused(Refusal refusal) { return OsError{0, {}, refusal}; }
};

std::string describe_os_error(int code);

}  // namespace teska::platform
