// How many checks the exchange loops may run at once, and how many connections they may hold
// open for them: parallel_checks, as far as the process's limit of open files allows.
#pragma once

namespace notes_local {

// Connections wanted for each check slot: once its probe answered, a check sends its console
// commands together, one connection each. Checks spend most of their time at their probe, or
// hold one or two commands, so four a slot on average lets every check of up to four
// statistics (and most checks of more) send all of its commands at once; a check that finds
// no connection free sends the rest as connections come free, in their order.
constexpr int kConnectionsPerSlot = 4;

struct LoopRoom {
  int slots = 1;        // checks (servers) at once: parallel_checks, or what fits
  int connections = 1;  // connections open at once, at least `slots`; 1 with one slot
};

// What fits under the limit of open files, raising the soft limit as far as the hard one
// allows; says so once on standard error when fewer than `wanted` checks fit. Every check
// holds at least one connection, so the slots come first: the connections beyond one a slot
// are what the limit leaves. With one slot there is one connection: the one-at-a-time
// order, one exchange after another.
LoopRoom fitting_room(int wanted);

}  // namespace notes_local
