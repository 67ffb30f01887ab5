#include "platform/processlink/ProcessLinkReader.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/ProcessLinkDiagnostics.h"
#include "platform/wire/FrameIO.h"

int processLinkReadFrames(int fd, TQProcessLinkMessageCallback callback, void* context) {
  std::vector<uint8_t> body;
  unsigned long long frameNumber = 0;
  for (;;) {
    switch (readFrame(fd, body)) {
      case FrameRead::Frame: {
        ++frameNumber;
        if (body.empty()) break;
        const Plist message = readBinaryPlist(body);
        if (!message || !message->is(PlistType::Dictionary)) {
          processLinkDiagnoseWithoutWaiting("frame %llu from the parent (%zu bytes) is not a property-list "
                              "dictionary; skipped",
                              frameNumber, body.size());
          break;
        }
        callback(message, context);
        break;
      }
      case FrameRead::End:
        return kTQProcessLinkEnded;
      case FrameRead::Truncated:
        processLinkDiagnoseWithoutWaiting("the parent's stream ended inside frame %llu; the link ends",
                            frameNumber + 1);
        return kTQProcessLinkBroken;
      case FrameRead::Oversize:
        processLinkDiagnoseWithoutWaiting("frame %llu from the parent announces more than %u bytes; the "
                            "stream cannot be followed, the link ends",
                            frameNumber + 1, kMaxFrameBody);
        return kTQProcessLinkBroken;
      case FrameRead::Error:
        processLinkDiagnoseWithoutWaiting("reading from the parent failed: %s; the link ends", strerror(errno));
        return kTQProcessLinkBroken;
    }
  }
}
