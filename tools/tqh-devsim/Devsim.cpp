#include "tools/tqh-devsim/Devsim.h"

#include <chrono>
#include <thread>

#include "platform/kestrane/Kestrane.h"
#include "tools/tqh-devsim/BuiltInSyncService.h"
#include "tools/tqh-devsim/ControlCommands.h"
#include "tools/tqh-devsim/DevsimLog.h"
#include "tools/tqh-devsim/HandedOffSyncService.h"

std::string interfaceName(uint32_t interface) {
  if (interface == kKNInterfaceCable) return "cable";
  if (interface == kKNInterfaceWiFi) return "wifi";
  return std::to_string(interface);
}

std::unique_ptr<Devsim> Devsim::start(const DevsimOptions& options, std::string& error) {
  // A second daemon on the same paths would take the sockets from the
  // first without either noticing.
  for (const std::string* path : {&options.socketPath, &options.controlPath}) {
    if (unixSocketAnswers(*path)) {
      error = *path + " is in use by a running server";
      return nullptr;
    }
  }
  auto devsim = std::make_unique<Devsim>(options);
  std::string why;
  devsim->_broker = devsim->_startBroker(why);
  if (!devsim->_broker) {
    error = why;
    return nullptr;
  }
  Devsim* raw = devsim.get();
  devsim->_control = ControlServer::start(
      options.controlPath, [raw](const std::string& line) { return runControlCommand(*raw, line); },
      why);
  if (!devsim->_control) {
    devsim->_broker->stop();
    error = why;
    return nullptr;
  }
  devsimLog("broker socket " + options.socketPath + ", control socket " + options.controlPath +
            (options.serviceSocket.empty() ? std::string(", built-in sync service")
                                           : ", sync service handed to " + options.serviceSocket));
  for (const DeviceDeclaration& device : options.devices)
    devsim->attach(device.identifier, device.interface, device.paired);
  return devsim;
}

std::shared_ptr<Broker> Devsim::_startBroker(std::string& error) {
  std::shared_ptr<Broker> broker = Broker::start(_options.socketPath, &error);
  if (!broker) return nullptr;
  // The broker's threads end in its stop(), before the daemon goes: the
  // hooks may hold the plain pointer.
  Devsim* raw = this;
  broker->setRequestObserver([](const Broker::RequestRecord& record) {
    std::string line =
        "request " + (record.request.empty() ? std::string("(none)") : record.request);
    if (record.deviceID != 0) line += " #" + std::to_string(record.deviceID);
    if (record.result < 0) {
      line += ": no reply (injected fault)";
    } else {
      line += ": " + std::to_string(record.result);
      if (const auto text = KNDCopyErrorText(record.result)) line += " (" + *text + ")";
    }
    devsimLog(line);
  });
  broker->setServiceHandler([raw](const std::shared_ptr<BrokerAttachment>& attachment,
                                  const std::string& service,
                                  int fd) { return raw->_takeService(attachment, service, fd); });
  return broker;
}

// Hands out a shared pointer, so a caller's broker stays alive even if a restart replaces it
// meanwhile. The lock is separate from _changeMutex, so readers do not wait through a restart's
// down time.
std::shared_ptr<Broker> Devsim::broker() const {
  std::lock_guard<std::mutex> lock(_brokerMutex);
  return _broker;
}

bool Devsim::restartBroker(double downSeconds, std::string& error) {
  std::lock_guard<std::mutex> change(_changeMutex);
  const std::shared_ptr<Broker> old = broker();
  struct Attached {
    uint64_t id;
    std::string identifier;
    uint32_t interface;
    bool paired;
  };
  std::vector<Attached> attached;
  for (const uint64_t id : old->attachedDevices())
    if (const auto a = old->attachment(id))
      attached.push_back({id, a->identifier(), a->interface(), a->paired()});
  devsimLog("broker stopping for a restart");
  // Its client threads are joined here, so every sync hand-off under way
  // has registered its session before the sessions are closed.
  old->stop();
  std::vector<std::shared_ptr<AttachmentState>> states;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& [id, state] : _states) states.push_back(state);
  }
  for (const auto& state : states) state->closeSessions();
  if (downSeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(downSeconds));
  std::shared_ptr<Broker> fresh = _startBroker(error);
  if (!fresh) {
    devsimLog("broker could not start again: " + error);
    return false;
  }
  // DeviceIDs name attachments for the daemon's whole run (what they
  // received is kept by DeviceID): none is handed out twice.
  fresh->raiseNextDeviceID(old->nextDeviceID());
  for (const Attached& a : attached) fresh->attachWithID(a.id, a.identifier, a.interface, a.paired);
  {
    std::lock_guard<std::mutex> lock(_brokerMutex);
    _broker = fresh;
  }
  devsimLog("broker restarted with " + std::to_string(attached.size()) + " attachments as before");
  return true;
}

