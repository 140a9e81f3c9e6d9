// The one way the library runs a program: an argument vector, never a shell.
#include "utils/programRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "utils/log.h"
#include "utils/owners.h"

namespace {

// Starts argv[0] with the prepared file actions, after which every descriptor
// above standard error is closed: the program inherits nothing of ours, even
// a descriptor another thread opened without close-on-exec. The program
// starts with no signal blocked and SIGPIPE at its default. posix_spawn's
// result: 0, or the error of the spawn, a file action or the exec.
// A program named by an absolute path that cannot be executed is refused
// with its error before anything starts: posix_spawn reports the exec's
// error only where the child shares our memory until it execs, and a
// user-mode emulator (qemu-user) runs that child as a plain fork, whose
// failed exec ends in a status of 127 instead.
int spawnArgv(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions, pid_t& pid) {
    if (argv[0][0] == '/' && access(argv[0].c_str(), X_OK) != 0) return errno;
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (error != 0) return error;
    posix_spawnattr_t attributes;
    error = posix_spawnattr_init(&attributes);
    if (error != 0) return error;
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argp;
    argp.reserve(argv.size() + 1);
    // exec does not write to the argument strings.
    for (const std::string& arg : argv) argp.push_back(const_cast<char*>(arg.c_str()));
    argp.push_back(nullptr);
    error = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, argp.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return error;
}

// Waits for the child, going on after signals; false (errno set) when it
// cannot be waited for.
bool waitChild(pid_t pid, int& status) {
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Owner of a file-actions object.
class FileActions {
public:
    FileActions() : ok_(posix_spawn_file_actions_init(&actions_) == 0) {}
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t& get() { return actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_;
};

}  // namespace

bool runProgram(const std::vector<std::string>& argv, size_t limit, std::string& output) {
    output.clear();
    if (argv.empty() || argv[0].empty()) {
        VQC_LOG_ERR("run program failed: no program\n");
        return false;
    }
    const char* program = argv[0].c_str();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VQC_LOG_ERR("create pipe for %s failed, errno:%d\n", program, errno);
        return false;
    }
    vqc::Fd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t pid = -1;
    int spawned = ENOMEM;
    {
        FileActions actions;
        if (actions.ok() &&
            posix_spawn_file_actions_addopen(&actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&actions.get(), writeEnd.get(), STDOUT_FILENO) == 0) {
            spawned = spawnArgv(argv, actions.get(), pid);
        }
    }
    // Only the program writes into the pipe: its end comes when the program
    // closes its output.
    writeEnd.reset();
    if (spawned != 0) {
        VQC_LOG_ERR("run %s failed, errno:%d\n", program, spawned);
        return false;
    }

    bool complete = true;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(readEnd.get(), chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) break;
        if (got < 0) {
            VQC_LOG_ERR("read output of %s failed, errno:%d\n", program, errno);
            complete = false;
            break;
        }
        if (output.size() + static_cast<size_t>(got) > limit) {
            VQC_LOG_ERR("output of %s exceeds %zu bytes\n", program, limit);
            complete = false;
            break;
        }
        output.append(chunk, static_cast<size_t>(got));
    }
    readEnd.reset();
    // The pipe is gone: a program that keeps writing ends with SIGPIPE, and
    // one that is doing something else is stopped.
    if (!complete) kill(pid, SIGKILL);

    int status = 0;
    if (!waitChild(pid, status)) {
        VQC_LOG_ERR("wait for %s failed, errno:%d\n", program, errno);
        return false;
    }
    if (!complete) return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        VQC_LOG_ERR("%s failed, status:%d\n", program, status);
        return false;
    }
    return true;
}

bool runProgramInFolder(const std::vector<std::string>& argv, const std::string& folder, const std::string& outPath,
                        const std::string& errPath, int& status) {
    if (argv.empty() || argv[0].empty()) {
        VQC_LOG_ERR("run program failed: no program\n");
        return false;
    }
    const char* program = argv[0].c_str();
    constexpr int kLogFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    pid_t pid = -1;
    int spawned = ENOMEM;
    {
        // In this order: the working folder first (a missing one fails the
        // spawn), then the three standard streams.
        FileActions actions;
        if (actions.ok() && posix_spawn_file_actions_addchdir_np(&actions.get(), folder.c_str()) == 0 &&
            posix_spawn_file_actions_addopen(&actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions.get(), STDOUT_FILENO, outPath.c_str(), kLogFlags, 0600) == 0 &&
            posix_spawn_file_actions_addopen(&actions.get(), STDERR_FILENO, errPath.c_str(), kLogFlags, 0600) == 0) {
            spawned = spawnArgv(argv, actions.get(), pid);
        }
    }
    if (spawned != 0) {
        VQC_LOG_ERR("run %s failed, errno:%d\n", program, spawned);
        return false;
    }
    if (!waitChild(pid, status)) {
        VQC_LOG_ERR("run %s failed, errno:%d\n", program, errno);
        return false;
    }
    return true;
}
