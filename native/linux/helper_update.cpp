/*
 * Decides whether an installer handed to the helper is a newer signed version, doing the work in a
 * forked child. startUpdateCheck makes an empty copy and a pipe, then forks. The child seals the
 * source into the copy, verifies its signature, reads the version line, compares it with the
 * installed version using dpkg ordering, writes a verdict and exits. The parent keeps the child,
 * pipe, copy, deadline and a pidfd in an UpdateCheck. updateCheckVerdict then reaps the child and
 * reads the verdict, keeping the copy only on success, while abandon kills the child and releases
 * everything at any point.
 */
#include "helper_update.h"

#include "helper_limits.h"
#include "signed_installer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace orvikvpn::helper {
namespace {

// dpkg's weight of a character in a version's non-digit part: "~" before the end, the end before
// letters, letters before everything else.
int weight(char c) {
    // Digits weigh 0, like the end of the string, so a digit run ends a non-digit comparison.
    // Because "~" weighs -1, "1.0~rc1" sorts before "1.0".
    if (std::isdigit(static_cast<unsigned char>(c)))
        return 0;
    if (std::isalpha(static_cast<unsigned char>(c)))
        return c;
    if (c == '~')
        return -1;
    // Other characters get their code plus 256, placing them after every letter; the terminating
    // NUL weighs 0.
    return c ? c + 256 : 0;
}

// dpkg's comparison of an upstream version or a revision.
int compareParts(const std::string& left, const std::string& right) {
    // Alternates between non-digit runs, compared character by character by weight, and digit
    // runs, compared as numbers.
    const char* a = left.c_str();
    const char* b = right.c_str();
    const auto digit = [](const char* c) { return std::isdigit(static_cast<unsigned char>(*c)); };
    while (*a || *b) {
        // Runs while either side is in a non-digit run; a side that has ended keeps contributing
        // weight 0.
        while ((*a && !digit(a)) || (*b && !digit(b))) {
            const int wa = weight(*a), wb = weight(*b);
            if (wa != wb)
                return wa - wb;
            if (*a)
                ++a;
            if (*b)
                ++b;
        }
        // Leading zeros are skipped, so "007" compares equal to "7".
        while (*a == '0')
            ++a;
        while (*b == '0')
            ++b;
        int firstDifference = 0;
        while (digit(a) && digit(b)) {
            if (!firstDifference)
                firstDifference = *a - *b;
            ++a;
            ++b;
        }
        // After the common digits, a longer run is larger: for "10" against "9", a is still at
        // '0', so the result is 1.
        if (digit(a))
            return 1;
        if (digit(b))
            return -1;
        // Runs of equal length are decided by their first differing digit: "12" against "19" gives
        // '2' - '9', a negative result.
        if (firstDifference)
            return firstDifference;
    }
    return 0;
}

struct Version {
    unsigned long epoch = 0;
    std::string upstream;
    std::string revision;
};

// "2:1.4-3" splits into epoch 2, upstream "1.4" and revision "3". Without a colon the epoch is 0,
// and without a dash the revision is empty. The revision follows the last dash.
Version split(const std::string& text) {
    Version version;
    std::string rest = text;
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        version.epoch = std::strtoul(rest.substr(0, colon).c_str(), nullptr, 10);
        rest.erase(0, colon + 1);
    }
    const std::size_t dash = rest.rfind('-');
    if (dash != std::string::npos) {
        version.revision = rest.substr(dash + 1);
        rest.erase(dash);
    }
    version.upstream = rest;
    return version;
}

// A version must start with a digit, be at most 64 characters, and use only letters, digits and
// ".+~:-".
bool validVersion(const std::string& version) {
    if (version.empty() || version.size() > 64 ||
        !std::isdigit(static_cast<unsigned char>(version.front())))
        return false;
    for (char c : version) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(".+~:-", c))
            return false;
    }
    return true;
}

