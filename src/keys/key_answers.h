// Pieces of the answers' parsers that the fetches use directly: the dynamic Outline fetch reads
// the body before it looks at the status, and the subscription fetch decodes the body beside
// the event loop and makes the locations in slices on it.
#pragma once

#include "ground/result.h"
#include "keys/outline_params.h"
#include "keys/vless_static.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>
#include <yaml-cpp/yaml.h>

namespace orvik {
class VpnKey;
}

namespace orvik::keyanswers {

// The "vless://" links of a subscription answer, in order; a failure names what was wrong with
// the answer. Plain values only: it may run beside the event loop.
Result<QStringList> subscriptionLinks(const QByteArray& body);
// Logs a failure or an empty list and gives the fetch's text for it; nothing for a good list.
std::optional<QString> linksFailure(const Result<QStringList>& links);
// One location of key, with its connection parameters parsed (and logged).
std::shared_ptr<VlessStatic> parsedLocation(const QString& link,
                                            const std::shared_ptr<VpnKey>& key);

// The failures below name a position or a member, never the answer's text (it holds a password).

// The body as YAML (JSON is YAML too). A document nested deeper than any Outline answer needs
// is refused before it reaches the parser.
Result<YAML::Node> parseYaml(const QByteArray& body);
// method, password, server (texts) and server_port (integer) of a parsed mapping; a failed
// parse's reason passes through.
Result<OutlineConnectionParams> readOutlineParams(const Result<YAML::Node>& parsed);
// An error text for the log that names a position, never the answer's text.
QString describe(const std::exception& error);

} // namespace orvik::keyanswers
