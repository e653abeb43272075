// What a fetch answers: the parameters, the HTTP status of the last answer when none was 200,
// or an error text. Fetches never throw.
#pragma once

#include "keys/outline_params.h"
#include "keys/vless_static.h"

#include <QString>
#include <variant>

namespace orvik {

template <typename T>
using FetchResult = std::variant<T, int, QString>;

using VlessFetchResult = FetchResult<VlessStaticList>;
using OutlineFetchResult = FetchResult<OutlineConnectionParams>;

} // namespace orvik
