// The aliases file's format: INI as people write it, read without surprises.
//
//   [section]
//   key = value            value: everything after the first '=', blanks around it trimmed;
//                          commas, semicolons, '#' and '=' inside it are kept as they are
//   key = "  value  "      a value in double quotes keeps its blanks; inside, a backslash
//                          before " or a backslash stands for that character
//   ; comment  # comment   only as a whole line
//
// Section names and keys are case-sensitive. A later key of the same name in a section wins.
#pragma once

#include "Result.h"

#include <QList>
#include <QMap>
#include <QString>

namespace remotesql {

struct IniSection {
    QString name;
    QMap<QString, QString> values;
};

// The sections in file order; a failure names the line that is neither a section, a key, a
// comment nor blank.
Result<QList<IniSection>> parseIni(const QString &text);

// The keys of `section` that are not among `known`, in order: a typo that would otherwise be
// ignored in silence.
QStringList unknownKeys(const IniSection &section, const QStringList &known);

} // namespace remotesql
