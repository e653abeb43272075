/*
 * Downloads one remote file over SFTP version 3 through a libssh channel, polling non-blocking
 * calls from coroutines. connect comes first: it checks the configured keys, resolves the host,
 * tries each address, refuses a server with another host key, authenticates, starts the sftp
 * subsystem and exchanges INIT and VERSION. open then gets a handle and the size, readAll streams
 * the contents to a handler and finish releases everything. Outgoing packets collect in outbox_
 * until flush writes them, received bytes collect in inbox_ until takePacket cuts whole packets,
 * and every wait goes through pause, which gives up after close or once silence_ exceeds
 * idleLimit_.
 */
#include "backend/sftp_download.h"

#include "ground/coro.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QTimer>
#include <libssh/libssh.h>
#include <map>

namespace orvik {
namespace {

// SFTP version 3 packet types, flags and status codes.
constexpr quint8 kInit = 1;
constexpr quint8 kVersion = 2;
constexpr quint8 kOpen = 3;
constexpr quint8 kClose = 4;
constexpr quint8 kRead = 5;
constexpr quint8 kFstat = 8;
constexpr quint8 kStatus = 101;
constexpr quint8 kHandle = 102;
constexpr quint8 kData = 103;
constexpr quint8 kAttrs = 105;
// pflags value that opens the file for reading only.
constexpr quint32 kOpenRead = 0x1;
// Attribute flag saying a 64-bit size follows the flags word.
constexpr quint32 kAttrSize = 0x1;
// Status code for end of file; readAll treats it as the end rather than a failure.
constexpr quint32 kStatusEof = 1;

// Sixteen reads of 32 KiB each keep up to 512 KiB requested ahead of what has arrived.
constexpr quint32 kChunkSize = 32 * 1024;
constexpr int kRequestsInFlight = 16;
// Largest packet takePacket accepts (1 MiB); a longer declared length is refused rather than
// buffered.
constexpr qsizetype kMaxPacketSize = 1 << 20;
// How long pause sleeps between polls of a non-blocking call.
constexpr std::chrono::milliseconds kPollInterval{2};

const QString kClosedText = QStringLiteral("the connection was closed");
const QString kSilentText = QStringLiteral("the server did not answer in time");

// Big-endian encoding used for every SFTP integer: 0x01020304 becomes the bytes 01 02 03 04.
QByteArray be32(quint32 value) {
    QByteArray out(4, '\0');
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return out;
}

// High 32 bits first, then the low ones, keeping the whole value big-endian.
QByteArray be64(quint64 value) {
    return be32(static_cast<quint32>(value >> 32)) + be32(static_cast<quint32>(value));
}

// An SSH string is a 32-bit length followed by the bytes, so "ab" becomes 00 00 00 02 61 62.
QByteArray sshString(const QByteArray& text) {
    return be32(static_cast<quint32>(text.size())) + text;
}

// Reads big-endian fields from a payload front to back. The first read that runs past the end
// clears ok_ for good, and that read and every later one return 0 or an empty array, so callers
// read all fields and check ok once. It keeps a reference, so the array must outlive the Reader.
class Reader {
public:
    explicit Reader(const QByteArray& data) : data_(data) {}
    quint32 u32() {
        if (!need(4))
            return 0;
        quint32 value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<quint8>(data_[pos_ + i]);
        pos_ += 4;
        return value;
    }
    quint64 u64() {
        const quint64 high = u32();
        return (high << 32) | u32();
    }
    QByteArray string() {
        const quint32 size = u32();
        if (!need(size))
            return {};
        QByteArray out = data_.mid(pos_, size);
        pos_ += size;
        return out;
    }
    bool ok() const { return ok_; }

private:
    // The comparison is against the bytes left, done in 64 bits, so a huge declared string length
    // cannot wrap the check.
    bool need(quint64 size) {
        if (!ok_ || static_cast<quint64>(data_.size() - pos_) < size)
            ok_ = false;
        return ok_;
    }
    const QByteArray& data_;
    qsizetype pos_ = 0;
    bool ok_ = true;
};

// The failure text of a status answer.
QString statusText(const QByteArray& payload) {
    // Layout is request id, code, message; an empty message gives the numeric code instead, e.g.
    // "SFTP status 4".
    Reader reader(payload);
    reader.u32(); // request id
    const quint32 code = reader.u32();
    const QString message = QString::fromUtf8(reader.string());
    if (!reader.ok())
        return QStringLiteral("the server sent a malformed status");
    return message.isEmpty() ? QStringLiteral("SFTP status %1").arg(code) : message;
}

// A payload too short for the code yields 0, which is not kStatusEof, so readAll then fails with
// statusText's text.
quint32 statusCode(const QByteArray& payload) {
    Reader reader(payload);
    reader.u32();
    return reader.u32();
}

// Host key algorithms to offer, so that the server presents a key of the configured type.
QByteArray hostKeyAlgorithms(ssh_key key) {
    // RSA keys are offered only under the SHA-2 signature names; other types use libssh's name for
    // the key type, and a type without a name gives an empty array.
    const ssh_keytypes_e type = ssh_key_type(key);
    if (type == SSH_KEYTYPE_RSA)
        return "rsa-sha2-512,rsa-sha2-256";
    const char* name = ssh_key_type_to_char(type);
    return name ? QByteArray(name) : QByteArray();
}

} // namespace

SftpDownload::SftpDownload(QObject* parent) : QObject(parent) {}

// close can run more than once: every handle is nulled after it is freed, so an earlier finish or
// close leaves nothing to free twice.
SftpDownload::~SftpDownload() {
    close();
}

void SftpDownload::close() {
    // Setting closed_ first makes every coroutine now waiting in pause give up on its next poll.
    closed_ = true;
    // Destroying the timer stops further keepalive messages before the session goes away.
    keepAlive_.reset();
    if (channel_) {
        // The channel is freed before the session it belongs to.
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
    if (privateKey_) {
        ssh_key_free(privateKey_);
        privateKey_ = nullptr;
    }
    if (expectedHostKey_) {
        ssh_key_free(expectedHostKey_);
        expectedHostKey_ = nullptr;
    }
}

// After the sleep the object may be gone; then it returns false before touching any member.
QCoro::Task<bool> SftpDownload::pause() {
    const ResumeGuard guard(this);
    co_await QCoro::sleepFor(kPollInterval);
    if (guard.gone())
        co_return false;
    // Every wait for the server is bounded: nothing moving for this long ends the transfer.
    if (!closed_ && silence_.isValid() && silence_.elapsed() > idleLimit_.count())
        timedOut_ = true;
    co_return !closed_ && !timedOut_;
}

// A timeout wins over a close when both are set.
QString SftpDownload::stopText() const {
    return timedOut_ ? kSilentText : kClosedText;
}

QString SftpDownload::sshError() const {
    // Once stopped, or without a session, the stop reason is reported instead of libssh's last
    // error.
    if (closed_ || timedOut_ || !session_)
        return stopText();
    return QString::fromUtf8(ssh_get_error(session_));
}

QCoro::Task<Result<>> SftpDownload::connect(Settings settings) {
    const ResumeGuard guard(this);
    if (closed_)
        co_return Result<>::failure(stopText());
    // Limits are stored first so pause applies idleLimit_ to the very first wait and readAll later
    // applies maxBytes_.
    idleLimit_ = settings.idleLimit;
    maxBytes_ = settings.maxBytes;
    // The lookup and every connect attempt share this one idle window; it is restarted only after
    // the connect succeeds.
    silence_.start();

    // The host key is read as "<type> <base64>" after collapsing whitespace; words after the key
    // are ignored.
    const QStringList hostKeyParts = settings.hostKey.simplified().split(QLatin1Char(' '));
    if (settings.hostKey.trimmed().isEmpty())
        co_return Result<>::failure(QStringLiteral("no SFTP host key is configured"));
    const ssh_keytypes_e keyType =
        ssh_key_type_from_name(hostKeyParts.value(0).toUtf8().constData());
    // Fewer than two words, an unknown type name or a key that does not decode all give the same
    // unreadable-key failure.
    if (hostKeyParts.size() < 2 || keyType == SSH_KEYTYPE_UNKNOWN ||
        ssh_pki_import_pubkey_base64(hostKeyParts[1].toUtf8().constData(), keyType,
                                     &expectedHostKey_) != SSH_OK)
        co_return Result<>::failure(QStringLiteral("the configured SFTP host key is unreadable"));

    if (settings.privateKeyFile.isEmpty())
        co_return Result<>::failure(QStringLiteral("no SFTP private key is configured"));
    // The key file is imported without a passphrase.
    if (ssh_pki_import_privkey_file(settings.privateKeyFile.toUtf8().constData(), nullptr, nullptr,
                                    nullptr, &privateKey_) != SSH_OK)
        co_return Result<>::failure(QStringLiteral("the SFTP private key cannot be read"));

    // The name is resolved on the event loop; libssh then connects to each address in turn
    // until one takes the connection.
    QStringList addresses{settings.host};
    // A host that is already a literal IP address skips the lookup.
    if (QHostAddress(settings.host).isNull()) {
        auto result = std::make_shared<std::optional<QHostInfo>>();
        // The answer lives in a shared pointer and the callback is tied to context, so returning
        // early while the lookup runs leaves no callback writing into a finished frame.
        QObject context;
        QHostInfo::lookupHost(settings.host, &context,
                              [result](const QHostInfo& info) { *result = info; });
        // Polls until the callback stores the answer; pause bounds the wait by idleLimit_.
        while (!*result)
            if (!co_await pause())
                co_return Result<>::failure(guard.gone() ? kClosedText : stopText());
        const QHostInfo& info = **result;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
            co_return Result<>::failure(QStringLiteral("Failed host lookup: ") +
                                        info.errorString());
        // The resolved addresses replace the name, in the order the lookup returned them.
        addresses.clear();
        for (const QHostAddress& address : info.addresses())
            addresses << address.toString();
    }
    const QByteArray user = settings.user.toUtf8();
    const QByteArray algorithms = hostKeyAlgorithms(expectedHostKey_);
    const int port = settings.port;
    // Keeps libssh from reading SSH configuration files, so only the options set here apply.
    const bool processConfig = false;
    QString connectFailure;
    for (const QString& address : addresses) {
        // A session from a failed address is freed before the next address gets a fresh one.
        if (session_)
            ssh_free(session_);
        session_ = ssh_new();
        if (!session_)
            co_return Result<>::failure(QStringLiteral("cannot create an SSH session"));
        const QByteArray host = address.toUtf8();
        if (ssh_options_set(session_, SSH_OPTIONS_HOST, host.constData()) != SSH_OK ||
            ssh_options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
            ssh_options_set(session_, SSH_OPTIONS_USER, user.constData()) != SSH_OK ||
            ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
            ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, algorithms.constData()) != SSH_OK)
            co_return Result<>::failure(sshError());
        // Non-blocking from here on: each libssh call below may answer SSH_AGAIN and is retried
        // after a pause.
        ssh_set_blocking(session_, 0);
        int rc = SSH_AGAIN;
        while ((rc = ssh_connect(session_)) == SSH_AGAIN)
            if (!co_await pause())
                co_return Result<>::failure(guard.gone() ? kClosedText : stopText());
        // The first address that connects ends the loop with connectFailure empty; if every one
        // fails, the error of the last is returned.
        if (rc == SSH_OK) {
            connectFailure.clear();
            break;
        }
        connectFailure = sshError();
    }
    if (!connectFailure.isEmpty())
        co_return Result<>::failure(connectFailure);

    // Connecting is done; the key check and authentication get a fresh idle window.
    silence_.restart();
    // Nothing is sent to a server that does not hold the configured host key.
    ssh_key serverKey = nullptr;
    // The key is checked after the key exchange and before authentication.
    if (ssh_get_server_publickey(session_, &serverKey) != SSH_OK)
        co_return Result<>::failure(sshError());
    const bool sameKey = ssh_key_cmp(serverKey, expectedHostKey_, SSH_KEY_CMP_PUBLIC) == 0;
    ssh_key_free(serverKey);
    if (!sameKey)
        co_return Result<>::failure(
            QStringLiteral("the server's host key is not the configured one"));

    for (;;) {
        // Only public-key authentication is tried; any answer other than success, error or again,
        // such as denied or partial, ends as a refusal.
        const int rc = ssh_userauth_publickey(session_, nullptr, privateKey_);
        if (rc == SSH_AUTH_SUCCESS)
            break;
        if (rc == SSH_AUTH_ERROR)
            co_return Result<>::failure(sshError());
        if (rc != SSH_AUTH_AGAIN)
            co_return Result<>::failure(QStringLiteral("the server refused the SFTP key"));
        if (!co_await pause())
            co_return Result<>::failure(guard.gone() ? kClosedText : stopText());
    }

    // Opening the channel gets its own idle window, starting when authentication succeeded.
    silence_.restart();
    channel_ = ssh_channel_new(session_);
    if (!channel_)
        co_return Result<>::failure(sshError());
    for (;;) {
        const int rc = ssh_channel_open_session(channel_);
        if (rc == SSH_OK)
            break;
        if (rc != SSH_AGAIN)
            co_return Result<>::failure(sshError());
        if (!co_await pause())
            co_return Result<>::failure(guard.gone() ? kClosedText : stopText());
    }
    for (;;) {
        // Starts the SFTP server on the channel; a refusal by the server ends connect with
        // libssh's error.
        const int rc = ssh_channel_request_subsystem(channel_, "sftp");
        if (rc == SSH_OK)
            break;
        if (rc != SSH_AGAIN)
            co_return Result<>::failure(sshError());
        if (!co_await pause())
            co_return Result<>::failure(guard.gone() ? kClosedText : stopText());
    }

    // INIT carries only the client's version, 3; any extensions in the VERSION answer are not
    // read.
    queuePacket(kInit, be32(3));
    if (Result<> sent = co_await flush(); !sent.ok())
        co_return sent;
    const Result<Packet> version = co_await readPacket();
    if (!version.ok())
        co_return Result<>::failure(version.error());
    if (version.value().type != kVersion)
        co_return Result<>::failure(QStringLiteral("the server did not start SFTP"));

    // Sends an SSH ignore message every settings.keepAlive while the session is open; close
    // destroys the timer.
    keepAlive_ = std::make_unique<QTimer>();
    QObject::connect(keepAlive_.get(), &QTimer::timeout, this, [this] {
        if (session_ && !closed_)
            ssh_send_ignore(session_, "keepalive");
    });
    keepAlive_->start(settings.keepAlive);
    co_return Result<>();
}

QCoro::Task<Result<qint64>> SftpDownload::open(QString remotePath) {
    const ResumeGuard guard(this);
    using Opened = Result<qint64>;
    if (closed_ || !channel_)
        co_return Opened::failure(stopText());
    // OPEN payload: id, path, read flag, then an attribute block whose flags are 0, so no
    // attributes are set.
    const quint32 openId = nextId_++;
    const Result<Packet> opened = co_await request(
        kOpen, be32(openId) + sshString(remotePath.toUtf8()) + be32(kOpenRead) + be32(0));
    if (!opened.ok())
        co_return Opened::failure(opened.error());
    // A status answer to open is a refusal, reported with the server's message.
    if (opened.value().type == kStatus)
        co_return Opened::failure(statusText(opened.value().payload));
    Reader handleReader(opened.value().payload);
    // Skips the request id, which request has already matched.
    handleReader.u32();
    handle_ = handleReader.string();
    // The handle stays in handle_ for readAll and finish; an empty one counts as unexpected.
    if (opened.value().type != kHandle || !handleReader.ok() || handle_.isEmpty())
        co_return Opened::failure(QStringLiteral("the server sent an unexpected answer to open"));

    const quint32 statId = nextId_++;
    const Result<Packet> stat = co_await request(kFstat, be32(statId) + sshString(handle_));
    if (!stat.ok())
        co_return Opened::failure(stat.error());
    if (stat.value().type == kStatus)
        co_return Opened::failure(statusText(stat.value().payload));
    Reader attributes(stat.value().payload);
    attributes.u32();
    const quint32 flags = attributes.u32();
    // The size is read only when the flags announce it, and a reply without one yields -1, not 0;
    // attributes after the size are ignored.
    const quint64 size = (flags & kAttrSize) ? attributes.u64() : 0;
    if (stat.value().type != kAttrs || !attributes.ok())
        co_return Opened::failure(QStringLiteral("the server sent an unexpected answer to stat"));
    co_return Opened((flags & kAttrSize) ? static_cast<qint64>(size) : qint64(-1));
}

QCoro::Task<Result<>> SftpDownload::readAll(ChunkHandler onChunk) {
    const ResumeGuard guard(this);
    if (closed_ || handle_.isEmpty())
        co_return Result<>::failure(stopText());
    struct Range {
        quint64 offset;
        quint32 length;
    };
    // Outstanding READ requests by id, each with the range it asked for.
    std::map<quint32, Range> inFlight;
    std::map<quint64, QByteArray> pieces; // arrived ahead of the write position
    // requestOffset is where the next new read starts; writeOffset is how much has gone to
    // onChunk, always the end of a contiguous prefix.
    quint64 requestOffset = 0;
    quint64 writeOffset = 0;
    bool endReached = false;
    const auto ask = [&](quint64 offset, quint32 length) {
        const quint32 id = nextId_++;
        queuePacket(kRead, be32(id) + sshString(handle_) + be64(offset) + be32(length));
        inFlight[id] = Range{offset, length};
    };

    for (;;) {
        // Tops the window up to 16 requests; once the end is seen, only the re-asks for short
        // pieces are added.
        while (!endReached && inFlight.size() < kRequestsInFlight) {
            ask(requestOffset, kChunkSize);
            requestOffset += kChunkSize;
        }
        // The loop ends only when the end was seen and every request has been answered.
        if (inFlight.empty())
            break;
        if (Result<> sent = co_await flush(); !sent.ok())
            co_return sent;
        const Result<Packet> answer = co_await readPacket();
        if (!answer.ok())
            co_return Result<>::failure(answer.error());
        const Packet& packet = answer.value();
        Reader reader(packet.payload);
        const quint32 id = reader.u32();
        const auto it = inFlight.find(id);
        // Each answer must match a request still in flight; it is removed, so a second answer with
        // the same id fails here.
        if (!reader.ok() || it == inFlight.end())
            co_return Result<>::failure(
                QStringLiteral("the server answered a request that was not sent"));
        const Range range = it->second;
        inFlight.erase(it);

        // EOF for a range past the end marks the end; ranges asked before it still get their
        // answers.
        if (packet.type == kStatus) {
            if (statusCode(packet.payload) != kStatusEof)
                co_return Result<>::failure(statusText(packet.payload));
            endReached = true;
            continue;
        }
        if (packet.type != kData)
            co_return Result<>::failure(
                QStringLiteral("the server sent an unexpected answer to read"));
        const QByteArray data = reader.string();
        // More data than the range asked for is malformed.
        if (!reader.ok() || data.size() > static_cast<qsizetype>(range.length))
            co_return Result<>::failure(QStringLiteral("the server sent a malformed data packet"));
        // An empty data packet is taken as the end of the file.
        if (data.isEmpty()) {
            endReached = true;
            continue;
        }
        // A short piece: the rest of its range is asked for again.
        if (data.size() < static_cast<qsizetype>(range.length))
            ask(range.offset + static_cast<quint64>(data.size()),
                range.length - static_cast<quint32>(data.size()));
        // Example: 20000 bytes arriving for offset 0, length 32768, are stored at 0, and 12768
        // bytes are asked for again from offset 20000.
        pieces[range.offset] = data;
        // Hands pieces to onChunk in file order while the next one starts exactly at writeOffset;
        // later pieces wait in pieces.
        for (auto next = pieces.find(writeOffset); next != pieces.end();
             next = pieces.find(writeOffset)) {
            if (closed_)
                co_return Result<>::failure(stopText());
            writeOffset += static_cast<quint64>(next->second.size());
            // A negative maxBytes_ means no limit. The check runs before onChunk, so a chunk
            // crossing the limit is never written: with maxBytes_ 100000 the fourth 32 KiB chunk,
            // ending at 131072, fails.
            if (maxBytes_ >= 0 && writeOffset > static_cast<quint64>(maxBytes_))
                co_return Result<>::failure(
                    QStringLiteral("the file is larger than %1 bytes").arg(maxBytes_));
            if (!onChunk(next->second))
                co_return Result<>::failure(QStringLiteral("the local file cannot be written"));
            pieces.erase(next);
        }
    }
    // Pieces still waiting mean a gap before them never arrived.
    if (!pieces.empty())
        co_return Result<>::failure(QStringLiteral("the file ended before all of it arrived"));
    co_return Result<>();
}

QCoro::Task<> SftpDownload::finish() {
    const ResumeGuard guard(this);
    // The remote file is closed without waiting for the answer, so a server that stays silent
    // now cannot hold the update back.
    if (!closed_ && !handle_.isEmpty()) {
        // The CLOSE request uses up an id, but its answer is never read.
        queuePacket(kClose, be32(nextId_++) + sshString(handle_));
        co_await flush();
        // The object may be destroyed while flush waits; then nothing else is touched.
        if (guard.gone())
            co_return;
    }
    handle_.clear();
    // close runs even when flush failed.
    close();
}

// Framing: a 32-bit length counting the type byte plus payload, then the type, then the payload;
// an 8-byte payload gets length 9 and takes 13 bytes in all.
void SftpDownload::queuePacket(quint8 type, const QByteArray& payload) {
    outbox_ += be32(static_cast<quint32>(payload.size() + 1));
    outbox_ += static_cast<char>(type);
    outbox_ += payload;
}

QCoro::Task<Result<>> SftpDownload::flush() {
    const ResumeGuard guard(this);
    // Writes whatever the channel accepts; a partial write leaves the rest in outbox_ for the next
    // round after a pause.
    while (!outbox_.isEmpty()) {
        if (closed_ || !channel_)
            co_return Result<>::failure(stopText());
        const int written =
            ssh_channel_write(channel_, outbox_.constData(), static_cast<uint32_t>(outbox_.size()));
        if (written < 0)
            co_return Result<>::failure(sshError());
        outbox_.remove(0, written);
        // Only progress restarts the idle window, so a channel that keeps accepting 0 bytes times
        // out.
        if (written > 0)
            silence_.restart();
        if (!outbox_.isEmpty() && !co_await pause())
            co_return Result<>::failure(guard.gone() ? kClosedText : stopText());
    }
    co_return Result<>();
}

Result<std::optional<SftpDownload::Packet>> SftpDownload::takePacket() {
    // Fewer than four bytes means not even the length has arrived, so nothing is taken and no
    // failure is reported.
    if (inbox_.size() < 4)
        return std::optional<Packet>();
    Reader reader(inbox_);
    const quint32 length = reader.u32();
    // A zero length could not hold the type byte, and one above 1 MiB is refused before it is
    // buffered.
    if (length < 1 || length > kMaxPacketSize)
        return Result<std::optional<Packet>>::failure(
            QStringLiteral("the server sent a malformed packet"));
    // An incomplete packet stays in inbox_ until more bytes arrive.
    if (inbox_.size() < 4 + static_cast<qsizetype>(length))
        return std::optional<Packet>();
    Packet packet;
    packet.type = static_cast<quint8>(inbox_[4]);
    packet.payload = inbox_.mid(5, length - 1);
    inbox_.remove(0, 4 + length);
    return std::optional<Packet>(std::move(packet));
}

QCoro::Task<Result<SftpDownload::Packet>> SftpDownload::readPacket() {
    const ResumeGuard guard(this);
    using Received = Result<Packet>;
    // Bytes read beyond one packet stay in inbox_ for later calls.
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        // A packet already buffered is returned before the channel is read again.
        Result<std::optional<Packet>> taken = takePacket();
        if (!taken.ok())
            co_return Received::failure(taken.error());
        if (taken.value())
            co_return Received(std::move(*taken.value()));
        if (closed_ || !channel_)
            co_return Received::failure(stopText());
        const int count = ssh_channel_read_nonblocking(channel_, buffer.data(),
                                                       static_cast<uint32_t>(buffer.size()), 0);
        if (count > 0) {
            inbox_.append(buffer.constData(), count);
            silence_.restart();
            continue;
        }
        // End of file from the channel, whether reported as SSH_EOF or as zero bytes with the EOF
        // flag set, ends the read.
        if (count == SSH_EOF || (count == 0 && ssh_channel_is_eof(channel_)))
            co_return Received::failure(QStringLiteral("the server closed the connection"));
        if (count < 0)
            co_return Received::failure(sshError());
        // Nothing available yet: wait one poll interval and try again.
        if (!co_await pause())
            co_return Received::failure(guard.gone() ? kClosedText : stopText());
    }
}

// open calls this for OPEN and FSTAT. The request id is taken from the first four bytes of
// payload, and answers with any other id are dropped until the matching one arrives.
QCoro::Task<Result<SftpDownload::Packet>> SftpDownload::request(quint8 type, QByteArray payload) {
    Reader idReader(payload);
    const quint32 id = idReader.u32();
    queuePacket(type, payload);
    if (Result<> sent = co_await flush(); !sent.ok())
        co_return Result<Packet>::failure(sent.error());
    for (;;) {
        Result<Packet> received = co_await readPacket();
        if (!received.ok())
            co_return received;
        Reader reader(received.value().payload);
        if (reader.u32() == id && reader.ok())
            co_return received;
    }
}

} // namespace orvik
