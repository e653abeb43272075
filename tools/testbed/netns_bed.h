// A test bed of two network namespaces made for one test: a client host and a server host
// joined by a veth pair, the client's default routes pointing at the server host. Its
// addresses exist only inside these namespaces:
//   client  veth-c  10.200.0.1/30  fd00:200::1/64   default via 10.200.0.2 / fd00:200::2
//   server  veth-s  10.200.0.2/30  fd00:200::2/64   lo: 10.250.0.1, fd00:250::1 (the "VPN
//           server", named vless.orvik.test in the client's hosts file), and 10.251.0.1 (a web
//           host beyond the server: what the client reaches through the tunnel)
// The client resolves names only through that hosts file (its resolver points at its own
// loopback), so no lookup leaves the namespace. Everything is removed when the bed goes away,
// and beds left behind by a test process that died are removed by the next bed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace orvik::test {

class NetnsBed {
public:
    static constexpr const char* kServer4 = "10.250.0.1";
    static constexpr const char* kServer6 = "fd00:250::1";
    static constexpr const char* kServerName = "vless.orvik.test";
    static constexpr const char* kWeb4 = "10.251.0.1";
    static constexpr const char* kGateway4 = "10.200.0.2";
    static constexpr const char* kGateway6 = "fd00:200::2";
    // The second path of addSecondPath().
    static constexpr const char* kSecondGateway4 = "10.201.0.2";
    static constexpr const char* kSecondGateway6 = "fd00:201::2";

    NetnsBed();
    ~NetnsBed();
    NetnsBed(const NetnsBed&) = delete;
    NetnsBed& operator=(const NetnsBed&) = delete;

    // Why beds cannot be made on this machine; empty when they can.
    static QString unavailableReason();

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    QString client() const { return client_; }
    QString server() const { return server_; }
    // A second way from the client host to the server host, as a second network the machine
    // may move to: veth-c2 10.201.0.1/30 fd00:201::1/64 to veth-s2 10.201.0.2/30 fd00:201::2/64.
    // The default routes stay on the first; false (with error()) when it cannot be made.
    bool addSecondPath();
    // Runs `ip -n <ns> -batch -`: the commands (one a line, as after `ip`) in one process, so
    // that the kernel's messages about them come as one burst. False with error() on failure.
    bool batch(const QString& ns, const QStringList& commands);

    // The prefix that runs a command inside a namespace.
    static QStringList inside(const QString& ns);

    struct Result {
        int exitCode = -1;
        QByteArray output;
        QByteArray errors;
    };
    // Runs `ip -n <ns> <arguments>` and waits for it.
    static Result ip(const QString& ns, const QStringList& arguments);
    // "dst[ via gateway] dev name" of every route the native library added there (routing
    // protocol 79), both families, sorted.
    static QStringList libraryRoutes(const QString& ns);
    // The index of the named interface there; -1 when there is none.
    static int linkIndex(const QString& ns, const QString& name);
    // The processes running there.
    static QList<int> pids(const QString& ns);

    // Moves the calling thread into a namespace for its lifetime (nothing for an empty name).
    // Sockets opened meanwhile stay in that namespace, and processes started meanwhile run
    // there: this is how a test serves from the server host or connects from the client host.
    class Inside {
    public:
        explicit Inside(const QString& ns);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        bool ok() const { return error_.isEmpty(); }
        QString error() const { return error_; }

    private:
        int home_ = -1;
        QString error_;
    };

private:
    static void removeLeftovers();
    static void remove(const QString& ns);
    bool step(const QString& ns, const QStringList& arguments);
    bool writeFile(const QString& path, const QByteArray& content);

    QString client_;
    QString server_;
    QString error_;
};

} // namespace orvik::test
