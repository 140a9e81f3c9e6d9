// Running programs: the library starts every program (the compiler driver,
// the toolchain's version queries) through these two functions, from an
// argument vector and never through a shell.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Runs argv[0] (a path; no PATH search) with the rest of argv as its
// arguments, directly, never through a shell: standard input from
// /dev/null, standard output read through a pipe into `output` (at most
// `limit` bytes: a program that writes more is stopped and fails), standard
// error shared with ours. Our own descriptors are all close-on-exec, so the
// program inherits none of them. True when it ran and exited with status 0
// within the limit (failures are logged at err).
bool runProgram(const std::vector<std::string>& argv, size_t limit, std::string& output);

// Runs argv[0] (a path; no PATH search) with the rest of argv as its
// arguments, directly, never through a shell, in the working folder
// `folder`: standard input from /dev/null, standard output into `outPath`
// and standard error into `errPath` (each created or emptied, mode 0600 when
// created, a link in its place not followed), and no other descriptor of the
// process inherited. Waits for the program (going on after signals) and
// gives its wait status as waitpid reports it: an exit status n shows as
// n << 8, a program killed by a signal shows the signal. False, with
// "run %s failed, errno:%d\n" at err, when it could not be started (no such
// program, a missing working folder, a log that cannot be created) or waited
// for.
bool runProgramInFolder(const std::vector<std::string>& argv, const std::string& folder, const std::string& outPath,
                        const std::string& errPath, int& status);
