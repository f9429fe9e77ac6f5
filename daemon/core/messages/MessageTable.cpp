/*
 * Answers questions about message names and numbers by forwarding them to the protocol's table and
 * to MessageHandlerTable, so no second list needs keeping in step.
 */
#include "daemon/core/messages/MessageTable.h"

#include "daemon/core/messages/MessageHandlerTable.h"
#include "foundation/protocol/MessageTypes.h"

namespace tarsel {

std::int32_t MessageTable::messageEnum(std::string_view name) { return message_types::daemonNumber(name); }

std::string_view MessageTable::nameOf(std::int32_t number) { return message_types::daemonName(number); }

bool MessageTable::isHandled(std::int32_t number) { return MessageHandlerTable::hasHandler(number); }

}  // namespace tarsel
