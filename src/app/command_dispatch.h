#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "app/command_call.h"

namespace quorlen::app {

// call: runs to completion on the delivering thread and answers before
// dispatch returns. task: moved into a task on the run time and answered
// when it ends.
enum class CommandKind { kCall, kTask };

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  // Reads the arguments in the table's order, then the state, runs the
  // handler and answers the call.
  void (*run)(CommandCall& call);
};

// The program's seventy-one commands in their fixed order.
std::span<const CommandEntry> command_table();

// The entry whose name equals name byte for byte; null for anything else.
const CommandEntry* find_command(std::string_view name);

// Hands call to its command. False for a name that is not a command: the
// call is then dropped unanswered and the shell answers "not found". A
// handler that throws is caught here; its call is still answered once.
bool dispatch_call(std::unique_ptr<CommandCall> call);

// What dispatch_call does once the name has matched: runs call now or in a
// task by entry's kind. entry must outlive the call.
void dispatch_entry(const CommandEntry& entry, std::unique_ptr<CommandCall> call);

}  // namespace quorlen::app
