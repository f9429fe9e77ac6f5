#pragma once
// MessageTable: the names of the messages the daemon receives on its local
// socket and their fixed numbers (0-50): the daemon's part of the protocol's
// one table (foundation/protocol/MessageTypes.h). Names are compared exactly,
// case included, and keep the spellings the peers use ("SetPermisson").
//
// Stateless; any thread.

#include <cstdint>
#include <string_view>

#include "foundation/protocol/MessageTypes.h"

namespace tarsel {

// The numbers are the protocol's (message_types::Message); the daemon acts
// on those of its part of the table.
using DaemonMessage = message_types::Message;

class MessageTable {
 public:
  // The number of a message name; 0 when the name is not in the table.
  static std::int32_t messageEnum(std::string_view name);
  // The name of a number; empty for a number without a name.
  static std::string_view nameOf(std::int32_t number);
  // Whether the dispatcher acts on the number: whether MessageHandlerTable
  // has a handler for it.
  static bool isHandled(std::int32_t number);
};

}  // namespace tarsel
