// The sample database behind the built-in DBDEMOS alias: a small order-entry schema with
// customers, employees, orders and their items, generated deterministically so every machine
// holds the same rows.
#pragma once

#include "Result.h"

#include <QString>

namespace remotesql {

inline constexpr int SampleOrderCount = 1200;

// Creates the SQLite file at `path` unless it exists. The file appears whole or not at all:
// it is written under a temporary name and renamed.
Status ensureSampleDatabase(const QString &path);

// The same sample as an SQL script for PostgreSQL (tables dropped and made anew, every row
// inserted, in one transaction), read from the SQLite file at `path` (created when missing).
Result<QString> samplePostgresScript(const QString &path);

} // namespace remotesql
