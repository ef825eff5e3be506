/*
 * Carries an error's position behind its text, as a NUL byte and then "position=42", and reads it
 * back.
 */
#include "ErrorPosition.h"

#include <algorithm>

namespace remotesql {

namespace {
constexpr QByteArrayView Mark("position=");
// Digits enough for MaxErrorPosition, and no more.
constexpr qsizetype MaxDigits = 6;
static_assert(MaxErrorPosition < 1000000);
} // namespace

QByteArray withErrorPosition(QByteArray utf8Text, qint64 position)
{
    // Leaves the trailer's NUL as the only one, since errorPositionIn() splits at the first it
    // meets.
    utf8Text.replace(QByteArrayView("\0", 1), QByteArrayView("\xEF\xBF\xBD")); // U+FFFD
    if (position < 0 || position > MaxErrorPosition)
        return utf8Text;
    const QByteArray trailer = '\0' + Mark.toByteArray() + QByteArray::number(position);
    // When both do not fit the section, the position is given up and the text stays whole.
    if (utf8Text.size() + trailer.size() > SharedSectionSize)
        return utf8Text;
    return utf8Text + trailer;
}

std::optional<qint64> errorPositionIn(QByteArrayView payload)
{
    const qsizetype nul = payload.indexOf('\0');
    if (nul < 0)
        return std::nullopt;
    const QByteArrayView after = payload.sliced(nul + 1);
    if (!after.startsWith(Mark))
        return std::nullopt;
    const QByteArrayView digits = after.sliced(Mark.size());
    // Limiting the digits before converting rules out overflow, and testing each one refuses signs
    // and blanks.
    if (digits.isEmpty() || digits.size() > MaxDigits
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const qint64 position = digits.toLongLong();
    if (position > MaxErrorPosition)
        return std::nullopt;
    return position;
}

} // namespace remotesql
