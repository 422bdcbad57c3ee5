// The port table on disk: the writer thread, and the restore at start.
#include "control/state_file.hpp"

#include "base/files.hpp"
#include "base/immortal.hpp"
#include "base/logger.hpp"
#include "base/unix_time.hpp"
#include "control/binding.hpp"
#include "control/port_run.hpp"
#include "port/descriptor_budget.hpp"
#include "port/listeners.hpp"
#include "port/warm_connections.hpp"

#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vireo::control {
namespace {

// Owner read and write, with no access for group or others.
constexpr unsigned kStateFileMode = 0600;  // it holds what the node needs to accept a line
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

}  // namespace

lines::Session SavedLine::ToSession(const lines::Account& account) const {
  return NewSession(account, sn, server, country, city, continent, ipTime, ip, isStatic, nodePort,
                    LineFacts{state, isp, boundAt, renew ? &*renew : nullptr});
}

RestoreCounts RestorePortTable(const port::PortContext& ports, const base::Folder& folder, std::string_view account,
                               std::int64_t now) {
  auto& log = base::Logger();
  RestoreCounts counts;
  const std::string path = folder.PathOf(kStateFileName);
  base::FileText read = base::ReadOwnFile(folder, kStateFileName, kStateFileLimit);
  if (read.missing) return counts;  // a first start
  SavedTable table;
  if (!read.untrusted.empty()) {
    // Whoever could plant it could choose the nodes its lines are dialled through.
    table.bad = read.untrusted;
  } else if (!read.failure.empty()) {
    table.bad = "cannot be read: " + read.failure;
  } else if (read.text.size() > kStateFileLimit) {
    table.bad = "is larger than " + std::to_string(kStateFileLimit) + " bytes";
  } else {
    table = ReadPortTable(read.text, account, now);
  }
  if (!table.bad.empty()) {
    // Kept for a look, out of the way of the next write.
    const std::string kept = std::string(kStateFileName) + ".bad-" + std::to_string(now);
    const std::string from(kStateFileName);
    const bool moved = ::renameat(folder.fd.Get(), from.c_str(), folder.fd.Get(), kept.c_str()) == 0;
    log.Info("State:", path, table.bad + "; starting with no lines,",
             moved ? "the file is now " + folder.PathOf(kept) : "and it could not be renamed");
    return counts;
  }

  for (const std::string& why : table.invalid) {
    log.Info("State: a saved line is skipped,", why);
    ++counts.skipped;
  }
  // No more ports than the descriptors left can hold with the reserve kept,
  // and none once a bind has found no descriptor left: the lines from there
  // on are skipped and the log says why once.
  std::int64_t room = port::PortsThatFit();
  std::int64_t outAt = 0;
  int notRestored = 0;
  for (const SavedLine& line : table.lines) {
    // A renewing port whose line ran out while the process was down keeps
    // it until the renewal replaces it, moments after the start.
    if (line.ExpiredAt(now) && !line.renew) {
      ++counts.expired;
      continue;
    }
    if (outAt == 0 && room <= 0) outAt = line.port;
    const port::BindOutcome bound = outAt != 0 ? port::BindOutcome::kNoDescriptors : port::BindPortListener(line.port, ports);
    if (bound == port::BindOutcome::kNoDescriptors) {
      if (outAt == 0) outAt = line.port;
      ++notRestored;
      ++counts.skipped;
      continue;
    }
    if (bound == port::BindOutcome::kUnavailable) {
      log.Info("State: port", line.port, "is held by another program; line", line.ip, line.country,
               "is not restored");
      ++counts.skipped;
      continue;
    }
    if (bound == port::BindOutcome::kListening) --room;
    port::StartPortProxy(line.port, ports);
    ports.table.Restore(line.port, line.ToSession(ports.account));
    ++counts.restored;
  }
  if (notRestored > 0) {
    log.Info("State: no descriptor left to listen on port", std::to_string(outAt) + ";", notRestored,
             "saved lines are not restored", kRaiseTheLimit);
  }
  if (counts.restored > 0) port::RecountDescriptors();
  log.Info("State: lines restored", counts.restored, "skipped", counts.skipped, "expired", counts.expired,
           "from", path);
  return counts;
}

// --- The writer ---------------------------------------------------------------

