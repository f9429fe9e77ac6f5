#pragma once
// MultipleMacTextFieldFormatter: limits what a line edit holds to 64 UTF-16 code
// units. Typing the 65th character, or pasting text that would make the field
// longer than that, is refused as a whole and the field keeps its previous text.
// Attach with QLineEdit::setValidator; the caller owns it (or parents it).

#include <QValidator>

namespace tarsel {

class MultipleMacTextFieldFormatter : public QValidator {
  Q_OBJECT

 public:
  static constexpr int kMaxLength = 64;

  explicit MultipleMacTextFieldFormatter(QObject* parent = nullptr);

  State validate(QString& input, int& position) const override;
};

}  // namespace tarsel
