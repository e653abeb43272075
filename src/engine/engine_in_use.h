// The engine the client runs: its version, read once ("sing-box version"), decides how the
// generator's documents are translated, and whether the client can drive it at all.
#pragma once

#include "engine/engine_document.h"
#include "ground/result.h"

#include <QCoroTask>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

class EngineInUse {
public:
    // At start-up: reads the version without blocking, logs it, and shows a refused engine's
    // reason as an error dialog.
    static QCoro::Task<> checkAtStart();

    // The version, read on the first call (blocking, unless the start-up read has done it);
    // nothing when the engine could not be started (a start then reports its own error) or its
    // answer named no version.
    static std::optional<EngineVersion> version();
    // Whether the client drives this engine; the failure says why not.
    static Result<> usable();
    // The version documents are translated for: the one read, or the newest line the client
    // knows when none was.
    static EngineVersion documentVersion();

    // The generator's document as the engine in use takes it; failing with the refusal or the
    // translation's error.
    static Result<QString> prepare(const QString& generated);
};

} // namespace orvik
