// One line on standard error, once per process, for each of the two
// troubles that keep tqh from ever reaching its device: the broker cannot
// be reached, and the device is attached but not paired with this host.
// A default configuration logs nothing, so without these a person who
// starts tqh by hand would see it wait in silence. The line is written only
// when the standard-output threshold hides the level-3 log line that says
// the same, and only if standard error takes it at once (it never waits).
// The log lines themselves are the callers' and stay as they are.
// Both lines say that tqh keeps trying, which is true only while its parent
// link lasts: until the link is open (TQNoticesParentLinkOpened) a line is
// kept back, and once it has ended (TQNoticesParentLinkEnded) none is
// written, so that a tqh whose pipes cannot be opened, and which therefore
// ends at once, never says it keeps trying.
// Thread: any thread.
#pragma once

#include <optional>
#include <string>

// The broker at KNCopyBrokerSocketPath() could not be reached; `why` is
// the library's text for the failure (KNDCopyErrorDescription).
void TQNoticeBrokerUnreachable(const std::optional<std::string>& why);

// The device `identifier` is attached but not paired with this host.
void TQNoticeDeviceNotPaired(const std::string& identifier);

// The parent link is open: the lines kept back are written now, later ones
// at once.
void TQNoticesParentLinkOpened();

// The parent link has ended (or never opened) and the process ends: lines
// kept back are dropped, later ones are not written.
void TQNoticesParentLinkEnded();
