// Pieces of the dynamic Outline answer's parser that the fetch uses directly: it reads the body
// before it looks at the status.
#pragma once

#include "keys/outline_params.h"

#include <QByteArray>
#include <QString>
#include <stdexcept>
#include <yaml-cpp/yaml.h>

namespace orvik::keyanswers {

// A failure of an answer's form; its text names no part of the answer.
class AnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The body as YAML (JSON is YAML too); throws AnswerError or YAML::Exception. A document nested
// deeper than any Outline answer needs is refused before it reaches the parser.
YAML::Node parseYaml(const QByteArray& body);
// method, password, server (texts) and server_port (integer) of a mapping; throws AnswerError.
OutlineConnectionParams readOutlineParams(const YAML::Node& document);
// An error text for the log that names a position, never the answer's text.
QString describe(const std::exception& error);

} // namespace orvik::keyanswers
