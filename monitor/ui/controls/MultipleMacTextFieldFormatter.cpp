#include "monitor/ui/controls/MultipleMacTextFieldFormatter.h"

namespace tarsel {

MultipleMacTextFieldFormatter::MultipleMacTextFieldFormatter(QObject* parent)
    : QValidator(parent) {}

QValidator::State MultipleMacTextFieldFormatter::validate(QString& input, int& /*position*/) const {
  // QString::size() counts UTF-16 code units, the unit the limit is set in.
  return input.size() <= kMaxLength ? Acceptable : Invalid;
}

}  // namespace tarsel