Devsim::Devsim(DevsimOptions options) : _options(std::move(options)) {}

Devsim::~Devsim() { stop(); }

void Devsim::stop() {
  if (_stopped.exchange(true)) return;
  std::vector<std::shared_ptr<AttachmentState>> states;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Set under the same lock as the copy below, so no state is missed: one made earlier is in the
    // copy, and one made later sees the flag in state() and has its waits stopped there.
    _waitsStopped = true;
    for (const auto& [id, state] : _states) states.push_back(state);
  }
  // Waits must end before the control server stops, since that joins the client threads and a
  // waiting command would hold it up, for up to kMaxWaitSeconds.
  for (const auto& state : states) state->stopWaits();
  if (_control) _control->stop();
  // With the control threads joined, no command of theirs can still swap the broker, so this reads
  // the last one.
  if (const auto current = broker()) current->stop();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The list is read again because commands and service starts could add states until the two
    // stops above returned.
    states.clear();
    for (const auto& [id, state] : _states) states.push_back(state);
  }
  for (const auto& state : states) state->closeAndJoin();
}

std::shared_ptr<AttachmentState> Devsim::state(uint64_t deviceID) {
  std::lock_guard<std::mutex> lock(_mutex);
  // The lookup inserts an empty slot for a new DeviceID, which is filled at once. Detaching leaves
  // the entry in place, so a detached device's state can still be reached.
  auto& slot = _states[deviceID];
  if (!slot) {
    slot = std::make_shared<AttachmentState>(deviceID);
    if (_waitsStopped) slot->stopWaits();
  }
  return slot;
}

uint64_t Devsim::attach(const std::string& identifier, uint32_t interface, bool paired) {
  std::lock_guard<std::mutex> change(_changeMutex);
  const uint64_t id = broker()->attach(identifier, interface, paired);
  state(id);
  devsimLog("attached #" + std::to_string(id) + " " + identifier + " by " +
            interfaceName(interface) + (paired ? ", paired" : ", not paired"));
  return id;
}

bool Devsim::detach(uint64_t deviceID) {
  std::lock_guard<std::mutex> change(_changeMutex);
  // The broker detaches before the sessions are closed; _takeService() relies on this order when
  // it checks attached().
  if (!broker()->detach(deviceID)) return false;
  // The broker ends the connections it plays; the daemon's own end here.
  state(deviceID)->closeSessions();
  devsimLog("detached #" + std::to_string(deviceID));
  return true;
}

bool Devsim::_takeService(const std::shared_ptr<BrokerAttachment>& attachment,
                          const std::string& service, int fd) {
  const uint64_t id = attachment->deviceID();
  devsimLog("service " + service + " started on #" + std::to_string(id));
  if (service != kKNSyncServiceName) return false;  // the broker plays the rest
  _syncStarted.fetch_add(1);
  const auto attachmentState = state(id);
  std::shared_ptr<SyncSession> session;
  if (handsOff()) {
    session = HandedOffSyncService::start(fd, id, _options.serviceSocket, attachmentState);
  } else {
    session = BuiltInSyncService::start(std::make_shared<BrokerServiceEnd>(fd, service, id),
                                        attachmentState);
  }
  // The session is in the state's list already (its start put it there).
  // A detachment that came between the start and now has closed what
  // existed then; this session must not outlive it.
  if (!attachment->attached()) session->close();
  return true;
}
