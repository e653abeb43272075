// Test helper: talks to the privileged helper's socket as whichever user runs it. Reads one
// command a line from standard input and answers one line each:
//   raw <text>            a new connection: sends the text and a line end, answers the answer
//   start <document>      the tunnel's connection (kept open): a start request for the
//                         document file's content, with this folder and a pipe for the engine's
//                         error output; answers the answer
//   start-closed <document>  the same, asking the helper to fail closed (its firewall table)
//   fds <n> <text>        a new connection: sends the text with n descriptors (/dev/null)
//   big <bytes>           a new connection: sends that many bytes without a line end
//   half <text>           a new connection: sends the text without a line end, then closes
//   close                 closes the tunnel's connection
//   file <path> <text>    a new connection: sends the text with that file opened for reading
//   hold <n>              opens n connections that send nothing and keeps those the helper kept;
//                         answers "<kept> kept, <refused> refused: <the first refusal>"
//   late <text>           a new connection: sends the text without a line end and waits for the
//                         helper to answer and close; answers "<answer> after <ms> ms"
//   gone <text>           a child process connects, sends the text and ends; this process reads
//                         the answer on the same connection; answers "<child pid> <answer>"
// An answer that does not come is "(closed)" when the helper closed the connection.
#include "platform/descriptor_send.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string socketPath;
int tunnel = -1;
int engineErrors = -1;

int connectHelper() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data, const std::vector<int>& fds = {}) {
    return orvik::platform::sendWithDescriptors(fd, data, fds);
}

// Keeps the engine's error output flowing (it is not looked at).
void drainEngine() {
    if (engineErrors < 0)
        return;
    char buffer[4096];
    while (read(engineErrors, buffer, sizeof buffer) > 0) {
    }
}

std::string answerOf(int fd) {
    std::string received;
    char buffer[4096];
    while (received.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return "(no answer)";
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return received.empty() ? "(closed)" : received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    drainEngine();
    return received.substr(0, received.find('\n'));
}

std::string jsonText(const std::string& text) {
    std::string quoted = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            quoted += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else
            quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

std::vector<int> held;

// How many of the connections got an answer (a refusal) at once, and the first such answer.
std::string hold(std::size_t count) {
    std::vector<int> opened;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = connectHelper();
        if (fd < 0)
            return std::string("(cannot connect: ") + std::strerror(errno) + ")";
        opened.push_back(fd);
    }
    // The helper answers a refused one at once (some may still wait in its backlog): answers
    // are taken until a second passes without one, well before a kept one's time is up.
    std::size_t refused = 0;
    std::string first;
    for (;;) {
        std::vector<pollfd> waiting;
        for (int fd : opened) {
            if (fd >= 0)
                waiting.push_back({fd, POLLIN, 0});
        }
        if (waiting.empty() || poll(waiting.data(), waiting.size(), 1000) <= 0)
            break;
        for (const pollfd& p : waiting) {
            if (!p.revents)
                continue;
            char buffer[4096];
            const ssize_t got = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (first.empty() && got > 0)
                first.assign(buffer, static_cast<std::size_t>(got));
            ++refused;
            close(p.fd);
            for (int& fd : opened) {
                if (fd == p.fd)
                    fd = -1;
            }
        }
    }
    for (int fd : opened) {
        if (fd >= 0)
            held.push_back(fd);
    }
    if (!first.empty() && first.back() == '\n')
        first.pop_back();
    return std::to_string(count - refused) + " kept, " + std::to_string(refused) +
           " refused: " + first;
}

std::string run(const std::string& command, const std::string& rest) {
    if (command == "hold")
        return hold(std::stoul(rest));
    if (command == "late") {
        const auto began = std::chrono::steady_clock::now();
        const int fd = connectHelper();
        if (fd < 0 || !sendAll(fd, rest))
            return "(cannot send)";
        std::string received;
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1)
                break;
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        close(fd);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        if (!received.empty() && received.back() == '\n')
            received.pop_back();
        return (received.empty() ? std::string("(closed)") : received) + " after " +
               std::to_string(took.count()) + " ms";
    }
    if (command == "gone") {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        const pid_t child = fork();
        if (child == 0) {
            // The connection's credentials are this child's; it is gone before polkit answers.
            // It stays until polkit has been asked (at once), and ends before the answer comes
            // (seconds later).
            const bool sent =
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                sendAll(fd, rest + "\n");
            usleep(1500 * 1000);
            _exit(sent ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const std::string answer = WIFEXITED(status) && WEXITSTATUS(status) == 0
                                       ? answerOf(fd)
                                       : std::string("(the child could not send)");
        close(fd);
        return std::to_string(child) + " " + answer;
    }
    if (command == "raw" || command == "half" || command == "fds" || command == "big" ||
        command == "file") {
        const int fd = connectHelper();
        if (fd < 0)
            return std::string("(cannot connect: ") + std::strerror(errno) + ")";
        std::string answer;
        if (command == "raw") {
            answer = sendAll(fd, rest + "\n") ? answerOf(fd) : "(send failed)";
        } else if (command == "half") {
            answer = sendAll(fd, rest) ? "sent" : "(send failed)";
        } else if (command == "file") {
            const std::size_t space = rest.find(' ');
            const int file = open(rest.substr(0, space).c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0)
                answer = std::string("(cannot open: ") + std::strerror(errno) + ")";
            else
                answer = sendAll(fd, rest.substr(space + 1) + "\n", {file}) ? answerOf(fd)
                                                                            : "(send failed)";
            if (file >= 0)
                close(file);
        } else if (command == "big") {
            // The helper may answer and close before everything is sent.
            sendAll(fd, std::string(std::stoul(rest), 'a'));
            answer = answerOf(fd);
        } else {
            std::istringstream in(rest);
            std::size_t count = 0;
            in >> count;
            std::string text;
            std::getline(in >> std::ws, text);
            std::vector<int> fds;
            for (std::size_t i = 0; i < count; ++i)
                fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
            answer = sendAll(fd, text + "\n", fds) ? answerOf(fd) : "(send failed)";
            for (int each : fds)
                close(each);
        }
        close(fd);
        return answer;
    }
    if (command == "start" || command == "start-closed") {
        std::ifstream file(rest);
        std::stringstream document;
        document << file.rdbuf();
        if (tunnel >= 0)
            close(tunnel);
        tunnel = connectHelper();
        if (tunnel < 0)
            return std::string("(cannot connect: ") + std::strerror(errno) + ")";
        int pipe[2];
        if (pipe2(pipe, O_CLOEXEC) != 0)
            return "(no pipe)";
        if (engineErrors >= 0)
            close(engineErrors);
        engineErrors = pipe[0];
        fcntl(engineErrors, F_SETFL, O_NONBLOCK);
        const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::string request =
            "{\"request\":\"start\",\"document\":" + jsonText(document.str()) +
            (command == "start-closed" ? ",\"firewall\":true}\n" : "}\n");
        const bool sent = sendAll(tunnel, request, {folder, pipe[1]});
        close(folder);
        close(pipe[1]);
        return sent ? answerOf(tunnel) : "(send failed)";
    }
    if (command == "close") {
        if (tunnel >= 0)
            close(tunnel);
        tunnel = -1;
        return "closed";
    }
    return "(unknown command)";
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: helper_probe SOCKET\n";
        return 2;
    }
    socketPath = argv[1];
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        std::cout << run(command, rest) << std::endl;
    }
    return 0;
}
