// The test binaries' precompiled header: the program's, plus Qt Test.
#pragma once

#include "Precompiled.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
