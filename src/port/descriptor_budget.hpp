// The descriptor reserve of the proxy ports: accepting pauses while the process is near its limit.
#pragma once

#include <chrono>
#include <cstdint>

namespace vireo::port {

// Whether a port may accept one more connection now. The proxy ports leave a
// reserve of descriptors to the rest of the process (the control API, service
// calls, the log); false while the process is within that reserve of its
// descriptor limit. A true answer counts one connection as opened from now
// on: ask right before an accept. Any thread may ask.
bool MayAccept();

// The pressure signal: whether a descriptor may be held ahead of need (a node
// connection kept ready). Such descriptors stop well before the reserve, and
// before the ports booked to lines on their way (BookPorts); MayAccept has
// them given up before it refuses.
bool MayHoldSpare();

// Books `ports` more (or fewer, when negative) listening sockets for lines on
// their way: paid for, or about to be, and not bound yet. Descriptors held
// ahead of need give way to them: once the booked ports leave no room for
// those, they are given up at once, and no more are taken while the booking
// lasts. Any thread may book.
void BookPorts(std::int64_t ports);
// The ports booked now.
std::int64_t BookedPorts();

// What holds descriptors ahead of need: the budget counts them in its
// estimate, and sheds them before it turns a client away. Registered by their
// keeper (the warm pool), from any thread, with a holder that lives as long
// as the process; until then there are none.
struct SpareHolder {
  std::int64_t (*descriptors)();  // held now, dials under way included
  std::int64_t (*shed)();         // gives them all up; how many
};
void RegisterSpareHolder(const SpareHolder* holder);

// How many more ports the process can listen on now with the reserve kept
// free: the descriptor limit, less the reserve, less the descriptors open now
// (listed afresh, so it costs a listing of /proc/self/fd). An idle port holds
// one descriptor, its listening socket. Never negative.
std::int64_t PortsThatFit();

// Lists the open descriptors again now, for a caller that has just opened
// many of them (ports bound) and would not have the accept path count on
// descriptors that are gone.
void RecountDescriptors();

// The side of the budget that the ports' upkeep thread keeps fresh.
namespace budget_upkeep {

using Clock = std::chrono::steady_clock;

// The connections the ports let in or turned away so far: whether clients come.
std::uint64_t Arrivals();

// Reads the descriptor limit again: it may be lowered from outside at any time.
void ReadLimit();

// Lists the open descriptors when a listing is due: every 2 s while the
// counts have moved, and more often only while the estimate nears the limit.
void Refresh(Clock::time_point now);

// The next client reads the limit itself (after a pause in the arrivals, the
// limit may have been lowered meanwhile), then calls the hook set here.
void ReadLimitOnNextArrival();
void OnLimitReadByArrival(void (*hook)());

}  // namespace budget_upkeep

}  // namespace vireo::port
