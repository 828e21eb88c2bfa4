/*
 * Numbers connections from 1 with an atomic counter, leaving 0 to mean none.
 */
#include "notes/local/store_connection.h"

#include <atomic>

namespace notes_local {
namespace {
std::atomic<std::uint64_t> connections_made{0};
}  // namespace

Connection::Connection(std::string name) : name_(std::move(name)), serial_(++connections_made) {}

}  // namespace notes_local
