// What the code under test opens, for programs linked with VQC_OPEN_WRAP
// (tests/CMakeLists.txt: -Wl,--wrap= for open, open64, openat, openat64,
// their checked forms __open_2 and the like, fopen and fopen64). Every way
// the library opens a path by name goes through one of them, so a watch
// sees the flags of every open of the paths it names, whichever call the
// code uses.
//
// An open that would wait on a FIFO (one end asked for without
// O_NONBLOCK) is recorded and refused here with EWOULDBLOCK instead of
// being made: the test then fails at once on the record, rather than hang.
// Opens of paths no watch names go straight through.
#pragma once

#include <string>
#include <vector>

namespace vqtest::opens {

struct Open {
    std::string call;  // "open", "openat", "fopen", ...
    std::string path;  // as given, joined to the folder it is relative to
    int flags;         // fopen's mode as the open flags it stands for ("e": O_CLOEXEC)
    bool wouldWait;    // a FIFO opened for reading or writing without O_NONBLOCK
};

// Records the opens of `paths` (files, or folders with everything below
// them) made while it lives, on any thread. One watch at a time.
class Watch {
public:
    explicit Watch(std::vector<std::string> paths);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    std::vector<Open> opens() const;
    // One line per open that was not close-on-exec or would have waited;
    // empty when every open was sound.
    std::vector<std::string> faults() const;
};

}  // namespace vqtest::opens
