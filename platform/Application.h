// The application object of a process: who this process is on the channel (its requester id),
// which object is its main form, the message event through which posted notifications reach
// the process, the lock of the active window during a wait, and the ordinary error display.
//
// There is one per process, reached through Application::instance(); it owns the components
// that live for the whole run and frees them, newest first, when it is destroyed.
#pragma once

#include "FileDescriptor.h"
#include "Result.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace remotesql {

class MessageBus;

// Held while a call keeps the user waiting: the active window is disabled and shows the wait
// cursor until the lock goes. Programs with windows provide it; elsewhere nothing is locked.
class WindowLock
{
public:
    virtual ~WindowLock() = default;
};

// A notification posted to a process.
struct TMessage {
    TMessage() = default;
    TMessage(quint32 target, quint32 msg, quint32 wParam, quint32 lParam)
        : target(target), msg(msg), wParam(wParam), lParam(lParam)
    {
    }

    quint32 target = 0; // requester id of the process whose application it is meant for
    quint32 msg = 0;    // registered message number
    quint32 wParam = 0;
    quint32 lParam = 0;
    // What a result notification carries besides: the request number of the call it answers,
    // the machine it came from (IPv4, 0: unknown), and the sealed memory holding it.
    quint32 request = 0;
    quint32 source = 0;
    // A page of a result sent in pages: its number (from 1), whether it is the last, and the
    // process that handed it over, which is told when it has been taken.
    quint32 page = 0;
    bool lastPage = false;
    quint32 from = 0;
    std::shared_ptr<FileDescriptor> memory;
    // A result a process hands to itself travels in memory, without the bus; a small one for
    // another process travels inline in the notification (MessageBus::MaxInlineBytes).
    std::optional<QByteArray> local;
};

class Application : public QObject
{
    Q_OBJECT
public:
    using MessageEvent = std::function<void(const TMessage &message, bool &handled)>;
    using ErrorDisplay = std::function<void(const QString &text)>;

    static Application &instance();

    // This process's requester id. The process id stands in for the application window handle:
    // it names the process within its machine for as long as it runs.
    quint32 requesterId() const { return m_requesterId; }

    QObject *mainForm() const { return m_mainForm; }
    void setMainForm(QObject *form) { m_mainForm = form; }

    // The message event: called for every notification the process receives, before anything
    // else looks at it. Whoever installs a handler keeps the previous one and chains to it.
    const MessageEvent &onMessage() const { return m_onMessage; }
    void setOnMessage(MessageEvent handler) { m_onMessage = std::move(handler); }
    // Runs the message event for one notification; returns whether a handler took it.
    bool deliver(const TMessage &message);

    // Joins the machine's notification bus in `runtimeDir` (see MessageBus::runtimeDir) unless
    // already on it. Notifications then reach the message event.
    Status openMessageQueue(const QString &runtimeDir = {});
    // Posting delivers or says why not (see MessageBus::post); a broadcast fails silently
    // where nobody is there to receive.
    Status postMessage(quint32 targetId, const TMessage &message);
    void broadcastMessage(const TMessage &message);
    // Whether a process with this requester id is on this machine's bus.
    bool hasMessageTarget(quint32 targetId) const;
    // The runtime folder of the bus joined (empty before openMessageQueue()).
    QString runtimeDir() const;

    // Locks the active window for a wait; nullptr where there is none.
    std::unique_ptr<WindowLock> lockActiveWindow();
    void setWindowLocker(std::function<std::unique_ptr<WindowLock>()> locker)
    {
        m_windowLocker = std::move(locker);
    }

    // Shows an error to the user: a message box in a program with windows, standard error
    // elsewhere. Programs with windows install their own display. The text shown is
    // errorDisplayText(text).
    void showError(const QString &text);
    // The text as the error display shows it: a final "." is added when the text is not empty
    // and its last character sorts above ".".
    static QString errorDisplayText(const QString &text);
    void setErrorDisplay(ErrorDisplay display) { m_errorDisplay = std::move(display); }

    // Frees the owned components, newest first. Called by the destructor; programs call it
    // before their event loop's objects go away.
    void freeComponents();

private:
    Application();
    ~Application() override;

    quint32 m_requesterId = 0;
    QPointer<QObject> m_mainForm;
    MessageEvent m_onMessage;
    ErrorDisplay m_errorDisplay;
    std::function<std::unique_ptr<WindowLock>()> m_windowLocker;
    std::unique_ptr<MessageBus> m_bus;
};

} // namespace remotesql
