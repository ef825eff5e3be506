/*
 * Holds what the whole process shares: its requester id, its place on the message bus, the
 * components it owns and the hooks for window locks and errors. Messages from the bus pass through
 * deliver() to the installed handler. Without a bus or a hook the methods still work, each with a
 * plain fallback.
 */
#include "Application.h"

#include "MessageBus.h"

#include <cstdio>
#include <unistd.h>

namespace remotesql {

Application &Application::instance()
{
    static Application app;
    return app;
}

Application::Application() : m_requesterId(static_cast<quint32>(::getpid())) { }

Application::~Application()
{
    // Done here while the members still exist; the base class would delete the children only after
    // they are gone.
    freeComponents();
}

Status Application::openMessageQueue(const QString &runtimeDir)
{
    // A second call succeeds and keeps the first bus, whatever folder it names.
    if (m_bus)
        return success();
    auto bus = MessageBus::open(MessageBus::runtimeDir(runtimeDir), m_requesterId,
                                [this](const TMessage &message) { deliver(message); });
    if (!bus)
        return Status::failure(bus.errorString());
    m_bus = std::move(bus).value();
    return success();
}

Status Application::postMessage(quint32 targetId, const TMessage &message)
{
    if (!m_bus)
        return Status::failure(QStringLiteral("this process is on no notification bus"));
    return m_bus->post(targetId, message);
}

bool Application::hasMessageTarget(quint32 targetId) const
{
    return m_bus && m_bus->hasTarget(targetId);
}

QString Application::runtimeDir() const
{
    return m_bus ? m_bus->dir() : QString();
}

void Application::broadcastMessage(const TMessage &message)
{
    if (m_bus)
        m_bus->broadcast(message);
}

std::unique_ptr<WindowLock> Application::lockActiveWindow()
{
    // Null means that no lock is held.
    return m_windowLocker ? m_windowLocker() : nullptr;
}

void Application::freeComponents()
{
    // Newest first: later components may depend on earlier ones. One at a time, looking again
    // after each: a component's destructor may delete another child, which a list taken
    // beforehand would then delete a second time.
    while (!children().isEmpty())
        delete children().constLast();
}

bool Application::deliver(const TMessage &message)
{
    // Stays false without a handler, so the message counts as not handled.
    bool handled = false;
    if (m_onMessage)
        m_onMessage(message, handled);
    return handled;
}

QString Application::errorDisplayText(const QString &text)
{
    // Compares character codes: letters and digits lie above the full stop and get one added, so
    // "No such table" becomes "No such table."; text ending in a full stop or a line feed is
    // unchanged.
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        return text + QLatin1Char('.');
    return text;
}

void Application::showError(const QString &text)
{
    const QString shown = errorDisplayText(text);
    if (m_errorDisplay) {
        m_errorDisplay(shown);
        return;
    }
    const QByteArray bytes = shown.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
}

} // namespace remotesql
