// The signed Linux installer: its check against the publisher's certificate and its sealed copy
// in memory. Shared by the client and the privileged helper (plain C++ and OpenSSL).
#include "signed_installer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvikvpn::installer {
namespace {

// kMagicSize leaves out the literal's terminating NUL, so only the marker's characters are
// compared; the trailer is the 8-byte big-endian signature length followed by that marker.
constexpr size_t kMagicSize = sizeof(kMagic) - 1;
constexpr size_t kTrailerSize = 8 + kMagicSize;
// Upper bound on the declared signature length (1 MiB); it also bounds the buffer verify allocates
// for the signature before any of it is parsed.
constexpr uint64_t kMaxSignatureSize = 1 << 20;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
// sk_X509_free releases only the stack, not the certificates in it, so the pinned certificate
// pushed into the signer stack stays owned by its own unique_ptr and is freed once.
struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// Takes the first PEM certificate of the file; null when the file cannot be opened or holds no PEM
// certificate, leaving the reason on OpenSSL's error queue for verify to clear.
std::unique_ptr<X509, X509Free> readCertificate(const std::string& file) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio)
        return nullptr;
    return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Reads exactly size bytes at offset; false on an error or a short file.
bool readAt(int fd, uint64_t offset, unsigned char* out, size_t size) {
    // pread may return fewer bytes than asked, so the loop moves on by what it got; EINTR is
    // retried, while an error or a zero return (end of file before size bytes) gives false.
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<size_t>(got);
    }
    return true;
}

// A source BIO over the bytes [offset, offset + length) of a descriptor, so that the signed
// content is hashed in pieces instead of being held in memory.
struct Range {
    // offset is the next position to read and remaining the bytes still to hand out; failed
    // records an error or an early end of file, so verify can tell a read problem from a bad
    // signature.
    int fd;
    uint64_t offset;
    uint64_t remaining;
    bool failed = false;
};

// read_ex callback of the range BIO: 1 with *read set, 0 once the range is used up, -1 on a failed
// read.
int rangeRead(BIO* bio, char* out, size_t size, size_t* read) {
    auto* range = static_cast<Range*>(BIO_get_data(bio));
    *read = 0;
    if (range->remaining == 0)
        return 0;
    // Each read is capped at remaining, so the signature and trailer after the payload never reach
    // the digest: with 100 bytes left and 4096 asked, at most 100 are read.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, range->remaining));
    ssize_t got;
    do
        got = ::pread(range->fd, out, want, static_cast<off_t>(range->offset));
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        range->failed = true; // an error, or the file shrank under us
        return -1;
    }
    range->offset += static_cast<uint64_t>(got);
    range->remaining -= static_cast<uint64_t>(got);
    *read = static_cast<size_t>(got);
    return 1;
}

// Only end-of-file (true once remaining is 0) and flush (nothing to do) are answered; every other
// command returns 0, meaning unsupported.
long rangeControl(BIO* bio, int command, long, void*) {
    auto* range = static_cast<Range*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_EOF:
        return range->remaining == 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

struct BioMethodFree {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// A new method is made on each call, with a fresh index typed as source/sink and only read and
// ctrl callbacks; null when OpenSSL cannot allocate or set them. In verify it is declared before
// the BIO, so the BIO is freed first.
std::unique_ptr<BIO_METHOD, BioMethodFree> rangeMethod() {
    std::unique_ptr<BIO_METHOD, BioMethodFree> method(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "installer range"));
    if (method && (BIO_meth_set_read_ex(method.get(), rangeRead) != 1 ||
                   BIO_meth_set_ctrl(method.get(), rangeControl) != 1))
        method.reset();
    return method;
}

} // namespace

// In-memory file with close-on-exec and sealing allowed; the descriptor, or -1 with error set.
int emptyCopy(std::string& error) {
    const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
#ifdef MFD_EXEC
    // Kernels that make in-memory files non-executable by default are asked for an executable one.
    int copy = ::memfd_create("update.run", flags | MFD_EXEC);
    // EINVAL here means the kernel does not know MFD_EXEC, so the file is created again without
    // it.
    if (copy < 0 && errno == EINVAL)
        copy = ::memfd_create("update.run", flags);
#else
    int copy = ::memfd_create("update.run", flags);
#endif
    if (copy < 0)
        error = std::string("the installer cannot be copied into memory: ") + std::strerror(errno);
    return copy;
}

