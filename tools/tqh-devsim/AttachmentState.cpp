/*
 * Holds one attachment's sync sessions and received lines behind one mutex and one condition
 * variable. New sessions, recorded lines, ended connections and the stop flag are each followed by
 * a wake, after which _waitFor tests its condition again under the mutex. Sessions are closed and
 * joined only after the mutex is released, because an ending session calls back into
 * sessionChanged, which takes it. Stopping is final, as nothing sets _stopped back to false.
 */
#include "tools/tqh-devsim/AttachmentState.h"

#include <chrono>

template <typename Done>
bool AttachmentState::_waitFor(double seconds, Done done) {
  // The negated comparison turns NaN into 0 as well as negative values; a wait of 0 still tests
  // the condition once.
  if (!(seconds >= 0)) seconds = 0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait_until(lock, deadline, [&] { return _stopped || done(); });
  // The lock is still held here, so the answer fits the state at the wake; a stop wins even when
  // done() holds.
  return !_stopped && done();
}

void AttachmentState::addSession(std::shared_ptr<SyncSession> session) {
  std::vector<std::shared_ptr<SyncSession>> finished;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _sessions.begin(); it != _sessions.end();) {
      if ((*it)->ended()) {
        finished.push_back(std::move(*it));
        it = _sessions.erase(it);
      } else {
        ++it;
      }
    }
    _sessions.push_back(std::move(session));
  }
  _changed.notify_all();
  // Joining under the mutex would deadlock: a session can report ended() while its thread still
  // waits for the mutex in sessionChanged.
  for (const auto& old : finished) old->join();
}

std::shared_ptr<SyncSession> AttachmentState::liveSession() const {
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto it = _sessions.rbegin(); it != _sessions.rend(); ++it)
    if (!(*it)->ended()) return *it;
  return nullptr;
}

size_t AttachmentState::closeSessions() {
  std::vector<std::shared_ptr<SyncSession>> live;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& session : _sessions)
      if (!session->ended()) live.push_back(session);
  }
  for (const auto& session : live) session->close();
  return live.size();
}

void AttachmentState::sessionChanged() {
  { std::lock_guard<std::mutex> lock(_mutex); }  // orders the change before the wake
  _changed.notify_all();
}

void AttachmentState::record(std::string jsonLine) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _received.push_back(std::move(jsonLine));
  }
  _changed.notify_all();
}

std::vector<std::string> AttachmentState::received() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _received;
}

size_t AttachmentState::receivedCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _received.size();
}

bool AttachmentState::waitForLiveSession(double seconds) {
  return _waitFor(seconds, [&] {
    for (const auto& session : _sessions)
      if (!session->ended()) return true;
    return false;
  });
}

bool AttachmentState::waitForReceived(size_t count, double seconds) {
  return _waitFor(seconds, [&] { return _received.size() >= count; });
}

void AttachmentState::stopWaits() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped = true;
  }
  _changed.notify_all();
}

void AttachmentState::closeAndJoin() {
  std::vector<std::shared_ptr<SyncSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    sessions.swap(_sessions);
  }
  for (const auto& session : sessions) session->close();
  for (const auto& session : sessions) session->join();
}
