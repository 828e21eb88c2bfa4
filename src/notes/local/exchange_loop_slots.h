// How many connections the exchange loops may hold open at once: parallel_checks, as far as
// the process's limit of open files allows.
#pragma once

namespace notes_local {

// How many checks fit under the limit of open files, raising the soft limit as far as the
// hard one allows; says so once on standard error when fewer than `wanted` fit.
int fitting_slots(int wanted);

}  // namespace notes_local
