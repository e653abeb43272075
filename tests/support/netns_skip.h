// Network namespace beds in Qt Test tests.
#pragma once

#include "netns_bed.h"

#include <QTest>

// Skips the running test, with the reason, where network namespaces cannot be made.
#define SKIP_WITHOUT_NAMESPACES()                                                                  \
    do {                                                                                           \
        const QString reason = orvik::test::NetnsBed::unavailableReason();                         \
        if (!reason.isEmpty())                                                                     \
            QSKIP(qPrintable(QStringLiteral("needs network namespaces: ") + reason));              \
    } while (false)
