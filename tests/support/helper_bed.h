// The privileged helper (orvik-vpn-helper of this build) running in the client namespace of a
// NetnsBed, beside two users made for the test: a member of the group the helper serves and a
// user outside it. The users, their group and the helper are removed when the bed goes away.
// Needs root (it makes users and starts the helper as root).
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace orvik::test {

class HelperBed {
public:
    struct User {
        QString name;
        int uid = -1;
        int gid = -1;
    };

    // Starts the helper in that namespace, with these entries added to its environment; the
    // helper of this build, or the program given (a copy of it beside another engine).
    explicit HelperBed(const QString& ns, const QStringList& helperEnvironment = {},
                       const QString& program = {});
    ~HelperBed();
    HelperBed(const HelperBed&) = delete;
    HelperBed& operator=(const HelperBed&) = delete;

    // Why the bed cannot be made here; empty when it can.
    static QString unavailableReason();

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    QString socketPath() const;
    const User& member() const { return member_; }
    // A second member: a user of the group who is not the tunnel's.
    const User& secondMember() const { return second_; }
    const User& outsider() const { return outsider_; }
    qint64 helperPid() const { return helper_.processId(); }
    // What the helper has written to its error output so far (since its last start).
    QString helperLog();
    // Starts the helper again (as a restart of its service does): the old one is killed.
    bool restart();
    // Starts it again with these arguments added (such as --publisher FILE).
    bool restartWith(const QStringList& arguments);

    // The prefix that runs a command in the namespace as that user (with the user's groups).
    QStringList as(const User& user) const;
    // The environment entry that points the library and the client at this helper.
    QString socketVariable() const;
    // Gives a folder tree to that user.
    static bool giveTo(const QString& path, const User& user);

private:
    bool makeUser(User& user, bool member);
    bool startHelper();

    QString ns_;
    QStringList helperEnvironment_;
    QString program_;
    QString group_;
    QStringList extraArguments_;
    User member_;
    User second_;
    User outsider_;
    QTemporaryDir dir_;
    QProcess helper_;
    QString error_;
};

} // namespace orvik::test

// Skips the running test, with the reason, where the helper's bed cannot be made.
#define SKIP_WITHOUT_HELPER_BED()                                                                  \
    do {                                                                                           \
        const QString reason = orvik::test::HelperBed::unavailableReason();                        \
        if (!reason.isEmpty())                                                                     \
            QSKIP(qPrintable(QStringLiteral("needs the helper's test bed: ") + reason));           \
    } while (false)
