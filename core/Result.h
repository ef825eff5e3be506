// The one error model of the platform units and the format decoders: an operation gives back either its value or an
// error text meant for people. OS errors are turned into text in osErrorText().
#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace remotesql {

template <typename T>
class Result
{
public:
    Result(T value) : m_value(std::move(value)) { }
    static Result failure(QString error) { return Result(std::move(error), 0); }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return *m_value; }
    T &&value() && { return std::move(*m_value); }
    const T *operator->() const { return &*m_value; }
    const QString &errorString() const { return m_error; }

private:
    Result(QString error, int) : m_error(std::move(error)) { }
    std::optional<T> m_value;
    QString m_error;
};

struct Done { };
using Status = Result<Done>;
inline Status success() { return Done{}; }

// strerror text for an errno value, prefixed by what was being done.
QString osErrorText(const char *what, int errnum);

} // namespace remotesql
