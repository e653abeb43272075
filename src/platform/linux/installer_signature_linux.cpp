// Linux: the installer carries a detached CMS signature at its end (see installer.h); the signer
// must be exactly the configured publisher certificate, and the signature must cover every byte
// before it.
#include "platform/installer.h"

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
#include <unistd.h>

namespace orvik::platform {
namespace {

constexpr size_t kMagicSize = sizeof(kSignatureMagic) - 1;
constexpr size_t kTrailerSize = 8 + kMagicSize;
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
struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

std::unique_ptr<X509, X509Free> readCertificate(const std::string& file) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio)
        return nullptr;
    return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The whole file from its start, through the held descriptor.
bool readAll(int fd, std::string& data) {
    data.clear();
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        data.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
}

} // namespace

std::unique_ptr<HeldInstaller> HeldInstaller::hold(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "the installer cannot be read";
        return nullptr;
    }
    return std::unique_ptr<HeldInstaller>(new HeldInstaller(path, fd));
}

HeldInstaller::~HeldInstaller() {
    ::close(static_cast<int>(handle_));
}

bool verifyInstallerSignature(const HeldInstaller& installer, const UpdatePublisher& publisher,
                              std::string& error) {
    ERR_clear_error();
    if (publisher.certificateFile.empty()) {
        error = "no update publisher is configured";
        return false;
    }
    auto certificate = readCertificate(publisher.certificateFile);
    if (!certificate) {
        error = "the publisher's certificate cannot be read";
        ERR_clear_error();
        return false;
    }

    std::string data;
    if (!readAll(static_cast<int>(installer.handle()), data)) {
        error = "the installer cannot be read";
        return false;
    }
    if (data.size() < kTrailerSize ||
        std::memcmp(data.data() + data.size() - kMagicSize, kSignatureMagic, kMagicSize) != 0) {
        error = "the installer is not signed";
        return false;
    }
    uint64_t signatureSize = 0;
    for (size_t i = 0; i < 8; ++i)
        signatureSize =
            (signatureSize << 8) | static_cast<unsigned char>(data[data.size() - kTrailerSize + i]);
    if (signatureSize == 0 || signatureSize > kMaxSignatureSize ||
        signatureSize > data.size() - kTrailerSize) {
        error = "the installer's signature is damaged";
        return false;
    }
    const size_t payloadSize = data.size() - kTrailerSize - signatureSize;

    std::unique_ptr<BIO, BioFree> signatureBio(
        BIO_new_mem_buf(data.data() + payloadSize, static_cast<int>(signatureSize)));
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        signatureBio ? d2i_CMS_bio(signatureBio.get(), nullptr) : nullptr);
    if (!cms || CMS_is_detached(cms.get()) != 1) {
        error = "the installer's signature is damaged";
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<STACK_OF(X509), X509StackFree> signers(sk_X509_new_null());
    if (!signers || !sk_X509_push(signers.get(), certificate.get())) {
        error = "out of memory";
        return false;
    }
    std::unique_ptr<BIO, BioFree> content(
        BIO_new_mem_buf(data.data(), static_cast<int>(payloadSize)));
    if (!content) {
        error = "out of memory";
        return false;
    }
    // Only the configured certificate may be the signer (certificates inside the signature are
    // not looked at); being pinned, it is not checked against a chain of authorities.
    const unsigned int flags = CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY;
    if (CMS_verify(cms.get(), signers.get(), nullptr, content.get(), nullptr, flags) == 1) {
        ERR_clear_error();
        return true;
    }
    const unsigned long failure = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(failure) == ERR_LIB_CMS &&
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

} // namespace orvik::platform
