/*
 * Binds the native library's exports on demand. Each wrapper gets its export through resolve,
 * which loads the library from the bound path when needed, caches each found address by name and
 * throws DllError when loading or lookup fails. All state lives in one function-static Binding.
 * setLibraryPath empties the cache and drops the library object, so the next call loads from the
 * new path. String results are copied into a QString; withClean then hands the library's buffer to
 * FreeString, while copyOnly leaves it alone.
 */
#include "engine/dll.h"

#include "orvikvpn.h"

#include <QHash>
#include <QLibrary>
#include <QMutex>
#include <memory>

namespace orvik {
namespace {

// path starts at defaultPath(); exports maps export names to addresses already found in the
// current library.
struct Binding {
    QString path = Dll::defaultPath();
    std::unique_ptr<QLibrary> library;
    QHash<QByteArray, void*> exports;
};

Binding& binding() {
    static Binding b;
    return b;
}

} // namespace

// The export NAME of the loaded library, typed as the library's header declares it, so that the
// compiler checks every call against that declaration.
#define ORVIK_EXPORT(NAME) reinterpret_cast<decltype(&::NAME)>(resolve(#NAME))

QString Dll::defaultPath() {
#ifdef Q_OS_WIN
    return QStringLiteral("lib_win/orvikvpn.dll");
#else
    return QStringLiteral("lib_win/liborvikvpn.so");
#endif
}

void Dll::setLibraryPath(const QString& path) {
    auto& b = binding();
    b.exports.clear();
    b.library.reset();
    b.path = path;
}

QString Dll::libraryPath() {
    return binding().path;
}

void* Dll::resolve(const char* name) {
    // Blocking calls of the library also run on threads of their own.
    static QMutex lock;
    const QMutexLocker locked(&lock);
    auto& b = binding();
    if (void* known = b.exports.value(name))
        return known;
    // Loads again when there is no library or it is not loaded, as after setLibraryPath or a
    // failed load, so a failed load is retried on the next call.
    if (!b.library || !b.library->isLoaded()) {
        b.library = std::make_unique<QLibrary>(b.path);
        if (!b.library->load())
            throw DllError("Failed to load dynamic library '" + b.path.toStdString() +
                           "': " + b.library->errorString().toStdString());
    }
    auto symbol = reinterpret_cast<void*>(b.library->resolve(name));
    if (!symbol)
        throw DllError(std::string("Failed to lookup symbol '") + name +
                       "': " + b.library->errorString().toStdString());
    // Only found symbols are cached. For example, the first stopSingBox() loads the library and
    // stores "StopSingBox"; later calls return at the cache lookup.
    b.exports.insert(name, symbol);
    return symbol;
}

QString Dll::copyOnly(const char* text) {
    return text ? QString::fromUtf8(text) : QString();
}

QString Dll::withClean(char* text) {
    // The copy is taken before FreeString runs, because it reads the buffer that FreeString
    // releases.
    QString copy = copyOnly(text);
    if (text)
        ORVIK_EXPORT(FreeString)(text);
    return copy;
}

// SetSystemProxy and CreatePingRoute results are read and not handed back, as the library
// expects of those two calls.
QString Dll::setSystemProxy(const QString& enable) {
    const QByteArray arg = enable.toUtf8();
    return copyOnly(ORVIK_EXPORT(SetSystemProxy)(arg.constData()));
}

void Dll::stopSingBox() {
    ORVIK_EXPORT(StopSingBox)();
}
void Dll::cleanProxy() {
    ORVIK_EXPORT(CleanProxy)();
}
void Dll::deleteAutorun() {
    ORVIK_EXPORT(DeleteAutorun)();
}

QString Dll::addFirewallRule(const QString& programPath) {
    const QByteArray arg = programPath.toUtf8();
    return withClean(ORVIK_EXPORT(AddFirewallRule)(arg.constData()));
}

QString Dll::checkFirewallRule() {
    return withClean(ORVIK_EXPORT(CheckFirewallRule)());
}

QString Dll::deleteFirewallRule() {
    return withClean(ORVIK_EXPORT(DeleteFirewallRule)());
}

QString Dll::createPingRoute(const QString& serverAddress) {
    const QByteArray arg = serverAddress.toUtf8();
    return copyOnly(ORVIK_EXPORT(CreatePingRoute)(arg.constData()));
}

QString Dll::getSingInterface() {
    return withClean(ORVIK_EXPORT(GetSingInterface)());
}

QString Dll::redirectToTun(const QString& interfaceIndex) {
    const QByteArray arg = interfaceIndex.toUtf8();
    return withClean(ORVIK_EXPORT(RedirectToTun)(arg.constData()));
}

QString Dll::assignToJobObject(qint32 processId) {
    return withClean(ORVIK_EXPORT(AssignToJobObject)(processId));
}

qint32 Dll::checkAppRunning() {
    return ORVIK_EXPORT(CheckAppRunning)();
}
void Dll::truncateSingLog() {
    ORVIK_EXPORT(TruncateSingLog)();
}
void Dll::truncateDllLog() {
    ORVIK_EXPORT(TruncateDllLog)();
}

} // namespace orvik
