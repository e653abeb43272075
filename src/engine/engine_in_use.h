// The engine the client runs: its version, read once ("sing-box version"), decides how the
// generator's documents are translated, and whether the client can drive it at all.
#pragma once

#include "engine/engine_document.h"

#include <QCoroTask>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// A document ready for the engine, or why there is none.
struct EngineDocument {
    QString text;
    QString error;
};

class EngineInUse {
public:
    // At start-up: reads the version without blocking, logs it, and shows a refused engine's
    // reason as an error dialog.
    static QCoro::Task<> checkAtStart();

    // The version, read on the first call (blocking, unless the start-up read has done it);
    // nothing when the engine could not be started (a start then reports its own error) or its
    // answer named no version.
    static std::optional<EngineVersion> version();
    // Empty when the client drives this engine, else why not.
    static QString refusal();
    // The version documents are translated for: the one read, or the newest line the client
    // knows when none was.
    static EngineVersion documentVersion();

    // The generator's document as the engine in use takes it; the refusal or the translation's
    // error in its place.
    static EngineDocument prepare(const QString& generated);
};

} // namespace orvik
