/*
 * Turns the ledger's findings and totals, with the run's own figures, into the printed report and
 * an exit status. The ledger's check comes first, since it both fills the totals and yields the
 * findings that everything after it reads. The prefix of a finding, up to its colon, ties it to an
 * invariant line; the numbers printed in that line are information and do not decide its mark. The
 * overall verdict depends on whether there are findings at all, so one whose prefix belongs to no
 * invariant line still fails the run.
 */
#include "tools/tqh-soak/SoakReport.h"

#include <cstdio>
#include <initializer_list>
#include <vector>

// One decimal after dividing by 1024, so 1536 gives "1.5 MiB". Even the largest 64-bit long needs
// only 22 characters, so the buffer never truncates.
std::string soakMiB(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

namespace {
// uint64_t may be unsigned long on some platforms, while %llu needs exactly unsigned long long.
unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }
}  // namespace

int soakReport(const SoakLedger& ledger, const SoakFigures& figures) {
  SoakLedger::Totals totals;
  const std::vector<std::string> findings = ledger.check(totals);
  // rfind with position 0 tests the start of the finding only, and the added colon makes the kind
  // match whole: "link" matches "link: tqh kept link 4" but not a kind that merely begins with
  // "link".
  const auto failing = [&](std::initializer_list<const char*> kinds) {
    for (const std::string& f : findings)
      for (const char* kind : kinds)
        if (f.rfind(std::string(kind) + ":", 0) == 0) return true;
    return false;
  };
  const auto line = [&](std::initializer_list<const char*> kinds, const std::string& text) {
    std::printf("  %s  %s\n", failing(kinds) ? "FAIL" : "ok  ", text.c_str());
  };
  // Every end counts as a link, but None and IdleExit are not breaks: with 1 None, 3 IdleExit and
  // 2 of another cause, links is 6 and breaks is 2.
  uint64_t breaks = 0, links = 0;
  for (const auto& [end, n] : totals.ends) {
    links += n;
    if (end != std::string(soakEndName(SoakEnd::None)) &&
        end != std::string(soakEndName(SoakEnd::IdleExit)))
      breaks += n;
  }
  std::printf("invariants:\n");
  line({"exit"}, "tqh ran until the parent ended the link, then exited 0");
  line({"parent order", "parent loss"},
       "parent messages reached the device in order, each within one link, lost only in breaks (" +
           std::to_string(totals.parentLostInBreaks) + " lost in breaks, " +
           std::to_string(totals.parentLostInIdleExits) + " across " +
           std::to_string(totals.idleExits) + " idle exits, " +
           std::to_string(totals.parentLostAtClose) + " at the close)");
  line({"capabilities"}, figures.library
                             ? "every link began with \"Capabilities\" and the library identifier"
                             : "no link got \"Capabilities\" (no library identifier)");
  line({"ConnectionInvalid"}, "each broken link gave the parent one \"ConnectionInvalid\" (" +
                                  std::to_string(totals.connectionInvalid) + " for " +
                                  std::to_string(breaks) + " breaks)");
  line({"device order", "device loss"},
       "device messages reached the parent in order, none of its \"Pong\" or \"IdleExit\" did (" +
           std::to_string(totals.deviceLostInBreaks) + " lost in detachments, " +
           std::to_string(totals.deviceLostAtClose) + " at the close)");
  line({"content"}, "every message arrived as sent, in the message record's form");
  line({"link", "recovery"},
       "links went to the target only, ended only for a cause, and came back");
  line({"notifier"}, "the notifier heard every idle wake outside the retry pauses after a fault (" +
                         std::to_string(totals.wakesDueUnheard) + " of " +
                         std::to_string(totals.wakesDue) + " due unheard)");
  line({"trace"}, "the trace accounts for every message (" + figures.traceSummary + ")");
  line({"state"}, "SIGUSR1 gave one state line each time (" + std::to_string(figures.stateSignals) +
                      " signals)");
  line({"memory"}, "resident memory within " + soakMiB(figures.rssLimitKiB) + " (peak " +
                       soakMiB(figures.peakKiB) + ")");
  // The run compares the descriptor and thread lists themselves, so this can say FAIL with equal
  // counts when one entry replaced another.
  line({"leak"}, "no descriptor or thread leaked (descriptors " +
                     std::to_string(figures.startDescriptors) + " -> " +
                     std::to_string(figures.endDescriptors) + ", threads " +
                     std::to_string(figures.startThreads) + " -> " +
                     std::to_string(figures.endThreads) + ")");

  std::printf("totals:\n");
  std::printf(
      "  parent -> device: %llu sent, %llu delivered, %llu lost in %llu breaks (at most %llu in "
      "one), "
      "%llu lost across %llu idle exits\n",
      ull(totals.parentSent), ull(totals.parentDelivered), ull(totals.parentLostInBreaks),
      ull(totals.parentLossRuns), ull(totals.parentLongestLossRun),
      ull(totals.parentLostInIdleExits), ull(totals.idleExits));
  std::printf("  device -> parent: %llu sent, %llu delivered, %llu \"Pong\" consumed\n",
              ull(totals.deviceSent), ull(totals.deviceDelivered), ull(totals.deviceConsumed));
  std::printf(
      "  idle-wake notifications while the device was attached and the broker up: %llu, %llu "
      "unheard "
      "(%llu had to be heard, %llu of them unheard)\n",
      ull(totals.wakes), ull(totals.wakesUnheard), ull(totals.wakesDue),
      ull(totals.wakesDueUnheard));
  for (const auto& [excuse, n] : totals.wakesExcused)
    std::printf("    unheard and not due, %s: %llu\n", excuse.c_str(), ull(n));
  std::string ends;
  for (const auto& [end, n] : totals.ends)
    ends += (ends.empty() ? "" : ", ") + end + " " + std::to_string(n);
  std::printf("  links: %llu (ends: %s)\n", ull(links), ends.c_str());
  // Each fault brings its own leading newline, so with no faults the line ends cleanly after the
  // 0.
  uint64_t faultTotal = 0;
  std::string faultText;
  for (const auto& [fault, n] : figures.faults) {
    faultTotal += n;
    faultText += "\n    " + fault + ": " + std::to_string(n);
  }
  std::printf("  faults injected: %llu%s\n", ull(faultTotal), faultText.c_str());
  // The schedule's time stays 0 when the baseline failed; dividing by 1 then avoids a division by
  // zero, while the line still prints 0 s.
  const double seconds = figures.chaosSeconds > 0 ? figures.chaosSeconds : 1;
  std::printf("  message rate: %.0f messages/s (both ways, %.0f s of chaos)\n",
              static_cast<double>(totals.parentSent + totals.deviceSent) / seconds,
              figures.chaosSeconds);
  std::printf(
      "  peak RSS: %s (at the first sample %s; quiet with the link up: %s at the start, %s at the "
      "end), "
      "peak threads %zu\n",
      soakMiB(figures.peakKiB).c_str(), soakMiB(figures.firstKiB).c_str(),
      soakMiB(figures.startQuietKiB).c_str(), soakMiB(figures.endQuietKiB).c_str(),
      figures.peakThreads);

  // A "soak:" finding concerns the harness, such as the simulator ending early, and appears in no
  // invariant line.
  bool soakTrouble = false;
  if (!findings.empty()) {
    std::printf("findings:\n");
    for (const std::string& f : findings) {
      std::printf("  - %s\n", f.c_str());
      soakTrouble |= f.rfind("soak:", 0) == 0;
    }
  }
  // Uses the length asked for, as the schedule may have stopped sooner.
  std::printf("seed: %llu (repeat the schedule with: scripts/soak %.0f --seed %llu)\n",
              ull(figures.seed), figures.seconds, ull(figures.seed));
  // Must agree with Run::_report, which removes the folder when the status is 0 and it is not
  // kept.
  if (figures.keepFolder || !findings.empty()) std::printf("logs: %s\n", figures.folder.c_str());
  std::printf("soak: %s\n", findings.empty() ? "PASS" : "FAIL");
  std::fflush(stdout);
  // Tested first because it outranks ordinary findings: one "link:" and one "soak:" finding give
  // 2, though the verdict printed is FAIL either way.
  if (soakTrouble) return 2;
  return findings.empty() ? 0 : 1;
}
