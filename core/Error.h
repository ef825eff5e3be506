// The error the channel raises: it carries the text that callers show to people.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace remotesql {

class Error : public std::exception
{
public:
    explicit Error(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) { }
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The text of any error: an Error's own message, otherwise what the exception says.
// The far end's own text ended a call whose rows had begun to arrive (a database error in the
// middle of a result sent in pages): not a failure of the channel.
class RemoteError : public Error
{
public:
    using Error::Error;
};

inline QString messageOf(const std::exception &e)
{
    if (const auto *error = dynamic_cast<const Error *>(&e))
        return error->message();
    return QString::fromLocal8Bit(e.what());
}

} // namespace remotesql
