/*
 * Drives transfers to many destinations as a state machine that performs no I/O. Entry points such
 * as enqueue, cancel, onDatagram, onUnreachable, onSendFailed and onTimer change a window or a
 * lane and then call advance, which moves results into m_outgoing, m_completions and m_learnt for
 * the caller to take. After an input the caller should drain those three and ask nextDeadlineUs
 * when to call onTimer. Per-destination state is shared by its lanes: the round-trip estimate,
 * what is known of the peer, the proof and the budget. Times are passed in as microseconds and
 * must come from one clock.
 */
#include "SendQueue.h"

#include <algorithm>

namespace remotesql {

SendQueue::SendQueue(qint64 timeoutMs, OwnAddress isOwn, Random random)
    : m_timeoutMs(timeoutMs), m_isOwn(std::move(isOwn)), m_random(std::move(random))
{
}

quint32 SendQueue::nonce()
{
    if (m_random)
        return m_random();
    return ++m_counter;
}

// The id is drawn before the limit is checked, so a refused transfer also has one, and its failure
// arrives through takeCompletions rather than the return value. With 64 transfers counted, the
// 65th is refused and leaves the lanes and the count untouched. An accepted transfer may start
// within this call, so its first datagrams can be waiting when it returns.
quint64 SendQueue::enqueue(const QHostAddress &to, quint16 port, const TRemoteSQLHeader &header,
                           QByteArray payload, const QHostAddress &from, qint64 nowUs,
                           qsizetype chunk, bool answer)
{
    const quint64 id = m_nextId++;
    Destination &d = destination(to, port);
    if (d.count >= MaxQueuedPerDestination) {
        m_completions.push_back(
                {id, QStringLiteral("%1 transfers already wait for %2 port %3")
                             .arg(MaxQueuedPerDestination).arg(to.toString()).arg(port), 0});
        return id;
    }
    d.lanes[laneOf(header)].push_back(Transfer{id, header, std::move(payload), from, chunk, answer, {}});
    ++d.count;
    advance(d, nowUs);
    return id;
}

SendQueue::Destination &SendQueue::destination(const QHostAddress &to, quint16 port)
{
    const Key key{to.toIPv4Address(), port};
    auto it = m_destinations.find(key);
    if (it == m_destinations.end()) {
        // Room is made before the insertion; afterwards the new entry, which has no lanes and no
        // probe yet, would count as idle and be erased itself.
        forgetIdle();
        it = m_destinations.emplace(key, Destination{}).first;
        it->second.address = to;
        it->second.port = port;
    }
    return it->second;
}

bool SendQueue::isProven(const Destination &d, qint64 nowUs) const
{
    // provenUs is -1 until a first proof. Without the sign test, a clock still at 5,000,000 would
    // give a difference of 5,000,001, which is within ProofMemoryUs, and a destination never
    // proven would pass.
    return d.provenUs >= 0 && nowUs - d.provenUs <= ProofMemoryUs;
}

void SendQueue::prove(const QHostAddress &to, quint16 port, qint64 nowUs)
{
    destination(to, port).provenUs = nowUs;
}

bool SendQueue::proven(const QHostAddress &to, quint16 port, qint64 nowUs) const
{
    // Looks up without destination(), so that asking creates no entry.
    const auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    return it != m_destinations.end() && isProven(it->second, nowUs);
}

void SendQueue::allow(const QHostAddress &to, quint16 port, qsizetype bytes)
{
    Destination &d = destination(to, port);
    // A negative amount counts as 0, and the sum stops at MaxBudget: 65,000 left plus 1,000
    // allowed gives 65,536, not 66,000.
    d.budget = std::min(MaxBudget, d.budget + std::max<qsizetype>(0, bytes));
}

// All or nothing: with 100 left, a request for 120 is refused and the 100 stay. A proven
// destination passes without its budget being touched, so the rest is still there when the proof
// lapses.
bool SendQueue::pay(Destination &d, qsizetype bytes, qint64 nowUs)
{
    if (isProven(d, nowUs))
        return true;
    if (bytes > d.budget)
        return false;
    d.budget -= bytes;
    return true;
}

bool SendQueue::spend(const QHostAddress &to, quint16 port, qsizetype bytes, qint64 nowUs)
{
    return pay(destination(to, port), bytes, nowUs);
}

// Counts in fixed windows: the first request at least 60 s after the last window began opens a new
// one. A true result has already used up one probe, so call it only when about to send.
bool SendQueue::mayProbe(Destination &d, qint64 nowUs)
{
    if (nowUs - d.probeMinuteUs >= 60'000'000) {
        d.probeMinuteUs = nowUs;
        d.probesThisMinute = 0;
    }
    if (d.probesThisMinute >= MaxProbesPerMinute)
        return false;
    ++d.probesThisMinute;
    return true;
}

SendWindow::Peer SendQueue::knownPeer(const Destination &d, qint64 nowUs) const
{
    // Only the reading expires; d.peer keeps its value. Once it reads Unknown here, advance goes
    // back to starting one transfer at a time until a window or a probe reports the peer again.
    return nowUs - d.peerLearntUs <= PeerMemoryUs ? d.peer : SendWindow::Peer::Unknown;
}

// There are three outcomes: a known version is reported again at once, a probe still out is
// joined, and otherwise a new probe begins. Joining can only turn probeUnpaid on, so one
// requester's interest frees the later repeats from the budget.
void SendQueue::learn(const QHostAddress &to, quint16 port, qint64 nowUs, bool forRequest)
{
    Destination &d = destination(to, port);
    if (versionOf(to, port, nowUs) != 0) {
        m_learnt.push_back({d.address, d.port, d.version});
        return;
    }
    if (d.probeUntilUs > nowUs) {
        d.probeUnpaid = d.probeUnpaid || forRequest;
        return;
    }
    d.probeNonce = nonce();
    d.probeRetryUs = nowUs + d.rtt.rtoUs();
    // The time-out is in milliseconds and the clock in microseconds: 3,000 ms puts the end
    // 3,000,000 later. These times are set even if the probe below may not be sent, so onTimer
    // tries again with the same nonce.
    d.probeUntilUs = nowUs + m_timeoutMs * 1000;
    d.probeUnpaid = forRequest;
    if (mayProbe(d, nowUs) && (forRequest || pay(d, ProbeLength, nowUs)))
        m_outgoing.push_back({0, d.address, d.port, {}, encodeProbe(d.probeNonce)});
}

quint8 SendQueue::versionOf(const QHostAddress &to, quint16 port, qint64 nowUs) const
{
    const auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    if (it == m_destinations.end() || nowUs - it->second.peerLearntUs > PeerMemoryUs)
        return 0;
    return it->second.version;
}

void SendQueue::cancel(quint64 id, qint64 nowUs)
{
    for (auto &[key, d] : m_destinations) {
        for (auto &[laneKey, lane] : d.lanes) {
            const auto t = std::find_if(lane.begin(), lane.end(), [id](const Transfer &x) { return x.id == id; });
            if (t == lane.end())
                continue;
            lane.erase(t);
            // The count spans all lanes and is what enqueue checks against the limit, so it has to
            // follow each removal.
            --d.count;
            // Datagrams of it not yet handed out are no longer wanted.
            std::erase_if(m_outgoing, [id](const Datagram &g) { return g.id == id; });
            // A lane must not stay in the map empty, because other methods take front() of a lane
            // without checking. The erase also ends the validity of the loop's iterator, which is
            // why the method returns right after advancing.
            if (lane.empty())
                d.lanes.erase(laneKey);
            advance(d, nowUs);
            return;
        }
    }
}

bool SendQueue::anyStarted(const Destination &d) const
{
    // Looking at the fronts is enough, since start() is only given the front of a lane.
    return std::any_of(d.lanes.begin(), d.lanes.end(),
                       [](const auto &entry) { return entry.second.front().window.has_value(); });
}

// The payload moves into the window, while the header stays in the transfer for onSendFailed. The
// window gets a pointer to the destination's estimator; it stays good because map entries do not
// move and forgetIdle spares a destination that has lanes. The first-datagram limit has to be set
// before the window starts. With a budget of 0 the limit is the header plus one byte, and pay() in
// advance() then decides whether that datagram goes.
void SendQueue::start(Destination &d, Transfer &t, qint64 nowUs)
{
    t.window.emplace(t.header, std::move(t.payload), m_timeoutMs, knownPeer(d, nowUs), &d.rtt, nonce(), t.chunk);
    // To an address not proven, an answer's first datagram is what the budget can pay for (a
    // receiver appends chunks of any length).
    if (t.answer && !isProven(d, nowUs))
        t.window->limitFirstDatagram(std::max<qsizetype>(d.budget, headerLength(t.header.Kind) + 1));
    t.window->start(nowUs);
}

// Reports transfers that never started as well, and withdraws their datagrams not yet taken. It
// clears the lanes, so a caller that is iterating over them must stop.
void SendQueue::failAll(Destination &d, const QString &failure)
{
    for (auto &[laneKey, lane] : d.lanes) {
        for (const Transfer &t : lane) {
            m_completions.push_back({t.id, failure, 0});
            const quint64 id = t.id;
            std::erase_if(m_outgoing, [id](const Datagram &g) { return g.id == id; });
        }
    }
    d.lanes.clear();
    d.count = 0;
}

// Repeats until a pass changes nothing, because each half feeds the other: a transfer that ends
// makes room for the next, and one just started has datagrams that only the following pass
// collects. For example, with ids 1 and 2 in two lanes of an unknown destination, only 1 starts;
// when its window reports Extended, 2 starts in the same call and another pass fetches its
// datagrams.
void SendQueue::advance(Destination &d, qint64 nowUs)
{
    for (bool changed = true; changed;) {
        changed = false;
        // What ended goes; what runs hands out its datagrams and what it learnt.
        for (auto it = d.lanes.begin(); it != d.lanes.end();) {
            std::deque<Transfer> &lane = it->second;
            bool failedBlind = false;
            QString failure;
            // After a pop the new front has no window yet, which ends the loop; the second half
            // starts it.
            while (!lane.empty() && lane.front().window) {
                Transfer &t = lane.front();
                for (QByteArray &bytes : t.window->takeOutgoing()) {
                    // A datagram that may not go now is as if lost: the window sends it again later.
                    if (decodeProbe(bytes) && !mayProbe(d, nowUs))
                        continue;
                    if (t.answer && !pay(d, bytes.size(), nowUs))
                        continue;
                    m_outgoing.push_back({t.id, d.address, d.port, t.from, std::move(bytes)});
                }
                if (t.window->peer() != SendWindow::Peer::Unknown) {
                    // Read before peer and peerLearntUs are overwritten, since the change to
                    // Extended is what calls for another pass.
                    const bool wasExtended = knownPeer(d, nowUs) == SendWindow::Peer::Extended;
                    d.peer = t.window->peer();
                    d.peerLearntUs = nowUs;
                    if (!wasExtended && d.peer == SendWindow::Peer::Extended)
                        changed = true; // the other lanes may start now
                }
                if (t.window->version() != 0 && t.window->version() != d.version) {
                    d.version = t.window->version();
                    m_learnt.push_back({d.address, d.port, d.version});
                }
                if (t.window->state() == SendWindow::State::Sending)
                    break;
                changed = true;
                const bool done = t.window->state() == SendWindow::State::Done;
                m_completions.push_back({t.id, done ? QString() : t.window->failure(), t.window->cancelToken()});
                // With a numbering peer a late answer names its own datagram, so the failure stays
                // with this transfer and the lane goes on.
                if (!done && t.window->peer() != SendWindow::Peer::Extended) {
                    failedBlind = true;
                    failure = t.window->failure();
                }
                // Its completion is already recorded, so taking it out now keeps failAll from
                // reporting it twice. The failure text was copied first because t ends here.
                lane.pop_front();
                --d.count;
                if (failedBlind)
                    break;
            }
            if (failedBlind) {
                failAll(d, failure);
                break;
            }
            it = lane.empty() ? d.lanes.erase(it) : std::next(it);
        }
        // What may start, starts: every lane's front once the destination is known to number,
        // else the earliest queued alone.
        if (knownPeer(d, nowUs) == SendWindow::Peer::Extended) {
            for (auto &[laneKey, lane] : d.lanes) {
                if (!lane.front().window) {
                    start(d, lane.front(), nowUs);
                    changed = true;
                }
            }
        } else if (!d.lanes.empty() && !anyStarted(d)) {
            // Ids grow with each enqueue, so the smallest front id is the oldest transfer: of
            // fronts 7 and 5, 5 starts.
            auto first = std::min_element(d.lanes.begin(), d.lanes.end(), [](const auto &a, const auto &b) {
                return a.second.front().id < b.second.front().id;
            });
            start(d, first->second.front(), nowUs);
            changed = true;
        }
    }
}

// An exact match wins even when nothing is queued there. The fallback needs the same port, a
// queued transfer, and both addresses to be this machine's own, as when a transfer to loopback is
// answered from a network address. It takes the first such destination in key order.
SendQueue::Destination *SendQueue::findAnswering(const QHostAddress &sender, quint16 senderPort)
{
    auto it = m_destinations.find(Key{sender.toIPv4Address(), senderPort});
    if (it != m_destinations.end())
        return &it->second;
    if (!m_isOwn || !m_isOwn(sender))
        return nullptr;
    // A serving endpoint of the base protocol on this machine, listening on all addresses, may
    // answer from another of the machine's own addresses.
    for (auto &[key, d] : m_destinations) {
        if (d.port == senderPort && !d.lanes.empty() && m_isOwn(d.address))
            return &d;
    }
    return nullptr;
}

std::optional<std::pair<QHostAddress, quint16>> SendQueue::answeredBy(const QHostAddress &sender, quint16 senderPort)
{
    const Destination *d = findAnswering(sender, senderPort);
    if (!d)
        return std::nullopt;
    return std::pair{d->address, d->port};
}

void SendQueue::onDatagram(const QHostAddress &sender, quint16 senderPort, QByteArrayView bytes,
                           qint64 nowUs)
{
    Destination *d = findAnswering(sender, senderPort);
    if (!d)
        return;
    // The zero test keeps the initial nonce of 0 from matching when no probe was sent.
    // probeUntilUs stays set after the probe is given up, so a late answer still counts until
    // learn() picks a new nonce.
    if (d->probeUntilUs != 0 && decodeProbeAnswer(bytes) == std::optional<quint32>(d->probeNonce)) {
        d->peer = SendWindow::Peer::Extended;
        d->version = probeAnswerVersion(bytes);
        d->peerLearntUs = nowUs;
        d->provenUs = nowUs; // it echoed a nonce nobody could guess
        d->probeUntilUs = d->probeRetryUs = 0;
        m_learnt.push_back({d->address, d->port, d->version});
        advance(*d, nowUs);
        return;
    }
    // What a transfer takes as its answer also proves the destination: it named our datagram
    // (or echoed our probe's nonce).
    const bool recognised = decodeAck(bytes) || decodeRestart(bytes) || decodeProbeAnswer(bytes);
    const auto give = [&](SendWindow &w) {
        // onAnswer stands first so that the window sees the datagram even when it is not a
        // recognised form; proof needs both.
        if (w.onAnswer(bytes, nowUs) && recognised)
            d->provenUs = nowUs;
    };
    const auto toLane = [&](quint32 handle, quint16 request) {
        // A call with no lane here, such as one already completed, is simply not found and the
        // datagram changes no window.
        const auto lane = d->lanes.find(LaneKey{handle, request});
        if (lane != d->lanes.end() && lane->second.front().window)
            give(*lane->second.front().window);
    };
    if (const std::optional<AckInfo> ack = decodeAck(bytes); ack && ack->extended) {
        toLane(ack->handle, ack->request);
    } else if (const std::optional<RestartInfo> restart = decodeRestart(bytes)) {
        toLane(restart->handle, restart->request);
    } else if (decodeProbeAnswer(bytes)) {
        // A window's own probe: each knows its nonce.
        for (auto &[laneKey, lane] : d->lanes) {
            if (laneKey != LaneKey{0, 0} && lane.front().window)
                give(*lane.front().window);
        }
    } else {
        // A plain acknowledgement names nothing: it answers the plain lane's transfer, or the
        // one transfer in flight to a destination not known to number. (A numbered transfer to
        // a destination known to number passes it over.)
        for (auto &[laneKey, lane] : d->lanes) {
            if (lane.front().window)
                give(*lane.front().window);
        }
    }
    // The windows only took note of the answer; lanes are removed here, after the loops over them
    // have ended.
    advance(*d, nowUs);
}

void SendQueue::onUnreachable(const QHostAddress &to, quint16 port, const QString &reason,
                              qint64 nowUs)
{
    auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    if (it == m_destinations.end())
        return;
    // All the windows are told before the single advance, which may erase lanes and so must not
    // run inside this loop.
    for (auto &[laneKey, lane] : it->second.lanes) {
        if (lane.front().window)
            lane.front().window->onUnreachable(reason, nowUs);
    }
    advance(it->second, nowUs);
}

void SendQueue::onSendFailed(quint64 id, const QString &reason, bool transient, qint64 nowUs)
{
    for (auto &[key, d] : m_destinations) {
        for (auto &[laneKey, lane] : d.lanes) {
            // Only a front can have sent anything. An id that has since completed or been
            // cancelled matches nothing and is ignored, and so is a probe's 0, as ids begin at 1.
            Transfer &t = lane.front();
            if (t.id != id || !t.window)
                continue;
            // The retransmission timer repeats a lost numbered datagram; nothing else can.
            if (transient && t.header.Request != 0 && t.window->peer() != SendWindow::Peer::Basic)
                return;
            t.window->fail(reason);
            advance(d, nowUs);
            return;
        }
    }
}

void SendQueue::onTimer(qint64 nowUs)
{
    for (auto &[key, d] : m_destinations) {
        if (d.probeRetryUs != 0 && d.probeRetryUs <= nowUs) {
            // Giving up is noticed only when a repeat falls due: with the end at 3.0 s and the
            // next repeat at 3.5 s, version 0 is reported at 3.5 s.
            if (nowUs >= d.probeUntilUs) {
                // Never answered: a peer of the base protocol, or gone.
                d.probeRetryUs = 0;
                m_learnt.push_back({d.address, d.port, 0});
            } else {
                // The estimator is shared with the transfers, so an unanswered probe lengthens
                // their time-outs too.
                d.rtt.backOff();
                d.probeRetryUs = nowUs + d.rtt.rtoUs();
                if (mayProbe(d, nowUs) && (d.probeUnpaid || pay(d, ProbeLength, nowUs)))
                    m_outgoing.push_back({0, d.address, d.port, {}, encodeProbe(d.probeNonce)});
            }
        }
        bool due = false;
        for (auto &[laneKey, lane] : d.lanes) {
            if (!lane.front().window)
                continue;
            SendWindow &w = *lane.front().window;
            if (w.state() == SendWindow::State::Sending && w.deadlineUs() <= nowUs) {
                w.onTimer(nowUs);
                due = true;
            }
        }
        // One advance serves all the windows that were due. It alters only this destination's
        // lanes, so the outer loop's iterator stays valid.
        if (due)
            advance(d, nowUs);
    }
}

qint64 SendQueue::nextDeadlineUs() const
{
    qint64 next = -1;
    const auto consider = [&next](qint64 at) {
        // Zero and negative times mean no timer is set. From 0, 900 and 400 the result is 400;
        // from 0 alone it stays -1.
        if (at > 0 && (next < 0 || at < next))
            next = at;
    };
    for (const auto &[key, d] : m_destinations) {
        consider(d.probeRetryUs);
        for (const auto &[laneKey, lane] : d.lanes) {
            if (lane.front().window)
                consider(lane.front().window->deadlineUs());
        }
    }
    return next;
}

SendWindow::Peer SendQueue::peerOf(const QHostAddress &to, quint16 port, qint64 nowUs) const
{
    const auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    if (it == m_destinations.end())
        return SendWindow::Peer::Unknown;
    return knownPeer(it->second, nowUs);
}

size_t SendQueue::queued(const QHostAddress &to, quint16 port) const
{
    const auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    return it == m_destinations.end() ? 0 : it->second.count;
}

bool SendQueue::empty() const
{
    // Probes sent by learn() are not counted: this can be true while nextDeadlineUs still gives a
    // time for one.
    return std::all_of(m_destinations.begin(), m_destinations.end(),
                       [](const auto &entry) { return entry.second.lanes.empty(); });
}

void SendQueue::forgetIdle()
{
    // Below the limit nothing is forgotten. At it, all idle entries go at once, with their proof,
    // budget and version. Those with transfers or a probe awaiting its repeat stay, so the map can
    // grow past MaxIdleDestinations.
    if (m_destinations.size() >= MaxIdleDestinations)
        std::erase_if(m_destinations, [](const auto &entry) {
            return entry.second.lanes.empty() && entry.second.probeRetryUs == 0;
        });
}

} // namespace remotesql
