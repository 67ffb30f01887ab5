// What a device link tells its owner: a received message, the end of a
// send, and the link's closing. In this system the delegate is the host
// controller; the link never owns it and never includes host/.
// Thread: the link makes every delegate call on the main thread.
#pragma once

#include <memory>

class TQHostLink;
class TQMessage;

// Which of the delegate's operations it implements. The link reads these
// once, when the delegate is set, and calls only the operations marked here.
struct TQHostLinkDelegateFlags {
  // In this order, for brace initialisation: receive, finish-send, cancel,
  // room to send.
  bool respondsToReceive = false;     // linkDidReceiveMessage
  // Kept for the interface, with linkDidFinishSendingData below: no link
  // of this system calls it.
  bool respondsToFinishSend = false;
  bool respondsToCancel = false;      // linkDidCancel
  bool respondsToRoomToSend = false;  // linkHasRoomToSend

  bool operator==(const TQHostLinkDelegateFlags&) const = default;
};

class TQHostLinkDelegate {
 public:
  virtual ~TQHostLinkDelegate() = default;

  // The operations below that this delegate implements; the others are
  // never called. Must answer the same every time.
  virtual TQHostLinkDelegateFlags respondsTo() const = 0;

  // A whole frame arrived. `message` is null when its bytes were not a
  // valid message.
  virtual void linkDidReceiveMessage(const std::shared_ptr<TQHostLink>& /*link*/,
                                     const std::shared_ptr<TQMessage>& /*message*/) {}
  // The link has closed itself after a failed read or write; it will carry
  // nothing more.
  virtual void linkDidCancel(const std::shared_ptr<TQHostLink>& /*link*/) {}
  // A sendMessage answered false (the link was over its send bound), and
  // the frames waiting to be written have drained to half the bound since:
  // the delegate may feed the link again.
  virtual void linkHasRoomToSend(const std::shared_ptr<TQHostLink>& /*link*/) {}

  // Kept for the interface; no link of this system calls it.
  virtual void linkDidFinishSendingData(const std::shared_ptr<TQHostLink>& /*link*/) {}

 protected:
  TQHostLinkDelegate() = default;
  TQHostLinkDelegate(const TQHostLinkDelegate&) = default;
  TQHostLinkDelegate& operator=(const TQHostLinkDelegate&) = default;
};
