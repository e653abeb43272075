// The generator's documents are written in the form the sing-box 1.11 line reads. Later lines
// moved some of their fields elsewhere (typed DNS servers, route rule actions in place of the
// dns outbound and of the inbounds' sniffing fields) and then removed the old forms. This turns
// a generator document into the document with the same effect for the engine version in use;
// docs/engine.md lists what maps to what.
#pragma once

#include "ground/result.h"

#include <QString>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

struct EngineVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    auto operator<=>(const EngineVersion&) const = default;
    QString text() const;
};

// The version the first line of "sing-box version" names ("sing-box version 1.14.1"; a
// pre-release suffix is ignored); nothing for any other text.
std::optional<EngineVersion> parseEngineVersion(std::string_view versionOutput);

// The release lines the translation knows: 1.11 (the documents as written) to 1.14.
inline constexpr EngineVersion kOldestEngineLine{1, 11, 0};
inline constexpr EngineVersion kNewestEngineLine{1, 14, 0};

// Whether the client drives that engine; the failure gives the reason it does not, for the log
// and the error dialog.
Result<> checkEngine(const EngineVersion& version);

// The document for that engine version, compact JSON. A document for 1.11 comes back as it is.
// Fails when the document is not a JSON object, holds a field whose newer form this translation
// does not know, or a field it reads has the wrong type.
Result<std::string> engineDocument(std::string_view document, const EngineVersion& version);
Result<QString> engineDocument(const QString& document, const EngineVersion& version);

} // namespace orvik
