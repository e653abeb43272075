// Test helper: calls the real native library from inside a network namespace or a private
// D-Bus session. Reads one command a line from standard input and answers one line each:
//   <Export> [argument]     calls the export, answers its text ("done" for void exports)
//   engine <document>       starts lib_win/sing-box run -c <document> as a child, hands it to
//                           AssignToJobObject and answers its process id
//   run <program> [args]    runs a program (no shell), answers its output on one line
//   connect <addr> <port>   opens a TCP connection, answers the first line the peer sends
// With the arguments "serve <addr> <port>" it instead answers every TCP connection with
// "orvik" until it is killed.
#include "orvikvpn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

bool parseEndpoint(const std::string& host, const std::string& port, sockaddr_storage& address,
                   socklen_t& length) {
    address = {};
    const int number = std::atoi(port.c_str());
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(number));
        length = sizeof *in;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(number));
        length = sizeof *in6;
        return true;
    }
    return false;
}

std::string connectTo(const std::string& host, const std::string& port) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!parseEndpoint(host, port, address, length))
        return "failed: bad address";
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::string("failed: ") + std::strerror(errno);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
        answer = std::string("failed: ") + std::strerror(errno);
    } else {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) {
            answer = "failed: no answer";
        } else {
            char buffer[64] = {};
            ssize_t got = read(fd, buffer, sizeof buffer - 1);
            answer = got > 0 ? oneLine(buffer) : std::string("failed: ") + std::strerror(errno);
        }
    }
    close(fd);
    return answer;
}

int serve(const std::string& host, const std::string& port) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!parseEndpoint(host, port, address, length))
        return 2;
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, 8) != 0) {
        std::cout << "failed: " << std::strerror(errno) << std::endl;
        return 1;
    }
    std::cout << "listening" << std::endl;
    for (;;) {
        int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        const char greeting[] = "orvik\n";
        ssize_t sent = write(peer, greeting, sizeof greeting - 1);
        (void)sent;
        close(peer);
    }
}

std::string startEngine(const std::string& document) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "lib_win/engine-output.log",
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = "lib_win/sing-box";
    std::vector<std::string> args = {program, "run", "-c", document};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return std::string("failed: ") + std::strerror(failed);
    char* assigned = AssignToJobObject(pid);
    std::string answer = assigned;
    FreeString(assigned);
    if (answer != "success") {
        kill(pid, SIGKILL);
        return "failed: " + answer;
    }
    return std::to_string(pid);
}

std::string runProgram(const std::vector<std::string>& words) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "failed: pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args(words.begin() + 1, words.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while (failed == 0 && (got = read(out[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    if (failed != 0)
        return std::string("failed: ") + std::strerror(failed);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "failed: exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return oneLine(output);
}

std::string released(char* text) {
    std::string copy = text ? text : "(null)";
    FreeString(text);
    return copy;
}

std::string kept(const char* text) {
    return text ? text : "(null)";
}

std::string call(const std::string& command, const std::string& argument) {
    const char* arg = argument.c_str();
    if (command == "GetSingInterface")
        return released(GetSingInterface());
    if (command == "RedirectToTun")
        return released(RedirectToTun(arg));
    if (command == "CreatePingRoute")
        return kept(CreatePingRoute(arg));
    if (command == "SetSystemProxy")
        return kept(SetSystemProxy(arg));
    if (command == "AddFirewallRule")
        return released(AddFirewallRule(arg));
    if (command == "CheckFirewallRule")
        return released(CheckFirewallRule());
    if (command == "DeleteFirewallRule")
        return released(DeleteFirewallRule());
    if (command == "StopSingBox")
        StopSingBox();
    else if (command == "CleanProxy")
        CleanProxy();
    else
        return "unknown command " + command;
    return "done";
}

} // namespace

int main(int argc, char* argv[]) {
    // Ends with the test that started it, also when that test is killed.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        return 1;
    if (argc == 4 && std::string(argv[1]) == "serve")
        return serve(argv[2], argv[3]);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        if (words.empty())
            continue;
        const std::size_t space = line.find(' ');
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        std::string answer;
        if (words[0] == "engine" && words.size() == 2)
            answer = startEngine(words[1]);
        else if (words[0] == "run" && words.size() >= 2)
            answer = runProgram(words);
        else if (words[0] == "connect" && words.size() == 3)
            answer = connectTo(words[1], words[2]);
        else
            answer = call(words[0], argument);
        std::cout << answer << std::endl;
    }
    return 0;
}
