// The system's device link behind the host's view of a device link.
#include "host/TQHostLinkAdapter.h"

#include <utility>

std::shared_ptr<TQHostLinkAdapter> TQHostLinkAdapter::adapting(std::shared_ptr<TQHostLink> link) {
  return std::make_shared<TQHostLinkAdapter>(Passkey{}, std::move(link));
}

void TQHostLinkAdapter::setDelegate(std::weak_ptr<TQHostDeviceLinkDelegate> delegate) {
  const std::shared_ptr<TQHostDeviceLinkDelegate> held = delegate.lock();
  _flags = held ? held->respondsTo() : TQHostLinkDelegateFlags{};
  _delegate = std::move(delegate);
  // The link reads the flags now, from respondsTo, and holds the adapter
  // only weakly: nothing keeps the adapter alive but its owner and the
  // link's calls under way.
  if (held) {
    _link->setDelegate(weak_from_this());
  } else {
    _link->setDelegate({});
  }
}

// Each call comes from this adapter's link: the link's own argument adds
// nothing, and the delegate compares the adapter with its current link.
void TQHostLinkAdapter::linkDidReceiveMessage(const std::shared_ptr<TQHostLink>& /*link*/,
                                              const std::shared_ptr<TQMessage>& message) {
  if (auto delegate = _delegate.lock()) delegate->linkDidReceiveMessage(shared_from_this(), message);
}

void TQHostLinkAdapter::linkDidCancel(const std::shared_ptr<TQHostLink>& /*link*/) {
  if (auto delegate = _delegate.lock()) delegate->linkDidCancel(shared_from_this());
}

void TQHostLinkAdapter::linkHasRoomToSend(const std::shared_ptr<TQHostLink>& /*link*/) {
  if (auto delegate = _delegate.lock()) delegate->linkHasRoomToSend(shared_from_this());
}
