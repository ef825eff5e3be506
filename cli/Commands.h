#pragma once

#include <QStringList>

namespace remotesql::cli {

// Each takes the whole argument list (program, command, options...) and returns the exit status.
int serve(const QStringList &args);
int exec(const QStringList &args);
int sample(const QStringList &args);
int keygen(const QStringList &args);

} // namespace remotesql::cli
