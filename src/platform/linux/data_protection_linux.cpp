/*
 * Encrypts secrets with AES-256-GCM under a 32-byte key kept in protection.key in the folder given
 * to makeDataProtector, and decrypts them again. protect() creates the key file on first use,
 * while unprotect() only reads it, so nothing can be decrypted before something has been
 * protected. Each call reads the key from the file afresh; nothing is cached between calls. The
 * protected form is kProtectedPrefix followed by the Base64 of nonce, ciphertext and tag, which
 * unprotect() takes apart in that order.
 */
#include "platform/data_protection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvik::platform {
namespace {

constexpr size_t kKeySize = 32;
// Drawn anew for every protect() call and stored in front of the ciphertext.
constexpr size_t kNonceSize = 12;
// Stored after the ciphertext; unprotect() refuses data shorter than nonce plus tag.
constexpr size_t kTagSize = 16;

std::string base64Encode(const std::vector<unsigned char>& data) {
    // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
    // NUL, hence the extra byte; its count leaves out the NUL, which the resize drops. Example: 33
    // bytes give 44 characters in a 45-byte buffer.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> base64Decode(const std::string& text) {
    // Only whole four-character groups are accepted; the caller reports anything else as damaged.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts three bytes for every group, including the zero bytes that stand for
    // '=' padding, so one or two are taken off: a last group ending in "==" counts 3 and keeps 1.
    size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

class LinuxProtector final : public DataProtector {
public:
    explicit LinuxProtector(std::string folder) : folder_(std::move(folder)) {}

    std::optional<std::string> protect(const std::string& plain, std::string& error) override {
        // create is true, so the first protect() writes a new key file when none exists.
        auto key = loadKey(true, error);
        if (!key)
            return std::nullopt;
        // Nonce, then ciphertext as long as plain (GCM adds no padding), then tag: 5 plain bytes
        // give 12 + 5 + 16 = 33 bytes.
        std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
        if (RAND_bytes(out.data(), kNonceSize) != 1) {
            error = "no random bytes";
            return std::nullopt;
        }
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        // The chain stops at the first failing step; the final call adds no bytes for GCM, and the
        // tag lands right after the ciphertext.
        bool ok =
            ctx &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                out.data() + kNonceSize + plain.size()) == 1;
        // Freed on both paths, so a failure does not leave the context allocated.
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) {
            error = "encryption failed";
            return std::nullopt;
        }
        return std::string(kProtectedPrefix) + base64Encode(out);
    }

    std::optional<std::string> unprotect(const std::string& text, std::string& error) override {
        const std::string prefix = kProtectedPrefix;
        // A text shorter than the prefix also fails this comparison, so plain values from an older
        // store end here.
        if (text.compare(0, prefix.size(), prefix) != 0) {
            error = "not a protected value";
            return std::nullopt;
        }
        auto data = base64Decode(text.substr(prefix.size()));
        // An empty body is allowed and decrypts to an empty string.
        if (!data || data->size() < kNonceSize + kTagSize) {
            error = "protected value is damaged";
            return std::nullopt;
        }
        // create is false: with no key file this fails at open instead of making a key that could
        // not decrypt the value anyway.
        auto key = loadKey(false, error);
        if (!key)
            return std::nullopt;
        const size_t bodySize = data->size() - kNonceSize - kTagSize;
        std::string plain(bodySize, '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        // The tag must be set before DecryptFinal_ex, which is where a wrong key or altered bytes
        // make the check fail.
        bool ok =
            ctx &&
            EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), data->data()) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              data->data() + kNonceSize, static_cast<int>(bodySize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                                data->data() + kNonceSize + bodySize) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) ==
                1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) {
            error = "protected value cannot be decrypted with this user's key";
            return std::nullopt;
        }
        return plain;
    }

private:
    std::optional<std::vector<unsigned char>> loadKey(bool create, std::string& error) {
        const std::string path = folder_ + "/protection.key";
        std::vector<unsigned char> key(kKeySize);
        // O_NOFOLLOW makes a symbolic link at the key's path fail to open instead of being read.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT && create) {
            if (RAND_bytes(key.data(), kKeySize) != 1) {
                error = "no random bytes";
                return std::nullopt;
            }
            // O_EXCL with mode 0600: when two processes race to create the key, only one writes it
            // and the other sees EEXIST.
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                bool written = write(fd, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize) &&
                               fsync(fd) == 0;
                close(fd);
                if (written)
                    return key;
                // A partly written file is removed so that a later call creates the key again
                // instead of refusing it as damaged.
                unlink(path.c_str());
                error = "cannot write key file " + path;
                return std::nullopt;
            }
            if (errno != EEXIST) {
                error = "cannot create key file " + path + ": " + std::strerror(errno);
                return std::nullopt;
            }
            // Another process created the key meanwhile; it is read and checked like any existing
            // key.
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd < 0) {
            error = "cannot open key file " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        struct stat info {};
        // An existing key is accepted only when the real user owns it and it has no group or other
        // permission bits.
        if (fstat(fd, &info) != 0 || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
            close(fd);
            error = "key file " + path + " must belong to this user and be readable by nobody else";
            return std::nullopt;
        }
        ssize_t got = read(fd, key.data(), kKeySize);
        close(fd);
        // A file shorter than 32 bytes is refused.
        if (got != static_cast<ssize_t>(kKeySize)) {
            error = "key file " + path + " is damaged";
            return std::nullopt;
        }
        return key;
    }

    std::string folder_;
};

} // namespace

std::unique_ptr<DataProtector> makeDataProtector(const std::string& keyFolder) {
    return std::make_unique<LinuxProtector>(keyFolder);
}

} // namespace orvik::platform
