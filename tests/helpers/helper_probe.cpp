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
// An answer that does not come is "(closed)" when the helper closed the connection.
#include "platform/descriptor_send.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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

std::string run(const std::string& command, const std::string& rest) {
    if (command == "raw" || command == "half" || command == "fds" || command == "big") {
        const int fd = connectHelper();
        if (fd < 0)
            return std::string("(cannot connect: ") + std::strerror(errno) + ")";
        std::string answer;
        if (command == "raw") {
            answer = sendAll(fd, rest + "\n") ? answerOf(fd) : "(send failed)";
        } else if (command == "half") {
            answer = sendAll(fd, rest) ? "sent" : "(send failed)";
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
