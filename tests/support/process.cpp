/*
 * Starts child processes through posix_spawnp and collects what they print. run and runMerged go
 * through spawn, which wires standard output (and standard error, apart or merged) to
 * close-on-exec pipes, starts the program with startProcess, closes its own write ends, drains the
 * pipes with poll, and only then reaps the child. Child instead sends both streams to a file and
 * leaves the waiting to wait() or the destructor. readelf and hasLine build on runMerged and on
 * whitespace-split words.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"

// The process's environment, copied by childEnvironment at each start, so variables changed with
// setenv before a run show in the child.
extern char** environ;

namespace vqtest {

namespace {

// Both ends of a pipe, closed when it goes away.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe() = default;
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    // O_CLOEXEC keeps these ends out of the child; only the copies dup2 places on descriptors 1
    // and 2 survive exec.
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    // Leaves -1 behind, so a second call, or the destructor after it, closes nothing more.
    void closeEnd(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

// The test's environment with the extra entries applied in order.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    // Each extra entry first removes every entry of the same name, then adds itself only when it
    // holds '='. With extra {"A=1", "B", "A=2"}, the test's A and B go, A=1 is added and then
    // replaced by A=2, and B stays absent.
    for (const std::string& entry : extra) {
        const size_t eq = entry.find('=');
        const std::string prefix = entry.substr(0, eq) + "=";
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }),
                  env.end());
        if (eq != std::string::npos) env.push_back(entry);
    }
    return env;
}

// The pointers, ended by a null as exec expects, hold only while `strings` lives and is not
// resized.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Reads the pipes until every writer is gone; both at once, so a child
// filling one while the other is waited on cannot stall.
void drain(int outFd, std::string& out, int errFd, std::string& err) {
    // When the streams are merged errFd is -1, which poll ignores, so the loop ends on the one
    // pipe alone.
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // A timeout of -1 waits without limit; any poll error but EINTR stops reading and keeps
        // what was gathered.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll skips negative descriptors
            }
        }
    }
}

// Starts argv[0] with the options and the file actions; returns
// posix_spawnp's result.
int startProcess(const std::vector<std::string>& argv, const RunOptions& options,
                 posix_spawn_file_actions_t* actions, pid_t& pid) {
    // The chdir is done in the child before exec, so a relative argv[0] counts from cwd.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(actions, options.cwd.c_str());
    std::vector<std::string> args = argv;
    std::vector<std::string> env = childEnvironment(options.env);
    // argp and envp point into args and env, which live until posix_spawnp has returned.
    std::vector<char*> argp = pointers(args), envp = pointers(env);
    return posix_spawnp(&pid, argp[0], actions, nullptr, argp.data(), envp.data());
}

// Reaps the child; false when it cannot be waited for.
bool waitFor(pid_t pid, int& ws) {
    pid_t waited;
    // Retried only when a signal interrupts waitpid; any other failure gives false.
    while ((waited = waitpid(pid, &ws, 0)) < 0 && errno == EINTR) {
    }
    return waited == pid;
}

RunResult spawn(const std::vector<std::string>& argv, const RunOptions& options, bool merge) {
    RunResult r;
    // A failure to start is reported where the program's standard error
    // would have gone.
    std::string& failure = merge ? r.out : r.err;
    if (argv.empty()) {
        failure = "no program to run";
        return r;
    }
    Pipe outPipe, errPipe;
    // The error pipe is made only when the streams are kept apart; with merge it stays at -1.
    if (!outPipe.open() || (!merge && !errPipe.open())) {
        failure = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child applies the file actions in order: standard input from /dev/null, then the write
    // ends copied onto 1 and 2.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, merge ? outPipe.fd[1] : errPipe.fd[1], 2);
    // Every pipe end is close-on-exec; the duplicates on 1 and 2 are not.
    pid_t pid = 0;
    const int rc = startProcess(argv, options, &actions, pid);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends before draining; its own copies would otherwise keep the
    // pipes open, and drain would never see end of file.
    outPipe.closeEnd(1);
    errPipe.closeEnd(1);
    // posix_spawnp returns an error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        failure = "cannot run " + argv[0] + (options.cwd.empty() ? "" : " in " + options.cwd) + ": " +
                std::strerror(rc);
        return r;
    }
    drain(outPipe.fd[0], r.out, errPipe.fd[0], r.err);
    int ws = 0;
    // status stays -1 when the child ended by a signal or could not be reaped.
    if (waitFor(pid, ws) && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    return r;
}

// Splits on any run of whitespace; a blank line gives no words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string t; in >> t;) w.push_back(t);
    return w;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    return spawn(argv, options, false);
}

RunResult runMerged(const std::vector<std::string>& argv, const RunOptions& options) {
    return spawn(argv, options, true);
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options, const std::string& outputPath) {
    if (argv.empty()) {
        error_ = "no program to run";
        return;
    }
    const std::string output = outputPath.empty() ? "/dev/null" : outputPath;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND with O_CREAT: an existing file keeps its contents, and the 0644 mode applies only
    // when the file is made.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Descriptor 1 is opened before it is copied onto 2, so both streams reach the same open file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = startProcess(argv, options, &actions, pid);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error_ = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return;
    }
    // pid_ is set only here, so started() stays false after any failed start.
    pid_ = pid;
}

Child::~Child() {
    if (started() && !reaped_) {
        // Killed before the wait, so the destructor never blocks on a child that keeps running.
        kill(pid_, SIGKILL);
        wait();
    }
}

// Once reaped, the pid no longer belongs to this child, so no signal is sent.
bool Child::signal(int sig) { return started() && !reaped_ && kill(pid_, sig) == 0; }

int Child::wait() {
    if (!started()) return -1;
    if (!reaped_) {
        int ws = 0;
        // An exit with 3 gives 3; death by SIGKILL (9) gives 137; a failed waitpid leaves -1.
        if (waitFor(pid_, ws)) status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
        // Set even when waitpid failed, so later calls return the stored status without waiting
        // again.
        reaped_ = true;
    }
    return status_;
}

RunResult readelf(const std::vector<uint8_t>& image, std::vector<std::string> options) {
    // The folder and the image go away when this returns, after readelf has run.
    TempDir dir;
    const std::string path = dir.file("image.elf");
    if (!writeText(path, std::string(image.begin(), image.end()))) {
        RunResult r;
        // Reported in out with status -1, as runMerged reports a failed start.
        r.out = "cannot write " + path;
        return r;
    }
    // With options {"-l"} the command becomes llvm-readelf-14 -l <folder>/image.elf.
    options.insert(options.begin(), kReadelf);
    options.push_back(path);
    return runMerged(options);
}

bool hasLine(const std::string& text, const std::string& want) {
    const std::vector<std::string> w = words(want);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> t = words(line);
        // Words must match whole and in a row: want "LOAD 0x1000" finds "  LOAD   0x1000 R" but
        // not "LOAD 0x10000". An empty want matches the first line that has any word.
        if (std::search(t.begin(), t.end(), w.begin(), w.end()) != t.end()) return true;
    }
    return false;
}

}  // namespace vqtest
