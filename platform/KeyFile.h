// Reads the key of a keyed network from its file. The file must be a regular file (anything else,
// a FIFO included, is refused without waiting) that neither
// the group nor others may read or write: a key others can read lets them in, and is refused
// with a text that says how to fix it.
#pragma once

#include "KeyedEnvelope.h"
#include "Result.h"

#include <QString>

namespace remotesql {

Result<SecretKey> loadKeyFile(const QString &path);

} // namespace remotesql
