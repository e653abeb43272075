#include "library_log.h"

#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace orvikvpn {
namespace {

std::mutex logMutex;

} // namespace

void libraryLog(const std::string& line) {
    std::lock_guard lock(logMutex);
    // Readable by the user only: it names servers and addresses.
    int fd = open("lib_win/liborvikvpn.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0600);
    if (fd < 0)
        return;
    fchmod(fd, 0600); // also a log an older version left readable by others
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string text = std::string(stamp) + ' ' + line + '\n';
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
}

} // namespace orvikvpn
