// The installer's signature tail: an installer file, held and verified against a fixed
// publisher certificate (ORVIK_FUZZ_PUBLISHER names its PEM file).
#include "fuzz_common.h"
#include "platform/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
orvik::platform::UpdatePublisher publisher;
std::string path;
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvik::fuzz::start(argc, argv);
    publisher.certificateFile = qEnvironmentVariable("ORVIK_FUZZ_PUBLISHER").toStdString();
    static QTemporaryDir folder; // private: mode 0700
    path = folder.filePath(QStringLiteral("update.run")).toStdString();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!written)
        return 0;
    std::string error;
    auto held = orvik::platform::HeldInstaller::hold(path, error);
    if (held)
        (void)orvik::platform::verifyInstallerSignature(*held, publisher, error);
    return 0;
}
