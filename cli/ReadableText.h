// The channel's own texts as a person reads them: what the far end says (rows affected, the
// size limit) and what the channel says locally (no answer, own address, size, shared memory,
// a destination that cannot be reached, a result past the requester's window), in the user's
// language through Qt's translations: English by default, the channel's original Traditional
// Chinese wording under a zh_TW locale (the window's text, which is ours, in our own wording).
// Any other text (a database's error, for one) comes back as it was.
//
// Only what is shown changes: the texts on the wire stay byte for byte what they are, and they
// are what this reads.
#pragma once

#include <QLocale>
#include <QString>

#include <optional>

namespace remotesql {

// Loads the translation for the user's locale into the application (once; needs a
// QCoreApplication). Translations are built into the program. readableText() calls it when it
// first needs it; a program with a window calls it at start.
void installTranslation();
// Loads the translation for `locale` instead of whatever was loaded before.
void installTranslation(const QLocale &locale);

// The text for a person, without the wire's CR LF line ends (a line feed ends each line but the
// last).
QString readableText(const QString &wireText);

// The number of rows when the text is the far end's rows-affected message.
std::optional<qint64> rowsAffected(const QString &wireText);

} // namespace remotesql