// Closes every descriptor from 3 on but those kept (the helper's connections among them: a check
// that hangs must not keep a client's connection open).
void keepOnly(std::vector<int> kept) {
    // For kept {9, 4, 5}: the sorted list is 4, 5, 9. Descriptor 3 is closed, nothing falls
    // between 4 and 5, 6 to 8 are closed, then everything from 10 up.
    std::sort(kept.begin(), kept.end());
    unsigned first = 3;
    for (int fd : kept) {
        // Negative descriptors, ones below 3 and duplicates are skipped.
        if (fd < 0 || static_cast<unsigned>(fd) < first)
            continue;
        if (static_cast<unsigned>(fd) > first)
            syscall(SYS_close_range, first, static_cast<unsigned>(fd) - 1, 0);
        first = static_cast<unsigned>(fd) + 1;
    }
    syscall(SYS_close_range, first, ~0U, 0);
}

// The child's side of the check: its verdict into report, then the end.
[[noreturn]] void check(int source, int copy, int report, const std::string& certificate,
                        const std::string& helperPath, const std::string& builtVersion) {
    // The first failing step's text becomes the verdict; only a check that passes every step
    // writes "ok " and the version.
    std::string problem;
    std::string verdict;
    if (!installer::fillAndSeal(copy, source, kMostUpdateBytes, problem) ||
        !installer::verify(copy, certificate, problem)) {
        verdict = problem;
    } else if (const std::string named = namedVersion(copy, problem); named.empty()) {
        verdict = problem;
    } else if (const std::string installed = installedVersion(helperPath, builtVersion);
               compareVersions(named, installed) <= 0) {
        verdict = "its version " + named + " is not newer than the installed version " + installed;
    } else {
        verdict = "ok " + named;
    }
    // Keeps writing through partial writes and EINTR, and gives up on any other error.
    for (std::size_t done = 0; done < verdict.size();) {
        const ssize_t put = write(report, verdict.data() + done, verdict.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        done += static_cast<std::size_t>(put);
    }
    // The child always exits with 0, since the verdict text carries the result; _exit skips the
    // exit handlers the helper's copy of the process inherited.
    _exit(0);
}

} // namespace

// Compares epochs as numbers, then upstream, then revision; the result's sign orders the two.
int compareVersions(const std::string& a, const std::string& b) {
    const Version left = split(a), right = split(b);
    if (left.epoch != right.epoch)
        return left.epoch < right.epoch ? -1 : 1;
    if (const int upstream = compareParts(left.upstream, right.upstream); upstream != 0)
        return upstream;
    return compareParts(left.revision, right.revision);
}

std::string namedVersion(int fd, std::string& error) {
    // pread at offset 0 reads the head without moving the file offset. A failed read leaves the
    // head empty, which gives the error below.
    std::string head(kVersionLookBytes, '\0');
    ssize_t got;
    do
        got = pread(fd, head.data(), head.size(), 0);
    while (got < 0 && errno == EINTR);
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const std::string marker = std::string("\n") + kVersionLine;
    // The version line counts only at the very start of the file or at the start of a line.
    std::size_t at = head.rfind(kVersionLine, 0) == 0 ? 0 : head.find(marker);
    if (at != std::string::npos) {
        // Searches again from at to step past a leading newline; the version runs up to the next
        // single quote.
        at = head.find(kVersionLine, at) + std::strlen(kVersionLine);
        const std::size_t end = head.find('\'', at);
        const std::string version =
            end == std::string::npos ? std::string() : head.substr(at, end - at);
        if (validVersion(version))
            return version;
    }
    error = "the installer names no version (a line " + std::string(kVersionLine) + "...')";
    return {};
}