// Copies fd from offset 0 with pread, leaving fd's own file position untouched, in 1 MiB pieces
// until pread returns 0. On failure the copy may already hold part of the bytes; the caller closes
// it.
bool fillAndSeal(int copy, int fd, uint64_t most, std::string& error) {
    std::vector<char> buffer(1 << 20);
    for (uint64_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = std::string("the installer cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        offset += static_cast<uint64_t>(got);
        // Checked before the piece is written: with most at 10 MiB and a file one byte longer, the
        // last piece pushes offset past most and is refused unwritten.
        if (offset > most) {
            error = "the installer is larger than " + std::to_string(most) + " bytes";
            return false;
        }
        // write may be partial; each write advances the copy's own offset, so pieces are appended
        // in order.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(copy, buffer.data() + written, size_t(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                error = std::string("the installer cannot be copied into memory: ") +
                        std::strerror(errno);
                return false;
            }
            written += put;
        }
    }
    // The seals come only after filling, since F_SEAL_WRITE blocks every later write; F_SEAL_SEAL
    // stops further seals. Mode 0700 lets only the owner execute the copy.
    if (::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
        ::fchmod(copy, 0700) != 0) {
        error = std::string("the installer's copy cannot be sealed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool isSealed(int copy) {
    constexpr int kAll = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    const int seals = ::fcntl(copy, F_GET_SEALS);
    // fcntl gives -1 for a descriptor that cannot carry seals, which counts as unsealed.
    return seals >= 0 && (seals & kAll) == kAll;
}

int sealedCopy(int fd, std::string& error) {
    const int copy = emptyCopy(error);
    if (copy < 0)
        return -1;
    // UINT64_MAX sets no size limit; on failure the copy is closed so no descriptor is left open.
    if (!fillAndSeal(copy, fd, UINT64_MAX, error)) {
        ::close(copy);
        return -1;
    }
    return copy;
}

bool verify(int fd, const std::string& certificateFile, std::string& error) {
    // Stale entries are cleared so that the error peeked at the end belongs to this verification.
    ERR_clear_error();
    if (certificateFile.empty()) {
        error = "no update publisher is configured";
        return false;
    }
    auto certificate = readCertificate(certificateFile);
    if (!certificate) {
        error = "the publisher's certificate cannot be read";
        ERR_clear_error();
        return false;
    }

    struct stat info {};
    // Only a regular file has a size that fixes where the trailer and signature lie; pipes and
    // devices are refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "the installer cannot be read";
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    unsigned char trailer[kTrailerSize];
    if (fileSize < kTrailerSize) {
        error = "the installer is not signed";
        return false;
    }
    if (!readAt(fd, fileSize - kTrailerSize, trailer, kTrailerSize)) {
        error = "the installer cannot be read";
        return false;
    }
    if (std::memcmp(trailer + 8, kMagic, kMagicSize) != 0) {
        error = "the installer is not signed";
        return false;
    }
    // Big-endian decode: trailer bytes 00 00 00 00 00 00 04 D2 give 1234.
    uint64_t signatureSize = 0;
    for (size_t i = 0; i < 8; ++i)
        signatureSize = (signatureSize << 8) | trailer[i];
    // fileSize is at least kTrailerSize here, so the subtraction cannot wrap. For a 5000-byte
    // file, a 16-byte trailer and a 1234-byte signature, payloadSize is 3750, which is also where
    // the signature starts.
    if (signatureSize == 0 || signatureSize > kMaxSignatureSize ||
        signatureSize > fileSize - kTrailerSize) {
        error = "the installer's signature is damaged";
        return false;
    }
    const uint64_t payloadSize = fileSize - kTrailerSize - signatureSize;

    std::vector<unsigned char> signature(static_cast<size_t>(signatureSize));
    if (!readAt(fd, payloadSize, signature.data(), signature.size())) {
        error = "the installer cannot be read";
        return false;
    }
    // The signature must be exactly its declared length: bytes after it would be covered by
    // neither the signature nor the signed content.
    const unsigned char* cursor = signature.data();
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!cms || cursor != signature.data() + signature.size() || CMS_is_detached(cms.get()) != 1) {
        error = "the installer's signature is damaged";
        ERR_clear_error();
        return false;
    }
    // The stack holds the pinned certificate without owning it.
    std::unique_ptr<STACK_OF(X509), X509StackFree> signers(sk_X509_new_null());
    if (!signers || !sk_X509_push(signers.get(), certificate.get())) {
        error = "out of memory";
        return false;
    }
    const auto method = rangeMethod();
    std::unique_ptr<BIO, BioFree> content(method ? BIO_new(method.get()) : nullptr);
    if (!content) {
        error = "out of memory";
        return false;
    }
    // The Range lives on this stack frame and the BIO only points at it; BIO_set_init marks the
    // BIO usable, since the method has no create callback to do so.
    Range range{fd, 0, payloadSize, false};
    BIO_set_data(content.get(), &range);
    BIO_set_init(content.get(), 1);
    // Only the configured certificate may be the signer (certificates inside the signature are
    // not looked at); being pinned, it is not checked against a chain of authorities.
    const unsigned int flags = CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY;
    // CMS_verify reads the content BIO to its end to hash it; with a null output BIO the content
    // is not copied anywhere.
    const bool verified =
        CMS_verify(cms.get(), signers.get(), nullptr, content.get(), nullptr, flags) == 1;
    // remaining must also be 0, so every payload byte was hashed and a read that ended early is
    // not taken as success.
    if (verified && !range.failed && range.remaining == 0) {
        ERR_clear_error();
        return true;
    }
    // The last queued error picks the message; a verification that passed with an incomplete read,
    // or a failed read, is reported as unreadable rather than as a signature fault.
    const unsigned long failure = ERR_peek_last_error();
    ERR_clear_error();
    if (verified || range.failed)
        error = "the installer cannot be read";
    else if (ERR_GET_LIB(failure) == ERR_LIB_CMS &&
             ERR_GET_REASON(failure) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND)
        error = "the installer is not signed by the publisher";
    else if (ERR_GET_LIB(failure) == ERR_LIB_CMS &&
             (ERR_GET_REASON(failure) == CMS_R_VERIFICATION_FAILURE ||
              ERR_GET_REASON(failure) == CMS_R_CONTENT_VERIFY_ERROR))
        error = "the installer was changed after it was signed";
    else
        error = "the installer's signature is not valid";
    return false;
}

} // namespace orvikvpn::installer
