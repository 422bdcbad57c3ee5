// The port table on disk. Every change of a port's line is written, by a
// thread of its own, to one state file; at start the file is read back and its
// lines bound again to their ports, without a call to the service.
#pragma once

#include "base/files.hpp"
#include "lines/account.hpp"
#include "lines/port_table.hpp"
#include "lines/session.hpp"
#include "port/port_context.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireo::control {

inline constexpr std::string_view kStateFileName = "vireoproxy_state.json";
// Locked by the process that uses the folder, and holding its pid.
inline constexpr std::string_view kStateLockName = "vireoproxy_state.lock";
// The format this build writes and reads back; any other is refused whole.
inline constexpr std::int64_t kStateFormat = 1;
// The largest state file read: a line takes well under 1 KiB, and there are
// fewer than 65536 ports.
inline constexpr std::size_t kStateFileLimit = std::size_t{64} << 20;

// A port and the line bound to it.
using PortLine = std::pair<std::int64_t, lines::Session>;

// The state file's text for `table`, the lines of `account`, ascending by port.
std::string PortTableText(std::vector<PortLine> table, std::string_view account, std::int64_t now);

// One line as the state file keeps it: what binding it again needs.
struct SavedLine {
  std::int64_t port = 0;
  std::string sn;
  std::string server;
  std::string country;
  std::string city;
  std::string continent;  // ordinary lines
  std::string ipTime;     // "7200" or "86400"
  std::string ip;
  std::string state;
  std::string isp;
  bool isStatic = false;
  std::int64_t nodePort = 0;  // static lines: the port of their own node
  std::int64_t boundAt = 0;   // Unix second at which the line was granted
  std::optional<lines::RenewPlan> renew;  // a renewing port's filters

  // Whether the line's life has run out at `now`: two hours or one day after
  // it was granted. A static line lives until it is released.
  bool ExpiredAt(std::int64_t now) const;
  // The session this line is dialled with under `account`.
  lines::Session ToSession(const lines::Account& account) const;
};

// What a state file's text holds.
struct SavedTable {
  std::string bad;                   // why the file as a whole cannot be used; empty when it can
  std::vector<SavedLine> lines;      // the lines whose fields pass, ascending by port
  std::vector<std::string> invalid;  // for each line skipped for its fields, why
};

// Reads a state file's text written for `account`. A text that is no JSON
// object, of another format or another account is bad as a whole; a line
// whose fields fail the checks a service answer gets (or that repeats a port
// or a line already read) is skipped alone. Ports outside the start range
// never pass. A line granted after `now` (a clock put back, a file written by
// hand) reads as granted at `now`, so that its life runs out as any other's.
SavedTable ReadPortTable(std::string_view text, std::string_view account, std::int64_t now);

// What a restore did.
struct RestoreCounts {
  int restored = 0;
  int skipped = 0;  // a port another program holds, or fields that fail
  int expired = 0;
};

// Binds each line of the state file in `folder` whose life has not run out at
// `now` to its own port, served with `ports`, and logs what it did. A missing file restores
// nothing, quietly; a bad one, or one that is not this process's own (a link,
// another user's file, a file others may write), is renamed
// "<name>.bad-<now>" and restores nothing. The file is otherwise left as it
// is until the table next changes.
RestoreCounts RestorePortTable(const port::PortContext& ports, const base::Folder& folder, std::string_view account,
                               std::int64_t now);

// Starts the thread that writes the whole of `table` to the state file in
// `folder` after each change, one write for a burst of changes. Changes
// before it starts are written then. `table` outlives the process's work.
void StartStateWriter(const lines::PortTable& table, base::Folder folder, std::string account);

// The port table changed: the writer writes it soon. Never blocks on the disk.
void PortTableChanged();

// What a port table of `account` tells on each change: the warm pool, of the
// lines that a port took or left (their node dials bounded by `nodeDialLimit`),
// and the state writer.
lines::PortTable::Hooks PortTableHooks(const lines::Account& account, std::chrono::milliseconds nodeDialLimit);

// Held by a caller that changes many ports in one go: the writer waits for
// the end of every batch before it takes the table.
class TableChangeBatch {
 public:
  TableChangeBatch();
  ~TableChangeBatch();
  TableChangeBatch(const TableChangeBatch&) = delete;
  TableChangeBatch& operator=(const TableChangeBatch&) = delete;
};

// Waits at most `limit` for the changes so far to be on disk; true when they are.
bool FlushPortTable(std::chrono::milliseconds limit);

// How the writes went since start.
struct StateWriteCounts {
  std::uint64_t written = 0;
  std::uint64_t failed = 0;
};
StateWriteCounts StateWrites();

}  // namespace vireo::control