// The dpkg database is used only when it lists helperPath among the package's files; otherwise the
// built version applies.
std::string installedVersion(const std::string& helperPath, const std::string& builtVersion) {
    std::ifstream files("/var/lib/dpkg/info/orvik-vpn.list");
    bool packaged = false;
    for (std::string line; !packaged && std::getline(files, line);)
        packaged = line == helperPath;
    if (!packaged)
        return builtVersion;
    std::ifstream status("/var/lib/dpkg/status");
    bool ours = false, installed = false;
    std::string version;
    // Records are separated by empty lines. A record counts only if it names the package, its
    // status contains " installed" and its version is valid.
    for (std::string line; std::getline(status, line);) {
        if (line.empty()) {
            if (ours && installed && validVersion(version))
                return version;
            ours = installed = false;
            version.clear();
        } else if (line == "Package: orvik-vpn") {
            ours = true;
        } else if (line.rfind("Status: ", 0) == 0) {
            installed = line.find(" installed") != std::string::npos;
        } else if (line.rfind("Version: ", 0) == 0) {
            version = line.substr(9);
        }
    }
    // Covers a last record that is not followed by an empty line.
    return ours && installed && validVersion(version) ? version : builtVersion;
}

std::string startUpdateCheck(int source, const std::string& certificate,
                             const std::string& helperPath, const std::string& builtVersion,
                             UpdateCheck& started) {
    std::string problem;
    const int copy = installer::emptyCopy(problem);
    if (copy < 0)
        return problem;
    int report[2];
    // O_CLOEXEC keeps the pipe out of any program started later.
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(copy);
        return std::string("pipe: ") + std::strerror(errno);
    }
    const pid_t child = fork();
    // The child resets the signal mask and the listed signals to their defaults, so the deadline's
    // kill and ordinary signals act on it normally.
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
            signal(sig, SIG_DFL);
        // The child closes the read end, and the parent closes the write end below, so the
        // parent's read sees the end of data once the child exits.
        close(report[0]);
        keepOnly({source, copy, report[1]});
        check(source, copy, report[1], certificate, helperPath, builtVersion);
    }
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        close(copy);
        return std::string("fork: ") + std::strerror(errno);
    }
    started.child = child;
    started.report = report[0];
    started.copy = copy;
    // The caller watches this deadline and the pidfd; abandon ends a check that overruns.
    started.deadline = nowMs() + kUpdateCheckDeadlineMs;
    started.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    // Without a pidfd the child cannot be watched, so abandon kills and reaps it.
    if (started.pidfd < 0) {
        abandon(started);
        return std::string("pidfd: ") + std::strerror(errno);
    }
    fcntl(started.pidfd, F_SETFD, FD_CLOEXEC);
    return {};
}

std::string updateCheckVerdict(UpdateCheck& check, std::string& version) {
    int status = 0;
    // Blocks until the child ends; the pidfd signals that moment without blocking.
    while (waitpid(check.child, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared so abandon below does not kill a process already reaped.
    check.child = -1;
    std::string verdict;
    char buffer[1024];
    // Reads to the end of data, stopping once more than 4096 bytes have been gathered.
    for (ssize_t got; (got = read(check.report, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || verdict.size() > 4096)
            break;
        verdict.append(buffer, static_cast<std::size_t>(got));
    }
    // The copy is taken out before abandon so it is not closed, and is put back only on success.
    const int copy = check.copy;
    check.copy = -1;
    abandon(check);
    // The verdict must start with "ok ", the child must have exited with 0, and the copy must
    // still be sealed.
    if (verdict.rfind("ok ", 0) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !installer::isSealed(copy)) {
        close(copy);
        // An "ok" verdict from a child that did not end cleanly is reported as "its check failed".
        return verdict.empty() || verdict.rfind("ok ", 0) == 0 ? "its check failed" : verdict;
    }
    version = verdict.substr(3);
    check.copy = copy;
    return {};
}

// Safe to call at any stage: a running child is killed and reaped, every open descriptor is
// closed, and the check is reset to a default UpdateCheck.
void abandon(UpdateCheck& check) {
    if (check.child > 0) {
        kill(check.child, SIGKILL);
        while (waitpid(check.child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {check.pidfd, check.report, check.copy}) {
        if (fd >= 0)
            close(fd);
    }
    check = UpdateCheck{};
}

} // namespace orvikvpn::helper
