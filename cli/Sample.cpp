// remotesql sample --postgres: the built-in sample database as an SQL script for PostgreSQL, so
// the same rows can be served from a real server (psql -d DATABASE -f -).
#include "Commands.h"
#include "Output.h"

#include "Aliases.h"
#include "SampleDatabase.h"

namespace remotesql::cli {

int sample(const QStringList &args)
{
    if (args.size() != 3 || args.at(2) != QLatin1String("--postgres")) {
        writeText(stderr, QStringLiteral("usage: remotesql sample --postgres > sample.sql\n"));
        return 2;
    }
    const Result<QString> script = samplePostgresScript(sampleDatabasePath());
    if (!script) {
        writeText(stderr, QStringLiteral("remotesql sample: %1\n").arg(script.errorString()));
        return 1;
    }
    writeText(stdout, script.value());
    return 0;
}

} // namespace remotesql::cli
