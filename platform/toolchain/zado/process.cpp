/*
 * Runs one tool by path through posix_spawn with the current environment and waits for it to
 * finish. It returns true only on a normal exit with status 0, and reports every other outcome
 * through error.
 */
#include "process.h"

#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>

#include "util.h"

extern char** environ;

namespace zado {

bool runTool(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // posix_spawn takes char* arguments; the strings in argv outlive the call, so their buffers
    // stay valid.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a usable path.
    int rc = posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        error("cannot run %s: %s", argv[0].c_str(), strerror(rc));
        return false;
    }
    int status = 0;
    // An EINTR interruption retries the wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error("lost track of %s: %s", argv[0].c_str(), strerror(errno));
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFSIGNALED(status))
        error("%s was terminated by signal %d", argv[0].c_str(), WTERMSIG(status));
    else
        error("%s failed with exit status %d", argv[0].c_str(), WEXITSTATUS(status));
    return false;
}

}  // namespace zado
