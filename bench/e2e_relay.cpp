// e2e_relay: the plain byte relay that the end-to-end benchmark sets beside
// tqh. It sits where tqh sits, between the same endpoints: the parent's two
// FIFOs on one side, the device's sync service (found and started through
// the device-access library, as tqh's link does) on the other. Then it only
// copies bytes, each way on a thread of its own: no framing, no decoding,
// no run loops. It ends with status 0 when the parent closes its FIFO.
//
//   e2e_relay --pipe R W --target IDENTIFIER
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/kestrane/Kestrane.h"
#include "platform/runtime/RunLoop.h"
#include "platform/wire/FrameIO.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "e2e_relay: %s\n", what.c_str());
  std::_Exit(1);
}

struct Search {
  std::string identifier;
  std::shared_ptr<_KNDevice> device;
  bool stopped = false;
};

void onNotice(KNDeviceNotificationRecord* record, void* context) {
  auto* search = static_cast<Search*>(context);
  if (record->message == kKNDeviceNotificationsStopped) search->stopped = true;
  if (record->message == kKNDeviceAttached && !search->device &&
      KNDeviceCopyDeviceIdentifier(record->device) == search->identifier)
    search->device = record->device;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 6 || std::strcmp(argv[1], "--pipe") != 0 || std::strcmp(argv[4], "--target") != 0)
    fail("usage: e2e_relay --pipe R W --target IDENTIFIER");
  // The same open order as tqh's parent link: R for reading, then W.
  const int fromParent = open(argv[2], O_RDONLY | O_CLOEXEC);
  const int toParent = fromParent < 0 ? -1 : open(argv[3], O_WRONLY | O_CLOEXEC);
  if (fromParent < 0 || toParent < 0) fail("cannot open the pipes");

  Search search{argv[5], nullptr, false};
  std::shared_ptr<_KNDeviceNotificationContext> subscription;
  if (KNDeviceNotificationSubscribe(&onNotice, 0, 0, &search, &subscription) != kKNSuccess) fail("cannot subscribe");
  for (int waited = 0; !search.device && !search.stopped && waited < 300; ++waited) RunLoop::current()->runOnce(0.1);
  if (!search.device) fail("the device did not attach");
  std::shared_ptr<_KNDServiceConnection> service;
  if (KNDeviceConnect(search.device) != kKNSuccess || KNDeviceValidatePairing(search.device) != kKNSuccess ||
      KNDeviceStartSession(search.device) != kKNSuccess ||
      KNDeviceSecureStartService(search.device, kKNSyncServiceName, nullptr, &service) != kKNSuccess)
    fail("cannot start the sync service");
  KNDeviceStopSession(search.device);
  KNDeviceDisconnect(search.device);
  KNDeviceNotificationUnsubscribe(subscription);

  // Device to parent on its own thread; parent to device here. The end of
  // the parent's FIFO ends the process, as it ends tqh.
  std::thread(
      [service, toParent] {
        static uint8_t buffer[64 * 1024];
        for (;;) {
          const ssize_t n = KNDServiceConnectionReceive(service, buffer, sizeof buffer);
          if (n <= 0 || !writeFully(toParent, buffer, static_cast<size_t>(n))) return;
        }
      })
      .detach();
  static uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fromParent, buffer, sizeof buffer);
    if (n <= 0) break;
    if (KNDServiceConnectionSend(service, buffer, static_cast<size_t>(n)) != n) break;
  }
  std::_Exit(0);
}
