#include "desktop/command_index.hpp"

#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/application.hpp"
#include "desktop/invocation.hpp"

namespace brisel::commands {

struct CommandIndex::Impl {
  std::unordered_map<std::string_view, Entry> by_name;
  std::vector<CommandInfo> infos;
};

CommandIndex::CommandIndex() : impl_(std::make_unique<Impl>()) {}
CommandIndex::CommandIndex(CommandIndex&&) noexcept = default;
CommandIndex& CommandIndex::operator=(CommandIndex&&) noexcept = default;
CommandIndex::~CommandIndex() = default;

Result<CommandIndex, std::string> CommandIndex::join(std::span<const CommandTable* const> tables) {
  CommandIndex index;
  for (const CommandTable* table : tables) {
    for (const CommandRow& row : table->rows) {
      const auto [at, added] = index.impl_->by_name.emplace(row.info.name, Entry{&row, table});
      if (!added)
        return fail("command " + std::string(row.info.name) + " is declared by both " +
                    std::string(at->second.table->subsystem) + " and " + std::string(table->subsystem));
      if (row.info.execution != Execution::sync && table->stopped == nullptr && row.stopped == nullptr)
        return fail("command " + std::string(row.info.name) + " runs as a task, but " + std::string(table->subsystem) +
                    " declares no failure for a task that stopped");
      index.impl_->infos.push_back(row.info);
    }
  }
  return index;
}

const CommandIndex::Entry* CommandIndex::find(std::string_view name) const {
  auto it = impl_->by_name.find(name);
  return it == impl_->by_name.end() ? nullptr : &it->second;
}

std::span<const CommandInfo> CommandIndex::commands() const { return impl_->infos; }

namespace {

// A refused command is written to the log with its failure record (code and sentence), so that
// a user can find later why something failed.
void send(desktop::Invocation& inv, std::string_view subsystem, const Reply& r) {
  if (r.ok) {
    inv.resolve_json(r.json);
    return;
  }
  log::info(subsystem, std::string(inv.command()) + " failed: " + r.json);
  inv.reject_json(r.json);
}

void send(desktop::Invocation& inv, std::string_view subsystem, const Outcome& outcome) {
  if (outcome) {
    send(inv, subsystem, *outcome);
    return;
  }
  log::error(subsystem, outcome.error());
  inv.reject_message(outcome.error());
}

// Runs a row on the calling thread and turns an exception into the framework's error, so that
// nothing escapes.
Outcome run_here(const CommandRow& row, desktop::Invocation& inv) {
  try {
    return row.run(inv, row);
  } catch (...) {
    return fail("command " + std::string(inv.command()) +
                " stopped: " + runtime::describe_exception(std::current_exception()));
  }
}

}  // namespace

bool CommandIndex::dispatch(desktop::Invocation& invocation) const {
  const Entry* entry = find(invocation.command());
  if (entry == nullptr) return false;
  const CommandRow& row = *entry->row;
  if (row.info.execution == Execution::sync) {
    send(invocation, entry->table->subsystem, run_here(row, invocation));
    return true;
  }
  // The subsystems' handlers block (files, archives, the Engine, HTTP), so every task runs its
  // handler on the blocking pool; the reply goes out from there.
  auto inv = std::make_shared<desktop::Invocation>(std::move(invocation));
  runtime::Runtime& rt = inv->app().runtime();
  auto work = [inv, &row] { return row.run(*inv, row); };
  auto stopped = row.stopped ? row.stopped : entry->table->stopped;
  const std::string_view subsystem = entry->table->subsystem;
  rt.run_blocking(std::move(work), [inv, stopped, subsystem](runtime::TaskResult<Outcome> done) {
    if (done)
      send(*inv, subsystem, *done);
    else
      send(*inv, subsystem, stopped(done.error()));
  });
  return true;
}

}  // namespace brisel::commands