namespace {

struct Writer {
  std::mutex mu;
  std::condition_variable wake;     // a change, or the end of a batch
  std::condition_variable written;  // a write ended
  bool started = false;
  bool dirty = false;
  int batches = 0;
  std::uint64_t changes = 0;    // changes so far
  std::uint64_t onDisk = 0;     // changes the last good write holds
  const lines::PortTable* table = nullptr;
  base::Folder folder;
  std::string path;  // of the state file, for the log
  std::string account;
  std::string lastFailure;      // logged once until the writes succeed again
  std::atomic<std::uint64_t> writtenCount{0};
  std::atomic<std::uint64_t> failedCount{0};
};

// Built on first use, so changes reported before StartStateWriter are already counted here and
// wait for the thread.
Writer& TheWriter() {
  static base::Immortal<Writer> writer;
  return *writer;
}

void WriteLoop(Writer& w) {
  std::unique_lock lock(w.mu);
  for (;;) {
    w.wake.wait(lock, [&w] { return w.dirty && w.batches == 0; });
    w.dirty = false;
    const std::uint64_t upTo = w.changes;
    lock.unlock();
    // A copy of the table under its lock (one allocation per line), then the
    // text and the disk with no lock held.
    const base::Error err =
        base::ReplaceFile(w.folder, kStateFileName, PortTableText(w.table->Entries(), w.account, base::UnixSeconds()),
                          kStateFileMode);
    lock.lock();
    if (!err) {
      w.writtenCount.fetch_add(1, std::memory_order_relaxed);
      w.onDisk = upTo;
      if (!w.lastFailure.empty()) base::Logger().Info("State: the port table is written again to", w.path);
      w.lastFailure.clear();
      w.written.notify_all();
      continue;
    }
    w.failedCount.fetch_add(1, std::memory_order_relaxed);
    if (err.Text() != w.lastFailure) {
      base::Logger().Info("State: cannot write the port table:", err.Text() + "; trying again each second");
      w.lastFailure = err.Text();
    }
    w.dirty = true;
    w.written.notify_all();
    w.wake.wait_for(lock, kRetryAfterFailure, [] { return false; });
  }
}

}  // namespace

void StartStateWriter(const lines::PortTable& table, base::Folder folder, std::string account) {
  Writer& w = TheWriter();
  std::lock_guard lock(w.mu);
  if (w.started) return;
  w.started = true;
  w.table = &table;
  w.path = folder.PathOf(kStateFileName);
  w.folder = std::move(folder);
  w.account = std::move(account);
  std::thread([&w] { WriteLoop(w); }).detach();
}

void PortTableChanged() {
  Writer& w = TheWriter();
  {
    std::lock_guard lock(w.mu);
    // The caller changes the table first and reports it afterwards; reported the other way round,
    // the writer could copy the old table and count the change as written.
    w.dirty = true;
    ++w.changes;
  }
  w.wake.notify_one();
}

lines::PortTable::Hooks PortTableHooks(const lines::Account& account, std::chrono::milliseconds nodeDialLimit) {
  return {[&account, nodeDialLimit](std::int64_t port, const lines::Session& line) {
            const port::NodeLogin login = port::LoginOf(line, account, nodeDialLimit);
            port::WarmLineChanged(port, &login);
          },
          [&account, nodeDialLimit](std::int64_t port, const lines::Session& line) {
            port::WarmLineLeft(port, port::LoginOf(line, account, nodeDialLimit));
          },
          &PortTableChanged};
}

TableChangeBatch::TableChangeBatch() {
  Writer& w = TheWriter();
  std::lock_guard lock(w.mu);
  // A count, not a flag, so batches may nest or overlap between threads.
  ++w.batches;
}

TableChangeBatch::~TableChangeBatch() {
  Writer& w = TheWriter();
  {
    std::lock_guard lock(w.mu);
    --w.batches;
  }
  // Changes made during the batch woke the writer in vain, so the end of the batch has to wake it
  // again.
  w.wake.notify_one();
}

bool FlushPortTable(std::chrono::milliseconds limit) {
  Writer& w = TheWriter();
  std::unique_lock lock(w.mu);
  // With no thread to write, waiting is pointless: the answer is true just when nothing has
  // changed.
  if (!w.started) return w.changes == 0;
  // Fixed at the call, so later changes do not prolong the wait. A caller that still holds a batch
  // with changes not yet taken waits out the whole limit.
  const std::uint64_t wanted = w.changes;
  return w.written.wait_for(lock, limit, [&w, wanted] { return w.onDisk >= wanted; });
}

StateWriteCounts StateWrites() {
  Writer& w = TheWriter();
  return {w.writtenCount.load(std::memory_order_relaxed), w.failedCount.load(std::memory_order_relaxed)};
}

}  // namespace vireo::control
