// Linux: the installer carries a detached CMS signature at its end (see installer.h); the signer
// must be exactly the configured publisher certificate, and the signature must cover every byte
// before it. The check itself is shared with the privileged helper (native/linux).
#include "platform/installer.h"

#include "linux/signed_installer.h"

#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::platform {

static_assert(std::string_view(kSignatureMagic) == orvikvpn::installer::kMagic);

std::unique_ptr<HeldInstaller> HeldInstaller::hold(const std::filesystem::path& heldPath,
                                                   std::string& error) {
    // Only a private file of this user, in a folder only this user can write, reached without
    // following a link.
    const std::string path = heldPath.native();
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dir = openPrivateFolder(folder, error);
    if (dir < 0)
        return nullptr;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int failure = errno;
    ::close(dir);
    if (fd < 0) {
        error = std::string("the installer cannot be opened: ") + std::strerror(failure);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 022) != 0) {
        error = "the installer is not a private file of this user";
        ::close(fd);
        return nullptr;
    }
    // Another process of this user can still write into the file, even after a check of it:
    // what is checked and started is a sealed copy in memory that nobody can change.
    const int sealed = orvikvpn::installer::sealedCopy(fd, error);
    ::close(fd);
    if (sealed < 0)
        return nullptr;
    return std::unique_ptr<HeldInstaller>(new HeldInstaller(path, sealed));
}

HeldInstaller::~HeldInstaller() {
    ::close(static_cast<int>(handle_));
}

bool verifyInstallerSignature(const HeldInstaller& installer, const UpdatePublisher& publisher,
                              std::string& error) {
    return orvikvpn::installer::verify(static_cast<int>(installer.handle()),
                                       publisher.certificateFile, error);
}

} // namespace orvik::platform
