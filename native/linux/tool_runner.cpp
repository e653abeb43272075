/*
 * Runs a tool found in PATH without a shell and gathers what it prints. The child gets standard
 * input from /dev/null and pipes for standard output and error output. Both pipes are read with
 * poll until each reaches end of file or the shared deadline passes. The child is then reaped
 * under that same deadline, or killed once it has passed. findInPath resolves the program first,
 * and failure() turns a ToolResult into a short message.
 */
#include "tool_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvikvpn {
namespace {

using Clock = std::chrono::steady_clock;

// Strips only trailing newlines, carriage returns, spaces and tabs; leading white space stays.
void trimEnd(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.pop_back();
}

// Clamps to 0 once the deadline has passed, and callers treat 0 as "time is up".
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for the child until the deadline; kills it after that. Returns its exit code, or -1.
int reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        // Checks without blocking every 2 ms, so the deadline is kept to within about that much.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        if (remainingMs(deadline) == 0)
            break;
        usleep(2000);
    }
    // The blocking wait after SIGKILL collects the child so no zombie is left.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

} // namespace

std::string ToolResult::failure() const {
    // When nothing started, errors already holds the reason (not found, pipe or spawn failure).
    // Example: exit 2 with errors "bad\nmore" gives "exit code 2: bad".
    if (!started)
        return errors;
    std::string text =
        exitCode < 0 ? "did not end in time" : "exit code " + std::to_string(exitCode);
    if (!errors.empty())
        text += ": " + errors.substr(0, errors.find('\n'));
    return text;
}

std::string findInPath(const std::string& name) {
    // A name with a slash is refused, so only a PATH lookup can choose the program.
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The `<=` lets the entry after the last colon be checked. Empty and relative entries are
    // skipped, so "/usr/bin::bin" tries only /usr/bin.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = dir + "/" + name;
            struct stat info {};
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

ToolResult runTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    ToolResult result;
    // With no arguments, started stays false and errors empty, so failure() gives "".
    if (arguments.empty())
        return result;
    const std::string program = findInPath(arguments[0]);
    if (program.empty()) {
        result.errors = arguments[0] + " not found";
        return result;
    }
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.errors = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        result.errors = std::string("pipe: ") + std::strerror(errno);
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3); // nothing of the client leaks in
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    // The child starts with no blocked signals and default SIGPIPE, SIGINT and SIGTERM, whatever
    // the client's own mask and handlers.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent drops its write ends so that reads see end of file once the child's copies close.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        result.errors = program + ": " + std::strerror(spawned);
        return result;
    }
    result.started = true;

    const Clock::time_point deadline = Clock::now() + limit;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    int open = 2;
    while (open > 0) {
        const int wait = remainingMs(deadline);
        if (wait == 0)
            break;
        const int ready = poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            // Past 64 KiB a pipe is still drained but its data is dropped. The size check comes
            // before the append, so a sink can exceed the cap by up to 4095 bytes.
            if (got > 0 && sinks[i]->size() < 65536) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    // If reading stopped at the deadline, reap finds no time left and kills the child at once.
    result.exitCode = reap(pid, deadline);
    trimEnd(result.output);
    trimEnd(result.errors);
    return result;
}

} // namespace orvikvpn
