/*
 * Copies one power source's fields, unconverted, into a new dictionary whose literal key strings
 * are the contract with its readers.
 */
#include "foundation/platform_api/PowerSources.h"

namespace tarsel {

Value PowerSourceInfo::description() const {
  Value d = Value::makeDictionary();
  d.set("Name", name);
  d.set("Type", type);
  d.set("Current Capacity", currentCapacity);
  d.set("Max Capacity", maxCapacity);
  d.set("Is Present", isPresent);
  d.set("Is Charging", isCharging);
  d.set("Is Charged", isCharged);
  d.set("Power Source State", powerSourceState);
  return d;
}

}  // namespace tarsel
